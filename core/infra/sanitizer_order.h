#ifndef KORVO_CORE_INFRA_SANITIZER_ORDER_H_
#define KORVO_CORE_INFRA_SANITIZER_ORDER_H_

// What Qt orders between threads inside its own (uninstrumented) library, a
// contended QMutex or a runnable passed to a pool thread, the thread
// sanitizer cannot see. Under that sanitizer these tell it: everything a
// thread did before OrderedBefore(key) happens before what another thread
// does after OrderedAfter(key). Elsewhere they are nothing.

#include "core/infra/sanitizers.h"

#if defined(KORVO_THREAD_SANITIZER)
#define KORVO_SANITIZER_ORDER 1
#endif

#ifdef KORVO_SANITIZER_ORDER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace utils {

inline void OrderedBefore(const void* key) {
#ifdef KORVO_SANITIZER_ORDER
  __tsan_release(const_cast<void*>(key));
#else
  (void)key;
#endif
}

inline void OrderedAfter(const void* key) {
#ifdef KORVO_SANITIZER_ORDER
  __tsan_acquire(const_cast<void*>(key));
#else
  (void)key;
#endif
}

}  // namespace utils

#endif  // KORVO_CORE_INFRA_SANITIZER_ORDER_H_
