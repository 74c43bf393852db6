/*
 * Exercises the Platform interface through the object that Platform::Default returns: process and
 * thread ids, thread names, proxy and CA bundle lookup, error text, and opening files for reading
 * along with their size. CountingPlatform overrides every virtual used here with fixed answers.
 * The last test installs it through SetDefaultForTesting and then puts back the pointer that call
 * returned, so that the default is the real platform again afterwards. The proxy test changes
 * process-wide environment variables and ends with all five of them unset.
 */
#include "core/platform/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/test_env.h"

namespace {

// Reads a thread's name as the kernel holds it. The 64-byte buffer is larger than any name Linux
// keeps, and zero-filling it leaves the result terminated.
std::string NameOf(pthread_t thread) {
  char name[64] = {};
  pthread_getname_np(thread, name, sizeof(name));
  return name;
}

TEST(PlatformTest, ThreadAndProcessIds) {
  Platform* platform = Platform::Default();
  EXPECT_EQ(getpid(), platform->ProcessId());
  const uint64_t main_id = platform->CurrentThreadId();
  uint64_t other_id = 0;
  // The second thread writes other_id and is joined before the value is read. The two ids must
  // both be nonzero and must differ.
  std::thread([&] { other_id = platform->CurrentThreadId(); }).join();
  EXPECT_NE(0u, main_id);
  EXPECT_NE(0u, other_id);
  EXPECT_NE(main_id, other_id);
}

TEST(PlatformTest, ThreadNamesAreKeptToWhatLinuxAllows) {
  Platform* platform = Platform::Default();
  std::string seen;
  std::thread([&] {
    // 16 bytes, the 15th starts a two-byte character: nothing is cut in half.
    EXPECT_TRUE(platform->SetCurrentThreadName("abcdefghijklmn\xc3\xa9z"));
    seen = NameOf(pthread_self());
  }).join();
  // Linux keeps at most 15 name bytes plus a terminator. Keeping 15 here would split the two-byte
  // character, so the name falls back to the 14 ASCII letters, and SetCurrentThreadName still
  // reports success.
  EXPECT_EQ("abcdefghijklmn", seen);

  bool stop = false;
  std::mutex mutex;
  std::condition_variable cv;
  // The worker blocks on the condition variable so that it is still running, with a valid native
  // handle, while another thread names it.
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return stop; });
  });
  uint64_t id = 0;
  // "requests_sender" is exactly 15 bytes, the most Linux keeps, so it must come back whole. The
  // named thread's id is written through the third argument.
  EXPECT_TRUE(platform->SetThreadName(worker, "requests_sender", &id));
  EXPECT_NE(0u, id);
  EXPECT_EQ("requests_sender", NameOf(worker.native_handle()));
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  // After join the std::thread is no longer joinable, and SetThreadName is expected to return
  // false for it.
  EXPECT_FALSE(platform->SetThreadName(worker, "joined", &id));
}

// A thread has one id: the one SetThreadName reports for it is the one the
// thread's own log lines carry.
TEST(PlatformTest, NamedThreadsIdIsTheOneItLogsWith) {
  Platform* platform = Platform::Default();
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  uint64_t own_id = 0;
  // The worker records its own id under the mutex and signals, then waits for stop. The main
  // thread waits until own_id is set before naming, so the comparison uses the id the worker
  // really produced.
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    own_id = platform->CurrentThreadId();
    cv.notify_all();
    cv.wait(lock, [&] { return stop; });
  });
  uint64_t named_id = 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return own_id != 0; });
  }
  EXPECT_TRUE(platform->SetThreadName(worker, "worker", &named_id));
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_NE(0u, own_id);
  EXPECT_EQ(own_id, named_id);
}

TEST(PlatformTest, SystemProxyComesFromTheEnvironment) {
  // The expected combined string lists https before http, with each value exactly as given, scheme
  // or none. The commas in no_proxy become semicolons in the bypass list.
  setenv("https_proxy", "http://secure:3128", 1);
  setenv("http_proxy", "plain:8080", 1);
  setenv("no_proxy", "localhost,.example.com", 1);
  std::string proxy, bypass;
  EXPECT_TRUE(Platform::Default()->GetSystemProxyConfig(&proxy, &bypass));
  EXPECT_EQ("https=http://secure:3128;http=plain:8080", proxy);
  EXPECT_EQ("localhost;.example.com", bypass);
  // The uppercase spellings are cleared too, so that no proxy variable is left set and the call is
  // expected to report false.
  unsetenv("https_proxy");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  EXPECT_FALSE(Platform::Default()->GetSystemProxyConfig(&proxy, &bypass));
}

TEST(PlatformTest, SystemCaBundleHoldsCertificates) {
  std::string pem;
  // ASSERT stops the test here if no bundle is returned, because searching the empty string would
  // only add a misleading failure.
  ASSERT_TRUE(Platform::Default()->GetSystemCaBundle(&pem));
  EXPECT_NE(std::string::npos, pem.find("-----BEGIN CERTIFICATE-----"));
}

TEST(PlatformTest, ErrorText) {
  // ErrorText is expected to give the C library's message for an errno value.
  EXPECT_EQ("No such file or directory", Platform::Default()->ErrorText(ENOENT));
}

// A stub with a constant answer for every override. ProcessId returns 42 so a test can tell it
// from the real pid. The overrides that have an error out-parameter fill it, so callers reading it
// see a defined value.
class CountingPlatform : public Platform {
 public:
  uint64_t CurrentThreadId() override { return 7; }
  int64_t ProcessId() override { return 42; }
  bool SetCurrentThreadName(const std::string&) override { return false; }
  bool SetThreadName(std::thread&, const std::string&, uint64_t*) override { return false; }
  void WriteDebuggerOutput(std::string_view) override {}
  FILE* OpenOwnerOnlyFile(const std::string&, bool) override { return nullptr; }
  std::string ErrorText(int) override { return "fake"; }
  bool GetSystemCaBundle(std::string*) override { return false; }
  bool GetSystemProxyConfig(std::string*, std::string*) override { return false; }
  std::FILE* OpenForReading(const std::string&, uint64_t*, int* error) override {
    *error = ENOENT;
    return nullptr;
  }
  bool ProtectSecret(const std::string&, std::string*, std::string* error) override {
    *error = "fake";
    return false;
  }
  bool UnprotectSecret(const std::string&, std::string*, std::string* error) override {
    *error = "fake";
    return false;
  }
};

TEST(PlatformTest, OpenForReadingGivesTheSizeOfRegularFilesOnly) {
  // A 70000-byte regular file. error starts at -1 so the test can show that a successful open sets
  // it to 0.
  const std::string dir = testing_env::MakeTempDir("open");
  const std::string path = dir + "/file";
  testing_env::WriteFile(path, std::string(70000, 'x'));
  uint64_t size = 0;
  int error = -1;
  std::FILE* file = Platform::Default()->OpenForReading(path, &size, &error);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(70000u, size);
  EXPECT_EQ(0, error);
  std::fclose(file);
  // A directory yields no stream and a nonzero error. A missing path yields ENOENT exactly, and no
  // size is promised in either case.
  EXPECT_EQ(nullptr, Platform::Default()->OpenForReading(dir, &size, &error));
  EXPECT_NE(0, error);
  EXPECT_EQ(nullptr, Platform::Default()->OpenForReading(dir + "/absent", &size, &error));
  EXPECT_EQ(ENOENT, error);
}

TEST(PlatformTest, DefaultCanBeReplacedForTests) {
  CountingPlatform fake;
  // SetDefaultForTesting returns the previous default, which has to be restored so that later
  // tests in the process use the real platform.
  Platform* real = Platform::SetDefaultForTesting(&fake);
  EXPECT_EQ(42, Platform::Default()->ProcessId());
  Platform::SetDefaultForTesting(real);
  EXPECT_EQ(getpid(), Platform::Default()->ProcessId());
}

}  // namespace
