// Background mode and lower priority, read back from the kernel:
// /proc/self/task/<tid>/sched for the policy, ioprio_get for the I/O class,
// getpriority for the nice value. Each case runs on a thread of its own, so
// the test's main thread keeps its scheduling.

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "core/desktop/system_locations.h"
#include "tests/core/desktop/desktop_test_env.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"

namespace {

using desktop_testing::DesktopTest;
using testing::ElementsAre;
using testing::StartsWith;
using testing_env::Messages;

// The file whose log lines these tests read.
constexpr char kSource[] = "thread_priority.cc";
constexpr int kIoprioClassIdle = 3;

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct Scheduling {
  int policy = -1;
  int io_class = -1;
  int io_data = -1;
  bool operator==(const Scheduling&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Scheduling& s) {
  return out << "{policy " << s.policy << ", io " << s.io_class << "/" << s.io_data << "}";
}

// How the kernel schedules thread |tid| of this process.
Scheduling Read(pid_t tid) {
  Scheduling s;
  std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/sched");
  std::string line;
  std::smatch match;
  static const std::regex kPolicy(R"(^policy\s*:\s*(\d+))");
  while (std::getline(sched, line)) {
    if (std::regex_search(line, match, kPolicy)) s.policy = std::stoi(match[1]);
  }
  const long io = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
  if (io >= 0) {
    s.io_class = static_cast<int>(io >> 13);
    s.io_data = static_cast<int>(io & 0x1fff);
  }
  return s;
}

// Runs |body| on a new thread and waits for it.
template <class F>
void OnThread(F body) {
  std::thread thread(body);
  thread.join();
}

// Leaving the idle policy needs privilege or a generous RLIMIT_NICE.
bool MayLeaveIdlePolicy() {
  struct rlimit limit = {};
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return geteuid() == 0 ||
         (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= rlim_t(20 - nice));
}

TEST(ThreadPriorityTest, BackgroundModeAndBack) {
  if (!MayLeaveIdlePolicy()) GTEST_SKIP() << "RLIMIT_NICE does not let this user leave SCHED_IDLE";
  const pid_t main_tid = Tid();
  const Scheduling main_before = Read(main_tid);
  OnThread([main_tid, main_before] {
    const pid_t tid = Tid();
    const Scheduling before = Read(tid);
    ASSERT_NE(SCHED_IDLE, before.policy);
    // Ending a mode never begun changes nothing.
    EXPECT_TRUE(utils::EndThreadBackgroundPriority());
    EXPECT_EQ(before, Read(tid));

    ASSERT_TRUE(utils::BeginThreadBackgroundPriority());
    const Scheduling idle{SCHED_IDLE, kIoprioClassIdle, 0};
    EXPECT_EQ(idle, Read(tid));
    // Already there: still the state to return to is the first one.
    EXPECT_TRUE(utils::BeginThreadBackgroundPriority());
    EXPECT_EQ(idle, Read(tid));
    // Other threads are not affected; one started now inherits the mode
    // from the kernel, but it is not in background mode as far as ending it
    // goes.
    EXPECT_EQ(main_before, Read(main_tid));
    OnThread([&idle] {
      EXPECT_TRUE(utils::EndThreadBackgroundPriority());
      EXPECT_EQ(idle, Read(Tid()));
    });
    EXPECT_EQ(idle, Read(tid));

    EXPECT_TRUE(utils::EndThreadBackgroundPriority());
    EXPECT_EQ(before, Read(tid));
    EXPECT_TRUE(utils::EndThreadBackgroundPriority());
    EXPECT_EQ(before, Read(tid));
  });
}

TEST_F(DesktopTest, BackgroundModeFailures) {
  testing_env::LogWatch watch;
  OnThread([this] {
    const Scheduling before = Read(Tid());
    os_.enter_background_error = EPERM;
    EXPECT_FALSE(utils::BeginThreadBackgroundPriority());
    EXPECT_EQ(before, Read(Tid()));
    os_.enter_background_error = 0;
    ASSERT_TRUE(utils::BeginThreadBackgroundPriority());
    os_.restore_error = EPERM;
    EXPECT_FALSE(utils::EndThreadBackgroundPriority());
    // Still in background mode, so a later end may succeed.
    os_.restore_error = 0;
    if (MayLeaveIdlePolicy()) {
      EXPECT_TRUE(utils::EndThreadBackgroundPriority());
      EXPECT_EQ(before, Read(Tid()));
    }
  });
  EXPECT_THAT(Messages(watch, kSource),
              ElementsAre("E Failed to set thread background priority: Operation not permitted",
                          "W Failed to restore thred priority from background: Operation not "
                          "permitted"));
  EXPECT_EQ(1u, watch.fatals());
}

TEST(ThreadPriorityTest, LowerPriorityRaisesTheThreadsNiceValue) {
  errno = 0;
  const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  ASSERT_EQ(0, errno);
  std::promise<pid_t> started;
  std::promise<void> finish;
  std::thread worker([&] {
    started.set_value(Tid());
    finish.get_future().wait();
  });
  const pid_t tid = started.get_future().get();
  const auto nice_of = [](pid_t id) { return getpriority(PRIO_PROCESS, static_cast<id_t>(id)); };
  const int expected = std::min(19, process_nice + 5);
  EXPECT_TRUE(utils::SetThreadPriorityLower(worker));
  EXPECT_EQ(expected, nice_of(tid));
  // A second call does not push it further, and the caller is untouched.
  EXPECT_TRUE(utils::SetThreadPriorityLower(worker));
  EXPECT_EQ(expected, nice_of(tid));
  EXPECT_EQ(process_nice, nice_of(Tid()));
  finish.set_value();
  worker.join();

  testing_env::LogWatch watch;
  std::thread not_running;
  EXPECT_FALSE(utils::SetThreadPriorityLower(not_running));
  EXPECT_THAT(Messages(watch, kSource),
              ElementsAre(StartsWith("W Failed to set thread priority for ")));
}

}  // namespace
