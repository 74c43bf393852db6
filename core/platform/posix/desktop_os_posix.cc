// This OS's side of DesktopOs: the user's folders and names, the kernel's
// release, and the scheduling of threads (the idle policy, I/O classes and
// nice values).

#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "core/platform/desktop_os.h"
#include "core/platform/posix/kernel_thread_id.h"

namespace {

// The kernel's I/O priority interface (linux/ioprio.h); glibc has no wrapper.
constexpr int kIoprioWhoProcess = 1;  // With id 0: the calling thread.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

// Nice steps that LowerThreadPriority puts between a thread and its
// process: about what "below normal" is to a Windows thread.
constexpr int kLowerNiceSteps = 5;

int LastError() { return errno != 0 ? errno : EIO; }

class PosixDesktopOs final : public DesktopOs {
 public:
  std::string HomeDir() override {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    struct passwd entry = {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      return found->pw_dir;
    }
    return std::string();
  }

  int UserName(std::string* name) override {
    std::vector<char> buffer(16384);
    struct passwd entry = {};
    struct passwd* found = nullptr;
    const int status = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (status == 0 && found != nullptr && found->pw_name != nullptr) {
      *name = found->pw_name;
      return 0;
    }
    // A user that only the environment knows (containers with an arbitrary uid).
    for (const char* variable : {"USER", "LOGNAME"}) {
      const char* value = std::getenv(variable);
      if (value != nullptr && *value != '\0') {
        *name = value;
        return 0;
      }
    }
    return status != 0 ? status : ENOENT;
  }

  int KernelRelease(std::string* release) override {
    errno = 0;
    struct utsname names = {};
    if (::uname(&names) != 0) return LastError();
    *release = names.release;
    return 0;
  }

  int EnterBackground(ThreadScheduling* saved) override {
    errno = 0;
    struct sched_param param = {};
    const int policy = sched_getscheduler(0);
    if (policy < 0 || sched_getparam(0, &param) != 0) return LastError();
    const long io_priority = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
    if (io_priority < 0) return LastError();
    saved->policy = policy;
    saved->priority = param.sched_priority;
    saved->io_priority = static_cast<int>(io_priority);
    struct sched_param idle = {};
    if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0) return LastError();
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) !=
        0) {
      const int code = errno;
      sched_setscheduler(0, saved->policy, &param);
      return code;
    }
    return 0;
  }

  int RestoreScheduling(const ThreadScheduling& saved) override {
    errno = 0;
    // The I/O class first: leaving the idle policy is what an unprivileged
    // user may be refused (RLIMIT_NICE), and the I/O class should not stay
    // idle because of it.
    const bool io = syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, saved.io_priority) == 0;
    const int io_error = errno;
    struct sched_param param = {};
    param.sched_priority = saved.priority;
    if (sched_setscheduler(0, saved.policy, &param) != 0) return LastError();
    return io ? 0 : io_error;
  }

  int LowerThreadPriority(std::thread& thread) override {
    pid_t tid = 0;
    if (!thread.joinable() || !platform_posix::KernelThreadId(thread.native_handle(), &tid)) {
      return ESRCH;
    }
    // getpriority may return -1 as a value: errno tells.
    errno = 0;
    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno != 0) return LastError();
    const int thread_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return LastError();
    int target = process_nice + kLowerNiceSteps;
    if (target > 19) target = 19;
    if (thread_nice >= target) return 0;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) != 0) return LastError();
    return 0;
  }
};

std::atomic<DesktopOs*> g_override{nullptr};

DesktopOs* OsDesktop() {
  static DesktopOs* const os = new PosixDesktopOs();
  return os;
}

}  // namespace

DesktopOs::~DesktopOs() = default;

DesktopOs* DesktopOs::Default() {
  DesktopOs* override = g_override.load(std::memory_order_acquire);
  return override != nullptr ? override : OsDesktop();
}

DesktopOs* DesktopOs::SetDefaultForTesting(DesktopOs* os) {
  DesktopOs* previous = g_override.exchange(os, std::memory_order_acq_rel);
  return previous != nullptr ? previous : OsDesktop();
}

std::string DesktopOs::ConfigHome() {
  // The base directory specification ignores a relative XDG_CONFIG_HOME.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.config";
}
