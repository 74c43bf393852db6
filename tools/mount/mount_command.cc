// korvo mount: an S3 account as a drive (FUSE): browse, read, and write
// back through the queue in the cache folder.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QThreadPool>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/auth_cookie_s3.h"
#include "core/infra/logger.h"
#include "core/net/url_processor.h"
#include "core/net/url_processor_impl.h"
#include "drive/drive.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"
#include "drive/queue_journal.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "services/s3/remote_file_system_s3.h"
#include "tools/accounts.h"
#include "tools/commands.h"
#include "tools/mount/fuse_drive.h"
#include "tools/network_options.h"
#include "tools/s3/s3_transfer.h"
#include "tools/s3/upload_journals.h"
#include "tools/usage.h"

namespace korvo {
namespace {

// Set in the process a --daemon run starts: it says when it is ready, then
// lets go of its parent's standard error.
constexpr char kDaemonChild[] = "KORVO_MOUNT_DAEMON_CHILD";
// The default cache limit when --cache-size is not given: 4 shifted left by 30, which is 4 GiB
// (4,294,967,296 bytes).
constexpr uint64_t kDefaultCacheSize = uint64_t{4} << 30;

int Usage(const std::string& why) { return UsageError("mount", "", why); }

// "4G", "512M", "100K", "12345": bytes, the suffixes in powers of 1024.
bool ParseSize(const std::string& text, uint64_t* bytes) {
  // An empty text fails here, before text.back() below could be called on an empty string.
  if (text.empty()) return false;
  uint64_t unit = 1;
  std::string digits = text;
  // Only the last character can be a suffix, in either case; any other last character leaves unit
  // at 1, so the whole text is read as plain digits.
  switch (text.back()) {
    case 'K':
    case 'k': unit = uint64_t{1} << 10; break;
    case 'M':
    case 'm': unit = uint64_t{1} << 20; break;
    case 'G':
    case 'g': unit = uint64_t{1} << 30; break;
    default: break;
  }
  if (unit != 1) digits.pop_back();
  uint64_t value = 0;
  // The bound is 2^50 divided by the unit, so value times unit stays within 2^50 bytes and cannot
  // overflow. For example, "4G" gives value 4 against a bound of 2^20, so bytes is 4 << 30. A size
  // of zero is refused.
  if (!ParseUnsigned(digits, (uint64_t{1} << 50) / unit, &value) || value == 0) return false;
  *bytes = value * unit;
  return true;
}

std::string DefaultCacheDir(const std::string& account) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::string base;
  // A relative XDG_CACHE_HOME is ignored and the HOME fallback is used instead; each account gets
  // its own subfolder under korvo.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // With HOME unset, the base becomes "/.cache".
    base = std::string(home != nullptr ? home : "") + "/.cache";
  }
  return base + "/korvo/" + account;
}

// Empty when |path| is an empty folder; otherwise why it cannot be mounted on.
std::string MountPointProblem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "the mount point '" + path + "' does not exist";
    return "the mount point '" + path + "' cannot be used: " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "the mount point '" + path + "' is not a folder";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr)
    return "the mount point '" + path + "' cannot be read: " + std::strerror(errno);
  bool empty = true;
  // The loop stops at the first entry other than "." and ".."; a folder holding only those two
  // counts as empty.
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  if (!empty) return "the mount point '" + path + "' is not empty";
  return std::string();
}

// --daemon: the same command runs again in a process of its own; this one
// forwards its standard error until it is ready (0) or has ended (1).
int RunAsDaemon(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    std::fprintf(stderr, "korvo: cannot start the drive: %s\n", std::strerror(errno));
    return 1;
  }
  // Rebuilds the command as "korvo mount" plus the same arguments with every --daemon removed, so
  // the child mounts in its own process instead of forking again.
  std::vector<std::string> argv_texts = {"korvo", "mount"};
  for (const std::string& arg : args) {
    if (arg != "--daemon") argv_texts.push_back(arg);
  }
  std::vector<char*> argv;
  // argv points into the strings of argv_texts, which are not changed again before execv, so the
  // pointers stay valid.
  for (std::string& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "korvo: cannot start the drive: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    // The child becomes leader of a new session with no controlling terminal, so signals from the
    // terminal it was started in do not reach it.
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    // The child's standard error is the pipe's write end. The parent reads from it until the child
    // swaps standard error for /dev/null in OnReady, or until the child exits.
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    setenv(kDaemonChild, "1", 1);
    // The child runs the same executable again, and kDaemonChild tells the new process to act as
    // the daemon child.
    execv("/proc/self/exe", argv.data());
    // This line is reached only when execv fails; _exit ends the child without running the
    // parent's exit handlers or flushing its stdio buffers.
    _exit(127);
  }
  // The parent must close its own copy of the write end, or read would never see end of file.
  close(pipe_fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // Both end of file and a read error end the forwarding; EINTR is retried above.
    if (got <= 0) break;
    std::fwrite(buffer, 1, static_cast<size_t>(got), stderr);
    std::fflush(stderr);
  }
  close(pipe_fds[0]);
  // Its standard error closed: ready (still running) or ended.
  int status = 0;
  // End of file means the child is either ready or dead. The parent checks up to 50 times, 10 ms
  // apart (about half a second). A child that has exited, or cannot be waited for, counts as a
  // failed mount and gives 1. A child still running after that counts as ready and gives 0.
  for (int i = 0; i < 50; ++i) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return 1;
    if (done < 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// OnReady receives this through on_ready_context; RunMount keeps it on its stack for as long as
// ServeDrive runs.
struct Ready {
  std::string account;
  std::string mount_point;
  bool daemon_child = false;
};

void OnReady(void* context) {
  const Ready* ready = static_cast<const Ready*>(context);
  std::fprintf(stderr, "korvo: %s mounted at %s\n", ready->account.c_str(),
               ready->mount_point.c_str());
  std::fflush(stderr);
  // In the daemon child, standard error is the pipe to the waiting parent. Replacing it with
  // /dev/null closes the pipe's last writer, so the parent sees end of file and returns 0. The
  // message above is printed and flushed first, so the parent forwards it.
  if (ready->daemon_child) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

// The drive keeps a descriptor per open file of the kernel's and per
// transfer: as many as the system lets it have.
void RaiseOpenFileLimit() {
  rlimit limit;
  // Nothing happens when the limits cannot be read or the soft limit already equals the hard one;
  // a failing setrlimit is ignored.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int RunMount(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) return Help("mount", "");
  NetworkOptions network;
  std::string cache_dir;
  uint64_t cache_size = kDefaultCacheSize;
  uint64_t dir_cache_seconds = 10;
  uint64_t write_back_seconds = 5;
  uint64_t exit_wait_seconds = 30;
  uint64_t transfers = 4;
  bool daemon = false;
  bool read_only = false;
  std::vector<std::string> positional;
  // network.Take gets each argument first and may move i past that option's value; a non-empty
  // error from it becomes a usage error.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string error;
    if (network.Take(args, &i, &error)) {
      if (!error.empty()) return Usage(error);
      continue;
    }
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--cache-dir") {
      if (!has_value || args[i + 1].empty()) return Usage("--cache-dir needs a DIR");
      cache_dir = args[++i];
    } else if (arg == "--cache-size") {
      if (!has_value || !ParseSize(args[i + 1], &cache_size)) {
        return Usage("--cache-size needs a SIZE: bytes, or a number with K, M or G");
      }
      ++i;
    } else if (arg == "--dir-cache-time") {
      if (!has_value || !ParseUnsigned(args[i + 1], 86400 * 365, &dir_cache_seconds)) {
        return Usage("--dir-cache-time needs SECONDS (a whole number)");
      }
      ++i;
    } else if (arg == "--write-back") {
      if (!has_value || !ParseUnsigned(args[i + 1], 86400, &write_back_seconds)) {
        return Usage("--write-back needs SECONDS (a whole number)");
      }
      ++i;
    } else if (arg == "--exit-wait") {
      if (!has_value || !ParseUnsigned(args[i + 1], 86400, &exit_wait_seconds)) {
        return Usage("--exit-wait needs SECONDS (a whole number)");
      }
      ++i;
    } else if (arg == "--transfers") {
      if (!has_value || !ParseUnsigned(args[i + 1], 64, &transfers) || transfers == 0) {
        return Usage("--transfers needs a number from 1 to 64");
      }
      ++i;
    } else if (arg == "--daemon") {
      daemon = true;
    } else if (arg == "--read-only") {
      read_only = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  if (const std::string error = network.Check(); !error.empty()) return Usage(error);
  if (positional.size() != 2) return Usage("mount needs an ACCOUNT and a MOUNTPOINT");
  const std::string& name = positional[0];
  std::string mount_point = positional[1];
  // When realpath fails, the path stays as given, and MountPointProblem below reports the cause.
  if (char* real = realpath(mount_point.c_str(), nullptr)) {
    mount_point = real;
    std::free(real);
  }
  // The daemon parent returns before loading the account. The child makes every check, and its
  // errors reach this terminal through the pipe.
  if (daemon) return RunAsDaemon(args);
  const bool daemon_child = std::getenv(kDaemonChild) != nullptr;
  // Removing the variable keeps it from being inherited by any process started from here.
  unsetenv(kDaemonChild);

  S3Account account;
  if (const int failed = LoadS3Account(name, &account); failed != 0) return 1;
  if (const std::string problem = MountPointProblem(mount_point); !problem.empty()) {
    std::fprintf(stderr, "korvo: %s\n", problem.c_str());
    return 1;
  }
  if (cache_dir.empty()) cache_dir = DefaultCacheDir(name);
  RaiseOpenFileLimit();
  if (const int failed = network.StartEngine(); failed != 0) return 1;
  int status = 1;
  {
    auto processors = std::make_shared<URLProcessorFactoryImpl>("korvo", "");
    processors->SetAuthInfo(account.credential);
    std::shared_ptr<s3::RemoteFileSystemFactoryS3> factory =
        s3::NewRemoteFileSystemFactoryS3(account.service, account.root);
    // Interrupted multipart uploads outlive the run, as `korvo s3 put`'s do.
    const bool journal_open =
        read_only || OpenUploadJournal(name, account, factory->GetS3SharedData().get());
    drive::FileSystemPool pool(
        [factory, processors]() -> std::unique_ptr<s3::RemoteFileSystemS3> {
          // Each pooled file system is created from the factory and connected with the shared
          // processors; a failed Connect yields nullptr.
          std::unique_ptr<s3::RemoteFileSystemS3> fs = factory->CreateS3();
          if (!fs->Connect(processors)) return nullptr;
          return fs;
        },
        8);
    drive::ObjectCache cache(cache_dir, cache_size);
    drive::DriveOptions options;
    options.dir_cache_time = std::chrono::seconds(dir_cache_seconds);
    options.writable = !read_only;
    options.write_back = std::chrono::seconds(write_back_seconds);
    options.upload_threads = static_cast<int>(transfers);
    options.upload_resumed = [](const std::string&, uint64_t at, uint64_t total) {
      SayResumed(at, total);
    };
    drive::Drive drive(&pool, &cache, options);
    drive::QueueJournal journal(cache_dir + "/journal");
    std::vector<drive::Drive::Entry> root;
    size_t resumed = 0;
    // The chain stops at the first step that fails and leaves status at 1. The cache is opened,
    // then the write queue is started, then the root is listed, and only then is the drive
    // mounted.
    if (!journal_open) {
      // Said on standard error.
    } else if (cache.Open() != 0) {
      std::fprintf(stderr, "korvo: cannot use the cache folder '%s'\n", cache_dir.c_str());
    } else if (const int queue_error = read_only ? 0 : drive.StartWrites(&journal, &resumed);
               queue_error != 0) {
      std::fprintf(stderr, "korvo: cannot use the queue folder '%s/journal': %s\n",
                   cache_dir.c_str(),
                   queue_error == EBUSY ? "another korvo mount is using the cache folder"
                                        : std::strerror(queue_error));
    } else if (const int error = drive.ReadFolder(drive::Drive::kRootInode, &root); error != 0) {
      // The account is tried before the kernel sees anything.
      if (error == EACCES) {
        std::fprintf(stderr, "korvo: the server refused the account's keys\n");
      } else if (error == ENOENT) {
        std::fprintf(stderr, "korvo: the bucket of '%s' does not exist\n", name.c_str());
      } else {
        std::fprintf(stderr, "korvo: cannot list the bucket: %s\n", std::strerror(error));
      }
    } else {
      // ready must outlive ServeDrive, because on_ready_context points at it.
      Ready ready{name, mount_point, daemon_child};
      FuseMountOptions mount;
      mount.mount_point = mount_point;
      mount.fs_name = "korvo:" + name;
      mount.dir_cache_time = options.dir_cache_time;
      mount.read_only = read_only;
      mount.exit_wait = std::chrono::seconds(exit_wait_seconds);
      if (resumed > 0) {
        std::fprintf(stderr, "korvo: resuming %zu uploads left by an earlier run\n", resumed);
      }
      mount.on_ready = &OnReady;
      mount.on_ready_context = &ready;
      status = ServeDrive(&drive, &pool, &cache, mount);
    }
    // This runs on every path, failures included, so the pool's running requests are stopped
    // before the pool, cache and drive are destroyed at the end of this block.
    pool.StopAll();
  }
  // Qt's global thread pool is drained before URLProcessor::GlobalClose, so no queued task is
  // still running when the networking is closed.
  QThreadPool::globalInstance()->waitForDone();
  URLProcessor::GlobalClose();
  return status;
}

}  // namespace korvo
