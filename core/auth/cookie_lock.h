#ifndef KORVO_CORE_AUTH_COOKIE_LOCK_H_
#define KORVO_CORE_AUTH_COOKIE_LOCK_H_

#include <QMutex>

#include "core/infra/sanitizer_order.h"

// Holds a credential's QMutex for one scope. A contended QMutex waits inside
// Qt's (uninstrumented) library, where the thread sanitizer cannot see it:
// under that sanitizer the lock tells it what it orders.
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
