#ifndef KORVO_TESTS_CORE_DESKTOP_DESKTOP_TEST_ENV_H_
#define KORVO_TESTS_CORE_DESKTOP_DESKTOP_TEST_ENV_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>

#include "core/platform/desktop_os.h"
#include "core/platform/local_disk.h"
#include "tests/support/test_env.h"

namespace desktop_testing {

// Writes a file whole, making its folders first.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.flush()) << path;
}

// The local disk, except what a test sets: system files read from
// elsewhere (an empty path: the file is missing) and the executable's path.
class RedirectingDisk : public LocalDiskWrapper {
 public:
  RedirectingDisk() : LocalDiskWrapper(LocalDisk::Default()) {}

  std::map<std::string, std::string> redirects;
  std::optional<std::string> executable;
  int executable_error = 0;

  int Open(const NativePath& path, OpenMode mode, std::unique_ptr<File>* file) override {
    const auto it = redirects.find(path);
    if (it == redirects.end()) return LocalDiskWrapper::Open(path, mode, file);
    if (it->second.empty()) return ENOENT;
    return LocalDiskWrapper::Open(it->second, mode, file);
  }
  int Stat(const NativePath& path, bool follow, FileInfo* info) override {
    const auto it = redirects.find(path);
    if (it == redirects.end()) return LocalDiskWrapper::Stat(path, follow, info);
    if (it->second.empty()) return ENOENT;
    return LocalDiskWrapper::Stat(it->second, follow, info);
  }
  int ExecutablePath(NativePath* path) override {
    if (executable_error != 0) return executable_error;
    if (!executable) return LocalDiskWrapper::ExecutablePath(path);
    *path = *executable;
    return 0;
  }
};

// The OS's desktop calls, except what a test sets: the kernel release and
// failures of the thread calls.
class TestDesktopOs : public DesktopOsWrapper {
 public:
  TestDesktopOs() : DesktopOsWrapper(DesktopOs::Default()) {}

  std::optional<std::string> kernel_release;
  int enter_background_error = 0;
  int restore_error = 0;

  int KernelRelease(std::string* release) override {
    if (!kernel_release) return DesktopOsWrapper::KernelRelease(release);
    *release = *kernel_release;
    return 0;
  }
  int EnterBackground(ThreadScheduling* saved) override {
    if (enter_background_error != 0) return enter_background_error;
    return DesktopOsWrapper::EnterBackground(saved);
  }
  int RestoreScheduling(const ThreadScheduling& saved) override {
    if (restore_error != 0) return restore_error;
    return DesktopOsWrapper::RestoreScheduling(saved);
  }
};

// Sets an environment variable for the scope (nullptr: unset) and restores
// what it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const std::string name_;
  std::optional<std::string> old_;
};

// Polls for |path| to hold one or more whole lines, for at most 10 s; ""
// when it does not.
std::string WaitForLines(const std::string& path);

// One desktop_bus_helper (tests/core/desktop/desktop_bus_helper.cc); it ends
// when its standard input closes, here or when the test process ends.
class BusHelper {
 public:
  BusHelper() = default;
  ~BusHelper();
  BusHelper(const BusHelper&) = delete;
  BusHelper& operator=(const BusHelper&) = delete;

  // Starts the helper, with |prefix| before it (dbus-run-session, to make a
  // bus for it), owning |names| on the session bus; false when it did not
  // report ready within 10 s.
  bool Start(const std::vector<std::string>& prefix, const std::vector<std::string>& names);
  // The address of the bus it is on.
  const std::string& address() const { return address_; }
  // The calls it answered, once there is at least one (10 s at most).
  std::string WaitForCalls() const { return WaitForLines(record_); }

 private:
  QProcess process_;
  std::string record_;
  std::string address_;
};

// The test process's private session bus, started by dbus-run-session on
// first use and ended after the last test. It has no service files, so
// nothing installed on the machine is ever activated. "" when it could not
// be started.
const std::string& PrivateBusAddress();

// Each test in a home of its own, with its own XDG configuration folder, on
// the process's private session bus, with a RedirectingDisk and a TestDesktopOs
// in place.
// (libdbus reads the session bus's address once per process, so every test
// that may reach the bus sets the same one from the start.)
class DesktopTest : public testing::Test {
 protected:
  DesktopTest()
      : home_(testing_env::MakeTempDir("home")),
        config_(home_ + "/xdg-config"),
        home_env_("HOME", home_.c_str()),
        config_env_("XDG_CONFIG_HOME", config_.c_str()),
        bus_env_("DBUS_SESSION_BUS_ADDRESS", PrivateBusAddress().c_str()) {
    DesktopOs::SetDefaultForTesting(&os_);
    LocalDisk::SetDefaultForTesting(&disk_);
  }
  ~DesktopTest() override {
    LocalDisk::SetDefaultForTesting(nullptr);
    DesktopOs::SetDefaultForTesting(nullptr);
  }

  void SetUp() override {
    ASSERT_FALSE(PrivateBusAddress().empty()) << "no private session bus (dbus-run-session)";
  }

  const std::string home_;
  const std::string config_;
  RedirectingDisk disk_;
  TestDesktopOs os_;

 private:
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  ScopedEnv bus_env_;
};

}  // namespace desktop_testing

#endif  // KORVO_TESTS_CORE_DESKTOP_DESKTOP_TEST_ENV_H_
