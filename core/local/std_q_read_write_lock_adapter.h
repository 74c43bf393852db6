#ifndef KORVO_CORE_LOCAL_STD_Q_READ_WRITE_LOCK_ADAPTER_H_
#define KORVO_CORE_LOCAL_STD_Q_READ_WRITE_LOCK_ADAPTER_H_

#include <QReadWriteLock>

namespace utils {

// A QReadWriteLock with the member names of std::shared_mutex, so that
// std::unique_lock and std::shared_lock can hold it.
class StdQReadWriteLockAdapter {
 public:
  StdQReadWriteLockAdapter() = default;
  StdQReadWriteLockAdapter(const StdQReadWriteLockAdapter&) = delete;
  StdQReadWriteLockAdapter& operator=(const StdQReadWriteLockAdapter&) = delete;

  void lock() { lock_.lockForWrite(); }
  bool try_lock() { return lock_.tryLockForWrite(); }
  void unlock() { lock_.unlock(); }
  void lock_shared() { lock_.lockForRead(); }
  bool try_lock_shared() { return lock_.tryLockForRead(); }
  void unlock_shared() { lock_.unlock(); }

  QReadWriteLock* qt_lock() { return &lock_; }

 private:
  QReadWriteLock lock_;
};

}  // namespace utils

#endif  // KORVO_CORE_LOCAL_STD_Q_READ_WRITE_LOCK_ADAPTER_H_
