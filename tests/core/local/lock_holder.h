#ifndef KORVO_TESTS_CORE_LOCAL_LOCK_HOLDER_H_
#define KORVO_TESTS_CORE_LOCAL_LOCK_HOLDER_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace testing_env {

// A second process that holds a file under an open file description lock
// until it is killed, as another program would.
class LockHolder {
 public:
  enum class Kind {
    // Opened for reading and writing, under an exclusive lock: a writer.
    kExclusive,
    // Opened for reading, under a shared lock: a reader such as a hashing.
    kShared,
    // Made (it must not exist), locked exclusively and half written: a
    // temporary file of this library's local disk while it is made.
    kCreateExclusive,
  };

  explicit LockHolder(const std::string& path, Kind kind = Kind::kExclusive) {
    static const char kScript[] =
        "import fcntl, os, struct, sys\n"
        "kind = sys.argv[2]\n"
        "flags = {'x': os.O_RDWR, 's': os.O_RDONLY,\n"
        "         'c': os.O_RDWR | os.O_CREAT | os.O_EXCL}[kind]\n"
        "fd = os.open(sys.argv[1], flags, 0o644)\n"
        "lock = fcntl.F_RDLCK if kind == 's' else fcntl.F_WRLCK\n"
        "fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi4x', lock, 0, 0, 0, 0))\n"
        "if kind == 'c': os.write(fd, b'half written')\n"
        "print('locked', flush=True)\n"
        "sys.stdin.read()\n";
    const char* kind_arg = kind == Kind::kExclusive ? "x" : kind == Kind::kShared ? "s" : "c";
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const char* argv[] = {"python3", "-c", kScript, path.c_str(), kind_arg, nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    char answer[16] = {};
    size_t got = 0;
    while (pid_ > 0 && got < 7) {
      const ssize_t n = ::read(from_child[0], answer + got, 7 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(from_child[0]);
    locked_ = std::string(answer, got) == "locked\n";
  }
  ~LockHolder() { Kill(); }

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

  // SIGKILL: the lock ends with the process, and nothing else is cleaned.
  void Kill() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool locked_ = false;
};

}  // namespace testing_env

#endif  // KORVO_TESTS_CORE_LOCAL_LOCK_HOLDER_H_
