#include "core/platform/posix/kernel_thread_id.h"

#include <time.h>

namespace platform_posix {

// POSIX has no call for it (glibc only gains pthread_gettid_np in 2.42), but
// the CPU clock of a thread encodes it: the kernel's clock id ABI is
// ~tid << 3 | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED.
bool KernelThreadId(pthread_t thread, pid_t* tid) {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(thread, &clock) != 0) return false;
  const int value = static_cast<int>(clock);
  if ((value & 7) != 6) return false;
  *tid = static_cast<pid_t>(~(value >> 3));
  return *tid > 0;
}

}  // namespace platform_posix
