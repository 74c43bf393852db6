#ifndef KORVO_CORE_AUTH_COOKIE_LOCK_H_
#define KORVO_CORE_AUTH_COOKIE_LOCK_H_

#include <QMutex>

#include "core/infra/sanitizer_order.h"

// Holds a credential's QMutex for one scope. A contended QMutex waits inside
// Qt's (uninstrumented) library, where the thread sanitizer cannot see it:
// under that sanitizer the lock tells it what it orders.
//
// Where a credential's lock sits in the lock order:
//   URLProcessorImpl::mutex_ before it: InitCurl asks the credential for its
//     header lines and URL parameters under the processor's lock; never the
//     reverse.
//   AuthCookieProcessorOAuth::operation_mutex_ before it: an operation reads
//     and writes its credential; never the reverse.
//   It before the secret sealer's key lock, and that before the Secret
//     Service's lock: Serialize protects the secrets under it
//     (Token::Encrypt), and may block there on the keyring (a D-Bus call,
//     and a lock file when the key is first made); never the reverse.
// Otherwise a credential only copies its fields under its lock. One
// credential's lock at a time: none is taken under another's (IsSameAccount
// reads the other credential without its lock), and a CookieLock never nests
// on one credential, the mutex being non-recursive: a method that holds it
// calls no other locking method of its own credential. UpdateServerURL runs
// its probes before it takes the lock.
class CookieLock {
 public:
  explicit CookieLock(QMutex* mutex) : mutex_(mutex) {
    mutex_->lock();
    utils::OrderedAfter(mutex_);
  }
  ~CookieLock() {
    utils::OrderedBefore(mutex_);
    mutex_->unlock();
  }
  CookieLock(const CookieLock&) = delete;
  CookieLock& operator=(const CookieLock&) = delete;

 private:
  QMutex* const mutex_;
};

#endif  // KORVO_CORE_AUTH_COOKIE_LOCK_H_
