#ifndef KORVO_TESTS_TOOLS_MOUNT_KORVO_MOUNT_FIXTURE_H_
#define KORVO_TESTS_TOOLS_MOUNT_KORVO_MOUNT_FIXTURE_H_

// What the tests of `korvo mount` share: a mount in a process of its own,
// undone on every path (also when a test fails) so that no mount and no
// process is left behind, and an account on a bucket of its own on moto or
// the s3rver fork.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/s3_servers.h"
#include "tests/support/test_env.h"
#include "tests/tools/korvo_run.h"

extern char** environ;

namespace korvo_mount_test {

inline bool Mounted(const std::string& mount_point) {
  const std::string mounts = testing_env::ReadFile("/proc/mounts");
  return mounts.find(" " + mount_point + " ") != std::string::npos;
}

// Runs `sh -c COMMAND`; its standard output and error together.
inline int Shell(const std::string& command, std::string* out = nullptr) {
  std::string output;
  const int status = testing_env::RunCommand(command + " 2>&1", &output);
  if (out != nullptr) *out = output;
  return status;
}

// One `korvo mount` in the foreground of a process of its own.
class Mount {
 public:
  Mount(const std::string& home, const std::string& mount_point, const std::string& args)
      : home_(home), mount_point_(mount_point), err_(home + "/mount-stderr.txt") {
    static const std::string kKorvo = KORVO_BINARY_DIR "/tools/korvo";
    const std::string command =
        "HOME='" + home + "' XDG_DATA_HOME= XDG_CONFIG_HOME= " + "XDG_CACHE_HOME= exec '" + kKorvo +
        "' mount " + args + " </dev/null >/dev/null 2>'" + err_ + "'";
    testing_env::WriteFile(err_, "");  // Not the last mount's lines.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }

  ~Mount() {
    if (pid_ > 0 || Mounted(mount_point_)) Unmount();
    if (Mounted(mount_point_)) Shell("fusermount3 -uz '" + mount_point_ + "'");
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    EXPECT_FALSE(Mounted(mount_point_));
  }

  // Until the ready line came (true) or the process ended (false).
  bool WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(" mounted at " + mount_point_) != std::string::npos) return true;
      int status = 0;
      if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the process to end (up to |seconds|); its exit status, -1 when
  // it did not end or was killed.
  int Wait(int seconds = 30) {
    if (pid_ <= 0) return exit_status_;
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // fusermount3 -u; the process's exit status.
  int Unmount() {
    Shell("fusermount3 -u '" + mount_point_ + "'");
    return Wait();
  }

  int Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
    return Wait();
  }

  // The process ends without a word (SIGKILL), as in a crash; its mount is
  // then undone with fusermount3 -u, as a user would.
  void Crash() {
    Signal(SIGKILL);
    Shell("fusermount3 -u '" + mount_point_ + "'");
  }

  // Whether the process ended (it may have been ended by a signal).
  bool Ended() const { return pid_ <= 0; }

  std::string Err() const { return testing_env::ReadFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  const std::string home_;
  const std::string mount_point_;
  const std::string err_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// An account "acct" on a bucket of its own on the shared server named by
// the parameter ("moto" or "s3rver"), a home for korvo and an empty mount
// point in it.
class MountServersFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error;
    bucket_ = testing_env::NewBucket(
        server(), "kmnt-" + GetParam() + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(bucket_.empty());
    home_ = testing_env::MakeTempDir("korvo-mount");
    mnt_ = home_ + "/mnt";
    ASSERT_EQ(0, mkdir(mnt_.c_str(), 0755));
    const testing_env::KorvoRun run = testing_env::AddS3Account(home_, server(), "acct", bucket_);
    ASSERT_EQ(0, run.status) << run.err;
  }

  const testing_env::S3Server& server() const { return testing_env::SharedS3Server(GetParam()); }

  std::string Network() const { return " --proxy-mode none --ca-file '" + server().ca + "'"; }

  std::unique_ptr<Mount> StartMount(const std::string& options = std::string()) {
    auto mount = std::make_unique<Mount>(home_, mnt_, "acct '" + mnt_ + "'" + options + Network());
    EXPECT_TRUE(mount->WaitReady()) << mount->Err();
    return mount;
  }

  void Put(const std::string& key, const std::string& bytes) {
    const std::string file = home_ + "/upload";
    testing_env::WriteFile(file, bytes);
    ASSERT_EQ(0, testing_env::RunS3Tool(server(), {"put", bucket_, key, file}));
  }

  // The requests for the bucket in the server's access log whose line holds
  // |part|.
  std::vector<std::string> Requests(const std::string& method, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream log(testing_env::ReadFile(server().access_log));
    std::string line;
    while (std::getline(log, line)) {
      const size_t space = line.find(' ');
      if (space == std::string::npos || line.substr(0, space) != method) continue;
      const std::string path = line.substr(space + 1);
      if (path.rfind("/" + bucket_ + "/", 0) != 0 && path.rfind("/" + bucket_ + "?", 0) != 0) {
        continue;
      }
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // The text of the day's log files of the mount's home.
  std::string Log() {
    const testing_env::KorvoRun run =
        testing_env::Korvo(home_, "logcat " + home_ + "/.local/share/korvo/logs/*.log");
    return run.out;
  }

  std::string bucket_;
  std::string home_;
  std::string mnt_;
};

}  // namespace korvo_mount_test

#endif  // KORVO_TESTS_TOOLS_MOUNT_KORVO_MOUNT_FIXTURE_H_
