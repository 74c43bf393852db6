// This OS's side of DesktopPlatform: files, the environment, and the
// scheduling of threads (the idle policy, I/O classes and nice values).

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "core/desktop/desktop_platform.h"

namespace {

// The kernel's I/O priority interface (linux/ioprio.h); glibc has no wrapper.
constexpr int kIoprioWhoProcess = 1;  // With id 0: the calling thread.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

// Nice steps that SetThreadPriorityLower puts between a thread and its
// process: about what "below normal" is to a Windows thread.
constexpr int kLowerNiceSteps = 5;

std::atomic<DesktopPlatform*> g_override{nullptr};

bool Fail(int* error) {
  *error = errno != 0 ? errno : EIO;
  return false;
}

// The kernel id of |thread|. POSIX has no call for it (glibc only gains
// pthread_gettid_np in 2.42), but the CPU clock of a thread encodes it: the
// kernel's clock id ABI is ~tid << 3 | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED.
bool KernelThreadId(std::thread& thread, pid_t* tid) {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return false;
  const int value = static_cast<int>(clock);
  if ((value & 7) != 6) return false;
  *tid = static_cast<pid_t>(~(value >> 3));
  return *tid > 0;
}

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool MakeFolderPath(const std::string& folder) {
  if (folder.empty()) return true;
  struct stat info = {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolderPath(folder.substr(0, slash))) {
    return false;
  }
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

DesktopPlatform::~DesktopPlatform() = default;

DesktopPlatform* DesktopPlatform::Default() {
  static DesktopPlatform os;
  DesktopPlatform* override = g_override.load(std::memory_order_acquire);
  return override != nullptr ? override : &os;
}

DesktopPlatform* DesktopPlatform::SetDefaultForTesting(DesktopPlatform* platform) {
  return g_override.exchange(platform, std::memory_order_acq_rel);
}

std::string DesktopPlatform::HomeDir() {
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

std::string DesktopPlatform::ConfigHome() {
  // The base directory specification ignores a relative XDG_CONFIG_HOME.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.config";
}

bool DesktopPlatform::ExecutablePath(std::string* path, int* error) {
  errno = 0;
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return Fail(error);
  if (static_cast<size_t>(n) == buffer.size()) {
    *error = ENAMETOOLONG;
    return false;
  }
  buffer.resize(static_cast<size_t>(n));
  *path = buffer;
  return true;
}

bool DesktopPlatform::UserName(std::string* name, int* error) {
  std::vector<char> buffer(16384);
  struct passwd entry = {};
  struct passwd* found = nullptr;
  const int status = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (status == 0 && found != nullptr && found->pw_name != nullptr) {
    *name = found->pw_name;
    return true;
  }
  // A user that only the environment knows (containers with an arbitrary uid).
  for (const char* variable : {"USER", "LOGNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      *name = value;
      return true;
    }
  }
  *error = status != 0 ? status : ENOENT;
  return false;
}

bool DesktopPlatform::KernelRelease(std::string* release, int* error) {
  errno = 0;
  struct utsname names = {};
  if (::uname(&names) != 0) return Fail(error);
  *release = names.release;
  return true;
}

bool DesktopPlatform::ReadFile(const std::string& path, std::string* content, int* error) {
  errno = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error);
  content->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      *error = code;
      return false;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool DesktopPlatform::WriteFileAtomically(const std::string& path, const std::string& content,
                                          int* error) {
  errno = 0;
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(error);
  // mkstemp makes the file 0600; these files are for the desktop to read.
  const bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  const int code = errno;
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = !written ? (code != 0 ? code : EIO) : (errno != 0 ? errno : EIO);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool DesktopPlatform::MakeFolders(const std::string& folder, int* error) {
  errno = 0;
  if (!MakeFolderPath(folder)) return Fail(error);
  return true;
}

bool DesktopPlatform::RemoveFile(const std::string& path, int* error) {
  errno = 0;
  if (::unlink(path.c_str()) != 0) return Fail(error);
  return true;
}

bool DesktopPlatform::Exists(const std::string& path) {
  struct stat info = {};
  return ::stat(path.c_str(), &info) == 0;
}

bool DesktopPlatform::EnterBackground(ThreadScheduling* saved, int* error) {
  errno = 0;
  struct sched_param param = {};
  const int policy = sched_getscheduler(0);
  if (policy < 0 || sched_getparam(0, &param) != 0) return Fail(error);
  const long io_priority = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  if (io_priority < 0) return Fail(error);
  saved->policy = policy;
  saved->priority = param.sched_priority;
  saved->io_priority = static_cast<int>(io_priority);
  struct sched_param idle = {};
  if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0) return Fail(error);
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0) {
    const int code = errno;
    sched_setscheduler(0, saved->policy, &param);
    *error = code;
    return false;
  }
  return true;
}

bool DesktopPlatform::RestoreScheduling(const ThreadScheduling& saved, int* error) {
  errno = 0;
  // The I/O class first: leaving the idle policy is what an unprivileged
  // user may be refused (RLIMIT_NICE), and the I/O class should not stay
  // idle because of it.
  const bool io = syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, saved.io_priority) == 0;
  const int io_error = errno;
  struct sched_param param = {};
  param.sched_priority = saved.priority;
  if (sched_setscheduler(0, saved.policy, &param) != 0) return Fail(error);
  if (!io) {
    *error = io_error;
    return false;
  }
  return true;
}

bool DesktopPlatform::LowerThreadPriority(std::thread& thread, int* error) {
  pid_t tid = 0;
  if (!thread.joinable() || !KernelThreadId(thread, &tid)) {
    *error = ESRCH;
    return false;
  }
  // getpriority may return -1 as a value: errno tells.
  errno = 0;
  const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno != 0) return Fail(error);
  const int thread_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return Fail(error);
  int target = process_nice + kLowerNiceSteps;
  if (target > 19) target = 19;
  if (thread_nice >= target) return true;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) != 0) return Fail(error);
  return true;
}
