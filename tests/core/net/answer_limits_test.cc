// Whole answers read into memory against a server that claims a body far
// larger than any answer (and than memory).

#include <gtest/gtest.h>

#include <string>

#include "core/net/dispatcher_url.h"
#include "core/net/json_xml.h"
#include "core/net/streams.h"
#include "core/net/url_processor_impl.h"
#include "tests/support/engine_setup.h"
#include "tests/support/log_watch.h"
#include "tests/support/server_process.h"

namespace {

using testing_env::LogWatch;
using testing_env::ServerProcess;

// Opens the engine once for the whole suite, while each test gets its own scripted server and
// processor factory; SetUp fails the test at once if the server did not start.
class AnswerLimitsServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing_env::OpenEngineWithoutProxy()); }
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // Each processor is opened with a null argument and given a 30-second time-out, so a server that
  // holds the answer cannot hang the test forever.
  std::shared_ptr<URLProcessor> NewProcessor() {
    auto processor = factory_.CreateUrlProcessor(false);
    processor->Open(nullptr);
    processor->SetTimeout(30);
    return processor;
  }
  DispatcherUrl Url(const std::string& path) {
    return DispatcherUrl::FromString(server_.Url(path));
  }

  ServerProcess server_{testing_env::ScriptedHttpServerCommand()};
  URLProcessorFactoryImpl factory_{"korvo-test", "client"};
};

// "/claims-huge" announces 1000000000000 bytes but delivers 5, as the logged text expects; reading
// it must fail without trusting the announced size.
TEST_F(AnswerLimitsServersTest, AClaimedTerabyteFailsCleanly) {
  auto processor = NewProcessor();
  {
    LogWatch watch;
    processor->Get(Url("/claims-huge"), false, true, URLProcessor::Range(), false, {});
    std::string body;
    EXPECT_EQ(InputStream::kTooLarge, processor->ReadAllTo(&body, 4096));
    EXPECT_TRUE(body.empty());
    // 1u << 20 is 1048576 bytes: the body may have grown for the 5 bytes read, but never toward
    // the claimed terabyte.
    EXPECT_LT(body.capacity(), 1u << 20);
    processor->Finish();
    EXPECT_EQ(1u, watch.fails()) << watch.Text();
    EXPECT_TRUE(watch.Contains("(announced 1000000000000, read 5)")) << watch.Text();
  }
  {
    LogWatch watch;
    // GetJSON on the same URL reports the size failure as OTHER_FAILED and logs exactly one
    // failure of its own.
    auto answer = processor->GetJSON(Url("/claims-huge"), {});
    ASSERT_FALSE(answer.HasValue());
    EXPECT_EQ(URLProcessor::OTHER_FAILED, answer.GetError());
    EXPECT_EQ(1u, watch.fails()) << watch.Text();
  }
  // The processor serves the next request as usual.
  auto found = processor->GetJSON(Url("/status/200"), {});
  // The same processor must still work after two failed reads, so the failure left no broken state
  // behind.
  ASSERT_TRUE(found.HasValue());
  EXPECT_EQ("200", found.GetValue()->get<std::string>("status"));
}

}  // namespace
