#ifndef KORVO_CORE_PLATFORM_POSIX_KERNEL_THREAD_ID_H_
#define KORVO_CORE_PLATFORM_POSIX_KERNEL_THREAD_ID_H_

#include <pthread.h>
#include <sys/types.h>

namespace platform_posix {

// The kernel's id of |thread|, a live thread of this process: what gettid()
// returns on it, and what Platform::CurrentThreadId reports there. False
// when the C library does not tell.
bool KernelThreadId(pthread_t thread, pid_t* tid);

}  // namespace platform_posix

#endif  // KORVO_CORE_PLATFORM_POSIX_KERNEL_THREAD_ID_H_
