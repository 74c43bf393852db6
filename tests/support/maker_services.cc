#include "tests/support/maker_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/net/dispatcher_client.h"
#include "core/net/dispatcher_url.h"
#include "core/net/json_xml.h"
#include "core/net/url_processor_impl.h"
#include "core/text/cloud_utils.h"
#include "tests/support/engine_setup.h"
#include "tests/support/shared_servers.h"

namespace testing_env {

namespace {

// Outside a run (RunDir empty) no --dump is passed. The pid and counter give each instance in each
// process its own file: the first instance in pid 4321 writes RunDir/maker/4321-0.jsonl.
std::vector<std::string> Command() {
  std::vector<std::string> command = {"python3",
                                      KORVO_SOURCE_DIR "/tests/support/maker_services.py"};
  // Inside a run, what the services were sent is kept for its secret check.
  if (!RunDir().empty()) {
    static std::atomic<int> counter{0};
    command.push_back("--dump");
    command.push_back(RunDir() + "/maker/" + std::to_string(getpid()) + "-" +
                      std::to_string(counter.fetch_add(1)) + ".jsonl");
  }
  return command;
}

// Lets the JSON writer do the escaping, then cuts away the wrapper. The key "x" holds no colon, so
// the first ':' ends the key. Any brace inside the string comes before the closing one, so
// rfind('}') finds the wrapper's end.
std::string Quoted(const std::string& text) {
  utils::json::json_tree tree;
  tree.put("x", text);
  const std::string json = utils::json::ToString(tree, false);
  // {"x":"..."} -> "..."
  const size_t begin = json.find(':') + 1;
  return json.substr(begin, json.rfind('}') - begin);
}

}  // namespace

MakerServices::MakerServices() : server_(Command()) {}

// Failure is a non-fatal EXPECT naming the path, and whatever reply was read is still returned, so
// the test goes on.
std::string MakerServices::Post(const std::string& path, const std::string& body) {
  URLProcessorFactoryImpl factory("korvo-test", "control");
  auto processor = factory.CreateUrlProcessor(false);
  processor->Open(nullptr);
  processor->Post(DispatcherUrl::FromString(Url(path)), body, false, "application/json", {});
  std::string reply;
  processor->ReadAllTo(&reply, 4096);
  EXPECT_EQ(URLProcessor::SUCCEEDED, processor->Finish()) << path;
  return reply;
}

// std::to_string formats the delay with six decimals (0.5 becomes 0.500000), which is still a
// valid JSON number.
void MakerServices::SetDispatcherAnswer(int status, const std::string& body, double delay) {
  Post("/control/dispatcher", "{\"status\":" + std::to_string(status) + ",\"body\":" +
                                  Quoted(body) + ",\"delay\":" + std::to_string(delay) + "}");
}

void MakerServices::SetDispatcherStall() { Post("/control/dispatcher", "{\"stall\":true}"); }

void MakerServices::SetMetricsMode(const std::string& mode) {
  Post("/control/metrics", "{\"mode\":\"" + mode + "\"}");
}

// Answers are joined with commas. An empty vector posts {"answers":[]}.
void MakerServices::AddTokenAnswers(const std::vector<TokenAnswer>& answers) {
  std::string list;
  for (const TokenAnswer& answer : answers) {
    if (!list.empty()) list += ',';
    list += "{\"status\":" + std::to_string(answer.status) + ",\"body\":" + Quoted(answer.body) +
            ",\"delay\":" + std::to_string(answer.delay) +
            ",\"stall\":" + (answer.stall ? "true" : "false") +
            ",\"reset\":" + (answer.reset ? "true" : "false") +
            ",\"repeat\":" + (answer.repeat ? "true" : "false") + "}";
  }
  Post("/control/oauth", "{\"answers\":[" + list + "]}");
}

void MakerServices::SetTokenUsers(const std::string& users_json) {
  Post("/control/users", users_json);
}

void MakerServices::SetRevokeAnswer(int status, bool stall) {
  Post("/control/revoke", "{\"status\":" + std::to_string(status) +
                              ",\"stall\":" + (stall ? "true" : "false") + "}");
}

std::string MakerServices::DispatcherAnswer(const std::string& token_url) const {
  const std::string own = "http://maker.test:" + std::to_string(port());
  return "{\"settings\":{\"OauthToken\":{\"ip\":\"127.0.0.1\",\"url\":" +
         Quoted(token_url.empty() ? own + "/oauth/token" : token_url) +
         "},\"RevokeRefreshToken\":{\"ip\":\"127.0.0.1\",\"url\":\"" + own +
         "/revoke\"}},\"ttl\":\"3600\"}";
}

// "a=1&b" gives ("a","1") and ("b",""). Because the loop runs while at <= size, an empty body
// gives one pair with an empty key, and a trailing '&' adds an empty pair.
std::vector<std::vector<std::pair<std::string, std::string>>> MakerServices::TokenForms() {
  std::vector<std::vector<std::pair<std::string, std::string>>> forms;
  for (const Request& request : Requests("oauth")) {
    std::vector<std::pair<std::string, std::string>> form;
    size_t at = 0;
    while (at <= request.body.size()) {
      size_t end = request.body.find('&', at);
      if (end == std::string::npos) end = request.body.size();
      const std::string pair = request.body.substr(at, end - at);
      const size_t equals = pair.find('=');
      form.emplace_back(utils::PercentDecoded(pair.substr(0, equals)),
                        equals == std::string::npos
                            ? std::string()
                            : utils::PercentDecoded(pair.substr(equals + 1)));
      at = end + 1;
    }
    forms.push_back(std::move(form));
  }
  return forms;
}

// A path without '?' makes find return npos, and npos + 1 wraps to 0, so the whole path is
// searched. A revocation without refresh_token adds an empty entry, which keeps the result aligned
// with the requests.
std::vector<std::string> MakerServices::RevokedTokens() {
  std::vector<std::string> tokens;
  for (const Request& request : Requests("revoke")) {
    // As a form: "+" is a blank, like the service reads it.
    std::string query = request.path.substr(request.path.find('?') + 1);
    const size_t begin = query.find("refresh_token=");
    if (begin == std::string::npos) {
      tokens.emplace_back();
      continue;
    }
    // 14 is the length of "refresh_token=". When no '&' follows, the length passed to substr is
    // huge, so substr takes the rest of the query.
    query = query.substr(begin + 14, query.find('&', begin) - begin - 14);
    for (char& c : query) {
      if (c == '+') c = ' ';
    }
    tokens.push_back(utils::PercentDecoded(query));
  }
  return tokens;
}

void MakerServices::Clear() { Post("/control/clear", "{}"); }

// Polls every 10 ms with a full GET each time. Any recorded request of |kind| counts, including
// ones made before the call, unless Clear ran in between.
bool MakerServices::WaitForRequest(const std::string& kind, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (Requests(kind).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Each child of the top-level JSON value becomes one Request, and missing fields default to "" or
// 0. A parse failure is only an EXPECT, and the requests parsed so far are still returned.
std::vector<MakerServices::Request> MakerServices::Requests(const std::string& kind) {
  URLProcessorFactoryImpl factory("korvo-test", "control");
  auto processor = factory.CreateUrlProcessor(false);
  processor->Open(nullptr);
  processor->Get(DispatcherUrl::FromString(Url("/control/requests?kind=" + kind)), false, true,
                 URLProcessor::Range(), false, {});
  utils::json::json_tree tree;
  std::string raw;
  EXPECT_TRUE(utils::json::ReadAndParse(processor.get(), &tree, &raw));
  EXPECT_EQ(URLProcessor::SUCCEEDED, processor->Finish());
  std::vector<Request> requests;
  for (const auto& [key, item] : tree) {
    Request request;
    request.path = item.get<std::string>("path", "");
    request.body = item.get<std::string>("body", "");
    request.content_type = item.get<std::string>("content_type", "");
    request.time = item.get<double>("time", 0);
    requests.push_back(request);
  }
  return requests;
}

MakerServicesTest::MakerServicesTest()
    : factory_(std::make_shared<URLProcessorFactoryImpl>("korvo-test", "client")) {}

MakerServicesTest::~MakerServicesTest() = default;

// The engine must be open before the services start, because Post and Requests need working URL
// processors.
void MakerServicesTest::SetUpTestSuite() {
  ASSERT_TRUE(OpenEngineWithoutProxy());
  services_ = new MakerServices();
}

void MakerServicesTest::TearDownTestSuite() {
  delete services_;
  services_ = nullptr;
}

// Clear runs first so that records and queued token answers from the previous test are gone before
// this test's defaults are set.
void MakerServicesTest::SetUp() {
  ASSERT_TRUE(services_->ok());
  services_->Clear();
  services_->SetRevokeAnswer(200);
  SetDispatcher(200, services_->DispatcherAnswer());
}

void MakerServicesTest::TearDown() { VTDispatcherClientImpl::ResetForTesting(); }

// The reset comes first so that no client state from an earlier step survives. factory_ uses
// client id "client", which keeps the client's traffic apart from the "control" traffic.
void MakerServicesTest::SetDispatcher(int status, const std::string& body) {
  VTDispatcherClientImpl::ResetForTesting();
  VTDispatcherClient::SetDispatcherUrl(services_->Url("/dispatcher"));
  VTDispatcherClient::SetURLProcessorFactory(factory_);
  services_->SetDispatcherAnswer(status, body);
}

}  // namespace testing_env
