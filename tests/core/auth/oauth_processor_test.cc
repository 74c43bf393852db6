// The OAuth processor skeleton, the background revocations, and a service's
// own processor written against the scripted token service as an
// application would write one.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/auth/auth_cookie.h"
#include "core/auth/auth_cookie_processor.h"
#include "core/auth/auth_cookie_s3.h"
#include "core/auth/refresh_token_revoker.h"
#include "core/net/dispatcher_client.h"
#include "core/net/dispatcher_url.h"
#include "core/net/json_xml.h"
#include "core/net/url_processor_impl.h"
#include "core/text/cloud_utils.h"
#include "tests/support/log_watch.h"
#include "tests/support/maker_services.h"

namespace {

using testing_env::LogWatch;
using testing_env::MakerServices;
using Result = AuthCookieProcessor::Result;

// A service's credential and processor: refresh and code grants to the
// token service, revocation through its revoke address.
class TestCookie : public AuthCookieWithRefreshToken,
                   public std::enable_shared_from_this<TestCookie> {
 public:
  // base is the scripted services' scheme, host and port, and "/oauth/token" and "/revoke" are
  // appended to it. Passing false for override_refresh leaves refreshing to the base processor's
  // own implementation, which TheDefaultRefreshIsRefused expects to refuse.
  TestCookie(std::string base, bool override_refresh = true)
      : AuthCookieWithRefreshToken(CloudServiceId::kVeltra),
        base_(std::move(base)),
        override_refresh_(override_refresh) {}
  // The header is built from the access token the cookie holds at the moment of the call, so a
  // grant that replaces the token changes the header of the next request.
  std::string HttpHeader() const override {
    return AuthCookieHelperOAuth::BearerTokenHttpHeader(GetAccessToken().token);
  }
  // Defined after TestProcessor, because make_shared needs its complete type; each call builds a
  // new processor that shares ownership of this cookie.
  std::shared_ptr<AuthCookieProcessor> GetProcessor(
      std::shared_ptr<URLProcessorFactory> factory) override;

  const std::string base_;
  const bool override_refresh_;
};

// The base processor runs the public RefreshAccess, Revoke and ConvertTokensFromOAuthCode and
// calls the Internal hooks below. The tests show it answers the no-token and empty-code cases
// itself, with a log line and without reaching any hook.
class TestProcessor : public AuthCookieProcessorOAuth {
 public:
  // Keeps the cookie under its own type as well, since the base receives it as its base type; the
  // hooks below read base_, override_refresh_ and the tokens through this pointer.
  TestProcessor(std::shared_ptr<TestCookie> cookie, std::shared_ptr<URLProcessorFactory> factory)
      : AuthCookieProcessorOAuth(cookie, std::move(factory)), test_cookie_(std::move(cookie)) {}

  // Counts every hook that sends a request, grants and revocations alike;
  // WithoutTokensNothingGoesOut expects it to stay at zero.
  std::atomic<int> requests{0};
  // Set as a grant's request has ended, inside the operation.
  std::atomic<bool> grant_ended{false};

 protected:
  // With override_refresh_ false, the base implementation runs instead of a grant. The refresh
  // token is percent-encoded so that form separators inside it reach the service as part of the
  // value, which CodeRefreshRevokeRoundTrip checks.
  Result RefreshAccessInternal(std::shared_ptr<URLProcessor> client) override {
    if (!test_cookie_->override_refresh_) return AuthCookieProcessorOAuth::RefreshAccessInternal(client);
    return Grant(client.get(), "grant_type=refresh_token&refresh_token=" +
                                   utils::PercentEncoded(test_cookie_->GetRefreshToken(), true));
  }
  // Sends the refresh token as a query parameter of a GET and discards the reply body. Only a
  // successful finish expires the cookie, so a refused revocation leaves the tokens in place and
  // answers kServiceFailed.
  Result RevokeInternal(std::shared_ptr<URLProcessor> client) override {
    ++requests;
    DispatcherUrl url = DispatcherUrl::FromString(test_cookie_->base_ + "/revoke");
    url.AppendParam("refresh_token", test_cookie_->GetRefreshToken(),
                    DispatcherUrl::kEncodeWithSlash);
    client->Get(url, false, true, URLProcessor::Range(), false, {});
    client->ReadSkipAll();
    if (client->Finish() != URLProcessor::SUCCEEDED) return kServiceFailed;
    test_cookie_->Expire();
    return kSucceeded;
  }
  // The code is percent-encoded for the same reason as the refresh token: in
  // "good-KVSECRET-code+/=" a form would otherwise read "+" as a blank and "=" as a separator.
  Result ConvertTokensInternal(std::shared_ptr<URLProcessor> client,
                               const std::string& code) override {
    return Grant(client.get(),
                 "grant_type=authorization_code&code=" + utils::PercentEncoded(code, true));
  }

 private:
  // Posts the form to "/oauth/token", parses the JSON reply and maps the outcome. STOPPED, as
  // after Stop, gives kServiceFailed, any other unsuccessful finish gives kFailed, and a reply
  // without access_token gives kNotAuthorized. A refresh token is stored only when the reply
  // carries one, so a reply without it keeps the token already held.
  Result Grant(URLProcessor* client, const std::string& body) {
    ++requests;
    client->Post(DispatcherUrl::FromString(test_cookie_->base_ + "/oauth/token"), body, false,
                 "application/x-www-form-urlencoded", {});
    utils::json::json_tree tree;
    std::string raw;
    utils::json::ReadAndParse(client, &tree, &raw);
    const URLProcessor::Result finished = client->Finish();
    // Set after Finish and before the result is mapped, so a test that sees it true knows the
    // request itself has ended.
    grant_ended = true;
    if (finished == URLProcessor::STOPPED) return kServiceFailed;
    if (finished != URLProcessor::SUCCEEDED) return kFailed;
    const std::string access = tree.get<std::string>("access_token", "");
    if (access.empty()) return kNotAuthorized;
    test_cookie_->SetAccessToken(access, 0);
    const std::string refresh = tree.get<std::string>("refresh_token", "");
    if (!refresh.empty()) test_cookie_->SetRefreshToken(refresh);
    return kSucceeded;
  }

  std::shared_ptr<TestCookie> test_cookie_;
};

// shared_from_this requires the cookie to be owned by a shared_ptr already, as NewCookie ensures;
// otherwise it throws std::bad_weak_ptr.
std::shared_ptr<AuthCookieProcessor> TestCookie::GetProcessor(
    std::shared_ptr<URLProcessorFactory> factory) {
  return std::make_shared<TestProcessor>(shared_from_this(), std::move(factory));
}

class OAuthProcessorServersTest : public testing_env::MakerServicesTest {
 protected:
  // Points the cookie at the fixture's scripted services on the loopback address and their port.
  std::shared_ptr<TestCookie> NewCookie(bool override_refresh = true) {
    return std::make_shared<TestCookie>("http://127.0.0.1:" + std::to_string(services_->port()),
                                        override_refresh);
  }
  std::shared_ptr<TestProcessor> ProcessorOf(const std::shared_ptr<TestCookie>& cookie) {
    // The cast is sound because TestCookie::GetProcessor only ever makes a TestProcessor.
    return std::static_pointer_cast<TestProcessor>(cookie->GetProcessor(factory_));
  }
};

// Without tokens, the base processor answers both calls itself. Refreshing gives kNotAuthorized
// and revoking counts as done, while neither a hook nor the services see anything.
TEST_F(OAuthProcessorServersTest, WithoutTokensNothingGoesOut) {
  auto cookie = NewCookie();
  auto processor = ProcessorOf(cookie);
  {
    LogWatch log;
    EXPECT_EQ(AuthCookieProcessor::kNotAuthorized, processor->RefreshAccess());
    EXPECT_TRUE(log.Contains("Is not authorized."));
  }
  {
    LogWatch log;
    EXPECT_EQ(AuthCookieProcessor::kSucceeded, processor->Revoke());
    EXPECT_TRUE(log.Contains("Was not authorized."));
  }
  EXPECT_EQ(0, processor->requests.load());
  EXPECT_TRUE(services_->TokenForms().empty());
  EXPECT_TRUE(services_->RevokedTokens().empty());
}

// A code grant, then a refresh grant, then a revocation. In each recorded form the first field is
// grant_type, so index 1 holds the code or refresh token that was sent.
TEST_F(OAuthProcessorServersTest, CodeRefreshRevokeRoundTrip) {
  auto cookie = NewCookie();
  auto processor = ProcessorOf(cookie);
  ASSERT_EQ(AuthCookieProcessor::kSucceeded,
            processor->ConvertTokensFromOAuthCode("good-KVSECRET-code+/="));
  ASSERT_TRUE(cookie->IsAuthorized());
  const std::string first_access = cookie->GetAccessToken().token;
  const std::string refresh = cookie->GetRefreshToken();

  ASSERT_EQ(AuthCookieProcessor::kSucceeded, processor->RefreshAccess());
  EXPECT_TRUE(cookie->GetAccessToken().token != first_access);
  auto forms = services_->TokenForms();
  ASSERT_EQ(2u, forms.size());
  // The code and the refresh token reach the service as they were issued.
  EXPECT_TRUE(forms[0][1].second == "good-KVSECRET-code+/=");
  EXPECT_TRUE(forms[1][1].second == refresh);

  // The test expects the refresh grant to leave the refresh token unchanged, so the token revoked
  // is the one captured before refreshing; after revoking, the cookie is expired.
  ASSERT_EQ(AuthCookieProcessor::kSucceeded, processor->Revoke());
  const auto revoked = services_->RevokedTokens();
  ASSERT_EQ(1u, revoked.size());
  EXPECT_TRUE(revoked[0] == refresh);
  EXPECT_FALSE(cookie->IsAuthorized());
}

// The empty code is refused before any request is sent. Converting while tokens are held first
// logs the warning and drops them, so a refused code leaves the cookie with no tokens at all.
TEST_F(OAuthProcessorServersTest, ConvertingCodes) {
  auto cookie = NewCookie();
  auto processor = ProcessorOf(cookie);
  {
    LogWatch log;
    EXPECT_EQ(AuthCookieProcessor::kFailed, processor->ConvertTokensFromOAuthCode(""));
    EXPECT_TRUE(log.Contains("Empty OAuth code."));
  }
  ASSERT_EQ(AuthCookieProcessor::kSucceeded, processor->ConvertTokensFromOAuthCode("good-1"));
  {
    // Tokens held are replaced, with a warning; a refused code expires them.
    LogWatch log;
    EXPECT_EQ(AuthCookieProcessor::kNotAuthorized,
              processor->ConvertTokensFromOAuthCode("bad-KVSECRET-code"));
    EXPECT_TRUE(log.Contains(
        "Auth cookie has non-empty tokens. Converting tokens from oauth code will remove them."));
    EXPECT_FALSE(cookie->IsAuthorized());
    EXPECT_FALSE(cookie->HasAccess());
  }
}

TEST_F(OAuthProcessorServersTest, TheDefaultRefreshIsRefused) {
  // Only a refresh token is set, so the base implementation is reached rather than the no-token
  // shortcut.
  auto cookie = NewCookie(/*override_refresh=*/false);
  cookie->SetRefreshToken("KVSECRET-r");
  LogWatch log;
  EXPECT_EQ(AuthCookieProcessor::kNotAuthorized, ProcessorOf(cookie)->RefreshAccess());
  EXPECT_TRUE(log.Contains("Used default implementation."));
}

// The token service is scripted to stall, so the refresh thread blocks inside Grant.
// WaitForRequest ensures the request is in flight before Stop is called, and Stop's interruption
// makes Finish return STOPPED, hence kServiceFailed.
TEST_F(OAuthProcessorServersTest, StopInterruptsAStalledOperationAndWaitsForIt) {
  auto cookie = NewCookie();
  cookie->SetRefreshToken("KVSECRET-r");
  auto processor = ProcessorOf(cookie);
  services_->AddTokenAnswers({MakerServices::TokenAnswer::Stall()});
  // Starts at -1, outside the result values, so the check after join shows the thread really
  // stored its result.
  std::atomic<int> result{-1};
  std::thread refresh([&] { result = processor->RefreshAccess(); });
  EXPECT_TRUE(services_->WaitForRequest("oauth"));
  // An empty code takes no lock: it is answered while the refresh runs.
  EXPECT_EQ(AuthCookieProcessor::kFailed, processor->ConvertTokensFromOAuthCode(""));
  processor->Stop();
  // Stop returned after the operation ended.
  EXPECT_TRUE(processor->grant_ended.load());
  refresh.join();
  EXPECT_EQ(AuthCookieProcessor::kServiceFailed, result.load());
  // The processor works again afterwards.
  services_->Clear();
  // Clear drops the scripted stall, so this grant gets the services' normal answer and shows that
  // Stop left the processor usable.
  EXPECT_EQ(AuthCookieProcessor::kSucceeded, processor->ConvertTokensFromOAuthCode("good-2"));
}

// Revocations run as tasks on the global QThreadPool, so each case that expects an outcome waits
// for the pool. An unauthorized cookie is answered before AsyncRevokeAccess returns, so that case
// needs no wait.
TEST_F(OAuthProcessorServersTest, AsyncRevokeAccess) {
  {
    // S3 keys have nothing to revoke: the dummy says so and succeeds.
    auto s3 = std::make_shared<AuthCookieS3>(CloudServiceId::kS3, "b", "a", "KVSECRET-s3", "r",
                                             "h.example");
    LogWatch log;
    s3->AsyncRevokeAccess(factory_);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(log.Contains("Revoke is not supported."));
    EXPECT_FALSE(log.Contains("Failed to revoke token for abandoned account"));
  }
  {
    LogWatch log;
    NewCookie()->AsyncRevokeAccess(factory_);
    EXPECT_TRUE(log.Contains("Not authorized, nothing to revoke."));
  }
  {
    auto cookie = NewCookie();
    // The token holds "+", "&", "=" and "%", and it must reach the revoke address exactly as it
    // was set.
    cookie->SetRefreshToken("KVSECRET-abandoned+&=%");
    cookie->AsyncRevokeAccess(factory_);
    QThreadPool::globalInstance()->waitForDone();
    const auto revoked = services_->RevokedTokens();
    ASSERT_EQ(1u, revoked.size());
    EXPECT_TRUE(revoked[0] == "KVSECRET-abandoned+&=%");
  }
  {
    // A failed revocation is logged with its result.
    auto cookie = NewCookie();
    cookie->SetRefreshToken("KVSECRET-r");
    // Scripts the revoke address to answer 500, so the background task logs its failure together
    // with the numeric result.
    services_->SetRevokeAnswer(500);
    LogWatch log;
    cookie->AsyncRevokeAccess(factory_);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(log.Contains("Failed to revoke token for abandoned account: 1"));
  }
  // The watchers delete themselves on the application's event loop.
  QCoreApplication::processEvents();
}

// The revoke answer stalls, so the background revocation is still running when the application's
// aboutToQuit is emitted.
TEST_F(OAuthProcessorServersTest, QuittingInterruptsARevocationAndWaitsForIt) {
  auto cookie = NewCookie();
  cookie->SetRefreshToken("KVSECRET-r");
  services_->SetRevokeAnswer(200, /*stall=*/true);
  cookie->AsyncRevokeAccess(factory_);
  ASSERT_TRUE(services_->WaitForRequest("revoke"));
  QCoreApplication::processEvents();  // the watcher's start
  LogWatch log;
  // Emitting the signal by name with a direct connection runs the connected hooks on this thread
  // before invokeMethod returns. The log check right after therefore shows that the hook waited
  // for the task to end.
  ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                        Qt::DirectConnection));
  // The hook stopped the request and waited: the task has logged its end.
  EXPECT_TRUE(log.Contains("Failed to revoke token for abandoned account: 1"));
  QCoreApplication::processEvents();
  // Restores the normal revoke answer so that later tests do not stall.
  services_->SetRevokeAnswer(200);
}

class RevokerServersTest : public OAuthProcessorServersTest {};

// The token mixes a blank, "+", "/", "=", "&" and a literal "%25", and the service must receive
// exactly these characters, so the revoker has to encode the token exactly once on the way.
TEST_F(RevokerServersTest, RevokesTheTokenAsIssuedOnce) {
  auto dispatcher = VTDispatcherClient::Create();
  const std::string token = "KVSECRET-r 1+/=&%25";
  RefreshTokenThreadRevoker revoker(factory_, token, dispatcher);
  // start runs the revocation on the revoker's own thread; wait with kWaitForFinish blocks until
  // it ends.
  revoker.start();
  ASSERT_TRUE(revoker.wait(RefreshTokenThreadRevoker::kWaitForFinish));
  const auto revoked = services_->RevokedTokens();
  ASSERT_EQ(1u, revoked.size());
  EXPECT_TRUE(revoked[0] == token);

  LogWatch log;
  // A revoker that has already run refuses a second Revoke with a log line, and no second
  // revocation reaches the service.
  EXPECT_FALSE(revoker.Revoke());
  EXPECT_TRUE(log.Contains("Multithreading is not supported here."));
  EXPECT_EQ(1u, services_->RevokedTokens().size());
}

// A refusal from the revoke service still counts as a sent revocation, so Revoke returns true; a
// dispatcher answering 503 makes Revoke return false.
TEST_F(RevokerServersTest, Failures) {
  auto dispatcher = VTDispatcherClient::Create();
  {
    // The service's refusal is logged; the revocation was still sent.
    services_->SetRevokeAnswer(500);
    LogWatch log;
    RefreshTokenThreadRevoker revoker(factory_, "KVSECRET-r", dispatcher);
    EXPECT_TRUE(revoker.Revoke());
    EXPECT_TRUE(log.Contains("Failed refresh token, result: "));
  }
  {
    // The revoker in this case gets a dispatcher client created after SetDispatcher, not the one
    // made at the top of the test.
    SetDispatcher(503, "{}");
    LogWatch log;
    RefreshTokenThreadRevoker revoker(factory_, "KVSECRET-r", VTDispatcherClient::Create());
    EXPECT_FALSE(revoker.Revoke());
    EXPECT_TRUE(log.Contains("Failed revoke token."));
  }
}

// Cancel must end the stalled request for wait to return true; the normal answer is restored
// afterwards for later tests.
TEST_F(RevokerServersTest, CancelEndsAStalledRevocation) {
  services_->SetRevokeAnswer(200, /*stall=*/true);
  RefreshTokenThreadRevoker revoker(factory_, "KVSECRET-r", VTDispatcherClient::Create());
  revoker.start();
  ASSERT_TRUE(services_->WaitForRequest("revoke"));
  revoker.Cancel();
  EXPECT_TRUE(revoker.wait(RefreshTokenThreadRevoker::kWaitForFinish));
  services_->SetRevokeAnswer(200);
}

}  // namespace
