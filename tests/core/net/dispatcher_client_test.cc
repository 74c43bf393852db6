// The dispatcher client against the scripted dispatcher.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/infra/tally_logger.h"
#include "core/metrics/tally_logger_impl.h"
#include "core/net/dispatcher_client.h"
#include "core/net/url_processor_impl.h"
#include "tests/support/engine_setup.h"
#include "tests/support/log_watch.h"
#include "tests/support/maker_services.h"

namespace {

using testing_env::LogWatch;
using testing_env::MakerServices;

// Three services, one of them ("Unknown") never asked for by these tests; ttl is given as the
// string "60", which the first test expects to read as a 60-second cache lifetime.
constexpr char kAnswer[] = R"({
  "settings": {
    "Download": {"ip": "127.0.0.1", "url": "https://download.example/d"},
    "Unknown": {"ip": "10.0.0.1"},
    "Upload": {"ip": "127.0.0.2", "url": "https://upload.example/u"}
  },
  "ttl": "60"
})";

class DispatcherClientServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing_env::OpenEngineWithoutProxy());
  }

  // Shared client state is reset first, so nothing from an earlier test carries over; the clock
  // then returns now_, which tests move by hand to step across the cache lifetime.
  void SetUp() override {
    ASSERT_TRUE(services_.ok());
    VTDispatcherClientImpl::ResetForTesting();
    VTDispatcherClientImpl::SetClockForTesting([this] { return now_.load(); });
    VTDispatcherClient::SetDispatcherUrl(services_.Url("/dispatcher"));
    VTDispatcherClient::SetURLProcessorFactory(factory_);
    client_ = VTDispatcherClient::Create();
    ASSERT_NE(nullptr, client_);
    // The answer is set after Create, and no request has gone out yet; the first GetUrl in each
    // test makes the first one.
    services_.SetDispatcherAnswer(200, kAnswer);
  }
  // Resetting again keeps the test clock and cached entries from reaching the next suite.
  void TearDown() override { VTDispatcherClientImpl::ResetForTesting(); }

  // Each request the scripted dispatcher received is one refresh, so this count is how the tests
  // tell a cache hit from a fetch.
  size_t Asked() { return services_.Requests("dispatcher").size(); }

  MakerServices services_;
  std::shared_ptr<URLProcessorFactoryImpl> factory_ =
      std::make_shared<URLProcessorFactoryImpl>("korvo-test", "client");
  std::shared_ptr<VTDispatcherClient> client_;
  // In seconds; atomic because the clock lambda is read from the client threads of the
  // many-threads test.
  std::atomic<int64_t> now_{1'800'000'000};
};

TEST_F(DispatcherClientServersTest, CachesForTheLifetimeAndTheUseCount) {
  DispatcherUrl url;
  ASSERT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Download, &url));
  EXPECT_EQ("https://download.example/d", url.Url());
  EXPECT_EQ("127.0.0.1", url.IP());
  ASSERT_EQ(1u, Asked());
  const auto request = services_.Requests("dispatcher")[0];
  EXPECT_EQ("application/json", request.content_type);
  // 37 is the length of that JSON literal, so only the start of the body is compared and anything
  // after it is ignored.
  EXPECT_EQ(R"({"platform":"Korvo","version":"1.23"})", request.body.substr(0, 37));
  EXPECT_EQ(60, VTDispatcherClientImpl::CacheTimeoutForTesting());

  // 250 uses from the cache, then the 251st asks again.
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Download, &url));
  }
  EXPECT_EQ(1u, Asked());
  EXPECT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Download, &url));
  EXPECT_EQ(2u, Asked());
  // Another service of the same answer counts its own uses.
  EXPECT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Upload, &url));
  EXPECT_EQ("https://upload.example/u", url.Url());
  // Upload comes from the answer fetched at the 251st Download use, so no new request is made.
  EXPECT_EQ(2u, Asked());

  // The lifetime: 60 s still serves, 61 s asks again.
  now_ += 60;
  // The last fetch was at time T; now T+60, an age equal to the 60-second lifetime, is still
  // served.
  client_->GetUrl(VTDispatcherClient::Upload, &url);
  EXPECT_EQ(2u, Asked());
  now_ += 61;
  // Now T+121, past the lifetime since the fetch at T, so the client asks again.
  client_->GetUrl(VTDispatcherClient::Upload, &url);
  EXPECT_EQ(3u, Asked());
  // A clock moved back asks again.
  now_ -= 1000;
  // The clock is now 1000 s before that last fetch; a negative age counts as stale, and the fetch
  // it causes is then served from the cache on the next call.
  client_->GetUrl(VTDispatcherClient::Upload, &url);
  EXPECT_EQ(4u, Asked());
  client_->GetUrl(VTDispatcherClient::Upload, &url);
  EXPECT_EQ(4u, Asked());

  // ResetCounter forgets one service.
  client_->ResetCounter(VTDispatcherClient::Upload);
  // Download keeps its own count, so only the reset Upload goes back to the dispatcher.
  client_->GetUrl(VTDispatcherClient::Download, &url);
  EXPECT_EQ(4u, Asked());
  client_->GetUrl(VTDispatcherClient::Upload, &url);
  EXPECT_EQ(5u, Asked());
}

TEST_F(DispatcherClientServersTest, AMissingOrBadTtlKeepsTheLifetime) {
  DispatcherUrl url;
  ASSERT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Download, &url));
  EXPECT_EQ(60, VTDispatcherClientImpl::CacheTimeoutForTesting());
  // The ttl text is pasted just before the closing brace of the answer; an empty string leaves the
  // member out altogether.
  struct Case {
    const char* ttl;  // the member as it stands in the answer
    int64_t timeout;
    const char* log;
  } const kCases[] = {
      {"", 60, "Missing ttl field in dispatcher response: "},
      {R"(, "ttl": "soon")", 60, "Invalid ttl field in dispatcher response: "},
      {R"(, "ttl": "-5")", 60, "Invalid ttl field in dispatcher response: "},
      {R"(, "ttl": 120)", 120, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ttl);
    // For the last case the body becomes {"settings": {"Metad": {...}}, "ttl": 120}, a number
    // rather than a string.
    services_.SetDispatcherAnswer(
        200, std::string(R"({"settings": {"Metad": {"ip": "127.0.0.3", "url": "http://m/"}})") +
                 c.ttl + "}");
    LogWatch watch;
    // Resetting Metad's count forces a fresh request in every case, so each answer's ttl is
    // actually read.
    client_->ResetCounter(VTDispatcherClient::Metad);
    ASSERT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Metad, &url));
    EXPECT_EQ("http://m/", url.Url());
    // "soon", "-5" and a missing member keep the previous 60; a numeric 120 replaces it.
    EXPECT_EQ(c.timeout, VTDispatcherClientImpl::CacheTimeoutForTesting());
    if (c.log != nullptr) {
      EXPECT_TRUE(watch.Contains(c.log));
    }
  }
}

TEST_F(DispatcherClientServersTest, BadAnswersAreMappedAndNeverCached) {
  struct Case {
    int status;
    const char* body;
    VTDispatcherClient::Result result;
    const char* log;
  } const kCases[] = {
      {200, "not json", VTDispatcherClient::FAILED,
       "Failed parse json, e: \""},
      {200, "", VTDispatcherClient::FAILED, "Missing settings field in dispatcher response: "},
      {200, R"({"ttl": 5})", VTDispatcherClient::FAILED,
       "Missing settings field in dispatcher response: "},
      {200, R"({"settings": {"Upload": {"ip": "1.2.3.4", "url": "http://u/"}}})",
       VTDispatcherClient::FAILED, "Can't find service in cache after repeated request."},
      {200, R"({"settings": {"Download": {"url": "http://d/"}, "Upload": {"ip": "1.2.3.4", "url": "http://u/"}}})",
       VTDispatcherClient::FAILED, "Missing ip field in dispatcher response for service: Download"},
      {200, R"({"settings": {"Download": {"ip": "1.2.3.4"}}})", VTDispatcherClient::FAILED,
       "Missing url field in dispatcher response for service: Download"},
      {200, R"({"settings": {"Download": {"ip": "1.2.3.4", "url": "file:///etc/passwd"}}})",
       VTDispatcherClient::FAILED, "Invalid url field in dispatcher response for service: Download"},
      {500, "{}", VTDispatcherClient::FAILED, "Other failed."},
      // Unexpected results; with no entry to fall back on, FAILED.
      {404, "{}", VTDispatcherClient::FAILED, "Invalid response code."},
      {403, "{}", VTDispatcherClient::FAILED, "Invalid response code."},
  };
  // Each case starts from a reset client state with the clock, URL and factory set again, so no
  // entry from an earlier case can serve Download; client_ from SetUp is reused throughout.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    VTDispatcherClientImpl::ResetForTesting();
    VTDispatcherClientImpl::SetClockForTesting([this] { return now_.load(); });
    VTDispatcherClient::SetDispatcherUrl(services_.Url("/dispatcher"));
    VTDispatcherClient::SetURLProcessorFactory(factory_);
    services_.SetDispatcherAnswer(c.status, c.body);
    LogWatch watch;
    // Pre-filled so the next checks prove that a failed GetUrl leaves the caller's url untouched.
    DispatcherUrl url = DispatcherUrl::FromString("http://untouched/");
    EXPECT_EQ(c.result, client_->GetUrl(VTDispatcherClient::Download, &url));
    EXPECT_EQ("http://untouched/", url.Url());
    EXPECT_TRUE(watch.Contains(c.log)) << watch.Text();
  }
  // After a service without "ip", the ones behind it in that answer are not
  // cached either.
  VTDispatcherClientImpl::ResetForTesting();
  VTDispatcherClient::SetDispatcherUrl(services_.Url("/dispatcher"));
  VTDispatcherClient::SetURLProcessorFactory(factory_);
  services_.SetDispatcherAnswer(
      200, R"({"settings": {"Download": {"url": "http://d/"}, "Upload": {"ip": "1.2.3.4", "url": "http://u/"}}, "ttl": 60})");
  DispatcherUrl url;
  // Upload itself has both ip and url, yet it is not served, because Download before it in the
  // same answer lacks its ip.
  EXPECT_EQ(VTDispatcherClient::FAILED, client_->GetUrl(VTDispatcherClient::Upload, &url));
  EXPECT_TRUE(url.IsEmpty());
}

TEST_F(DispatcherClientServersTest, FailedRefreshesDeliverTheOldEntryOnlyForNonNetworkFailures) {
  DispatcherUrl url;
  ASSERT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Download, &url));
  // 3600 s is far past the 60-second lifetime, so the next GetUrl has to refresh.
  now_ += 3600;  // past the lifetime

  // TLS fails (HTTPS to a plain HTTP port): the old entry with SSL_FAILED.
  VTDispatcherClient::SetDispatcherUrl("https://127.0.0.1:" + std::to_string(services_.port()) +
                                       "/dispatcher");
  // Cleared first, so the URL read back afterwards proves the old cached entry was handed out.
  url.Clear();
  EXPECT_EQ(VTDispatcherClient::SSL_FAILED, client_->GetUrl(VTDispatcherClient::Download, &url));
  EXPECT_EQ("https://download.example/d", url.Url());

  // Nobody listens: nothing at all.
  int closed_port = 0;
  {
    testing_env::ServerProcess gone(testing_env::ScriptedHttpServerCommand());
    // Only the port is kept; the server object ends with the block, and it is then reused as a
    // destination for the refresh.
    closed_port = gone.port();
  }
  VTDispatcherClient::SetDispatcherUrl("http://127.0.0.1:" + std::to_string(closed_port) + "/d");
  url.Clear();
  EXPECT_EQ(VTDispatcherClient::NETWORK_FAILED,
            client_->GetUrl(VTDispatcherClient::Download, &url));
  // A network failure hands out nothing, even though an old entry exists.
  EXPECT_TRUE(url.IsEmpty());
}

TEST_F(DispatcherClientServersTest, EachFailedRefreshSendsItsErrorMetric) {
  auto metrics = std::make_shared<TallyLoggerImpl>(services_.Url(""));
  // A 500 answer must send one dispatcher_code_500 metric, and the successful refresh after it
  // must send none, so the queue ends with exactly one request.
  ASSERT_TRUE(TallyLogger::instance().Open(factory_, metrics, "test"));
  services_.SetDispatcherAnswer(500, "{}");
  DispatcherUrl url;
  EXPECT_EQ(VTDispatcherClient::FAILED, client_->GetUrl(VTDispatcherClient::Download, &url));
  services_.SetDispatcherAnswer(200, kAnswer);
  EXPECT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Download, &url));
  EXPECT_TRUE(metrics->WaitEmptyQueue(20000));
  TallyLogger::instance().Close();
  const auto sent = services_.Requests("metrics");
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].path.find("&i=dispatcher_code_500:1&v=0")) << sent[0].path;
}

TEST_F(DispatcherClientServersTest, ManyThreadsAtOnceCauseOneRefresh) {
  // The 0.3-second delay keeps the first refresh in flight while the other threads arrive and must
  // wait for it instead of sending their own request.
  services_.SetDispatcherAnswer(200, kAnswer, /*delay=*/0.3);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kThreads; ++i) {
    // Each thread has its own client; odd i asks for Download and even i for Upload, and both
    // services come from the one answer.
    threads.emplace_back([&, i] {
      auto client = VTDispatcherClient::Create();
      DispatcherUrl url;
      const auto type = i % 2 ? VTDispatcherClient::Download : VTDispatcherClient::Upload;
      if (client->GetUrl(type, &url) == VTDispatcherClient::SUCCEEDED && !url.IsEmpty()) {
        ++succeeded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kThreads, succeeded.load());
  EXPECT_EQ(1u, Asked());
}

// Processors with a short time-out, so that a stalled dispatcher ends soon.
class ShortTimeoutFactory : public URLProcessorFactoryImpl {
 public:
  ShortTimeoutFactory() : URLProcessorFactoryImpl("korvo-test", "client") {}
  // Every processor this factory makes gets a 3-second time-out instead of the 30 seconds used
  // elsewhere, so the stalled dispatcher fails quickly.
  std::shared_ptr<URLProcessor> CreateUrlProcessor(bool flag) override {
    auto processor = URLProcessorFactoryImpl::CreateUrlProcessor(flag);
    processor->SetTimeout(3);
    return processor;
  }
};

TEST_F(DispatcherClientServersTest, AStalledDispatcherEndsWithTheEngineTimeout) {
  DispatcherUrl url;
  ASSERT_EQ(VTDispatcherClient::SUCCEEDED, client_->GetUrl(VTDispatcherClient::Download, &url));
  // The swap comes after a successful fetch, so an old entry exists, yet the stall must still end
  // in NETWORK_FAILED with nothing handed out.
  VTDispatcherClient::SetURLProcessorFactory(std::make_shared<ShortTimeoutFactory>());
  services_.SetDispatcherStall();
  now_ += 3600;
  LogWatch watch;
  url.Clear();
  EXPECT_EQ(VTDispatcherClient::NETWORK_FAILED,
            client_->GetUrl(VTDispatcherClient::Download, &url));
  EXPECT_TRUE(url.IsEmpty());
  EXPECT_TRUE(watch.Contains("Network failed."));
}

TEST_F(DispatcherClientServersTest, StopsReleaseWaitersAndTheFinalCloseIsFinal) {
  services_.SetDispatcherStall();
  // -1 means the thread's GetUrl has not returned yet.
  std::atomic<int> results[3] = {{-1}, {-1}, {-1}};
  // One client inside (stalled on the dispatcher), two waiting behind it.
  std::vector<std::shared_ptr<VTDispatcherClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(VTDispatcherClient::Create());
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      DispatcherUrl url;
      results[i] = clients[i]->GetUrl(VTDispatcherClient::Download, &url);
    });
    // The loop waits until thread 0's request reaches the dispatcher, so it is the one inside, and
    // threads 1 and 2 line up behind it.
    if (i == 0) {
      while (Asked() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Gives threads 1 and 2 time to reach their wait before anything is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(-1, results[2].load());  // waiting
  // Stopping a waiting client releases it alone.
  clients[2]->Stop();
  threads[2].join();
  EXPECT_EQ(VTDispatcherClient::STOPPED, results[2].load());
  EXPECT_EQ(-1, results[1].load());

  // Ends the stalled request and releases the remaining waiter; both report STOPPED.
  VTDispatcherClient::FinalCloseDispatcher();
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(VTDispatcherClient::STOPPED, results[0].load());
  EXPECT_EQ(VTDispatcherClient::STOPPED, results[1].load());
  DispatcherUrl url;
  // After the final close, a new call returns STOPPED without contacting the dispatcher, so the
  // request count stays at 1.
  EXPECT_EQ(VTDispatcherClient::STOPPED, clients[1]->GetUrl(VTDispatcherClient::Upload, &url));
  EXPECT_EQ(1u, Asked());
  VTDispatcherClient::FinalCloseDispatcher();  // again: returns at once
}

}  // namespace
