#ifndef KORVO_TESTS_CORE_DESKTOP_DESKTOP_TEST_ENV_H_
#define KORVO_TESTS_CORE_DESKTOP_DESKTOP_TEST_ENV_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>

#include "core/desktop/desktop_platform.h"
#include "tests/support/test_env.h"

namespace desktop_testing {

// Writes a file whole, making its folders first.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.flush()) << path;
}

// The OS's platform, except what a test sets: system files read from
// elsewhere (an empty path: the file is missing), the executable's path and
// the kernel release, and failures of the thread calls.
class TestPlatform : public DesktopPlatform {
 public:
  std::map<std::string, std::string> redirects;
  std::optional<std::string> executable;
  int executable_error = 0;
  std::optional<std::string> kernel_release;
  int enter_background_error = 0;
  int restore_error = 0;

  bool ReadFile(const std::string& path, std::string* content, int* error) override {
    const auto it = redirects.find(path);
    if (it == redirects.end()) return DesktopPlatform::ReadFile(path, content, error);
    if (it->second.empty()) {
      *error = ENOENT;
      return false;
    }
    return DesktopPlatform::ReadFile(it->second, content, error);
  }
  bool ExecutablePath(std::string* path, int* error) override {
    if (executable_error != 0) {
      *error = executable_error;
      return false;
    }
    if (executable) {
      *path = *executable;
      return true;
    }
    return DesktopPlatform::ExecutablePath(path, error);
  }
  bool KernelRelease(std::string* release, int* error) override {
    if (!kernel_release) return DesktopPlatform::KernelRelease(release, error);
    *release = *kernel_release;
    return true;
  }
  bool EnterBackground(ThreadScheduling* saved, int* error) override {
    if (enter_background_error == 0) return DesktopPlatform::EnterBackground(saved, error);
    *error = enter_background_error;
    return false;
  }
  bool RestoreScheduling(const ThreadScheduling& saved, int* error) override {
    if (restore_error == 0) return DesktopPlatform::RestoreScheduling(saved, error);
    *error = restore_error;
    return false;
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
// the process's private session bus, and with a TestPlatform in place.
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
    DesktopPlatform::SetDefaultForTesting(&platform_);
  }
  ~DesktopTest() override { DesktopPlatform::SetDefaultForTesting(nullptr); }

  void SetUp() override {
    ASSERT_FALSE(PrivateBusAddress().empty()) << "no private session bus (dbus-run-session)";
  }

  const std::string home_;
  const std::string config_;
  TestPlatform platform_;

 private:
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  ScopedEnv bus_env_;
};

}  // namespace desktop_testing

#endif  // KORVO_TESTS_CORE_DESKTOP_DESKTOP_TEST_ENV_H_
