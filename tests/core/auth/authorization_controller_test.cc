// The login controller on the application's event loop, against the
// scripted token and revocation services; the signals are observed as the
// user interface sees them.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/auth/authorization_controller.h"
#include "core/net/dispatcher_client.h"
#include "core/net/url_processor_impl.h"
#include "core/platform/platform.h"
#include "core/settings/settings.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"
#include "tests/support/maker_services.h"
#include "tests/support/shared_servers.h"
#include "tests/support/test_env.h"

// Drives the authorization controller through its public calls against the scripted token,
// dispatcher and revocation services, and checks the signals, token forms, logs and saved settings
// that result. Each test gets a fresh controller opened in SetUp; Run starts one asynchronous call
// and pumps the event loop until one of five ending signals is spied, then folds it into an
// Outcome. Blocking calls such as GetAccessTokenBlocked are also driven from extra threads, to
// check that concurrent refreshes share one request and that a logout stops one in flight. Token
// values carry the KVSECRET marker so tests can assert they never reach logs or saved files. The
// metatype declaration lets QSignalSpy hold and return the signals' std::string arguments.
Q_DECLARE_METATYPE(std::string)

namespace {

using testing_env::LogWatch;
using testing_env::MakerServices;
using Controller = AuthorizationController;
using Form = std::vector<std::pair<std::string, std::string>>;

// Accounts the token service accepts. Per the SecondFactor cases, "totp" 0 yields using_totp false
// with SMS enabled, 1 yields both true, and 2 yields TOTP without SMS. Bob's captcha_url comes
// back as the WaitSecondFactor text, and carol's "captcha" value must be sent with her code.
constexpr char kUsers[] = R"({
  "alice@example.com": {"password": "KVSECRET-pw-a"},
  "bob@example.com": {"password": "KVSECRET-pw-b", "totp": 0, "code": "111111",
                      "captcha_url": "https://captcha.example/c?token=KVSECRET-c"},
  "carol@example.com": {"password": "KVSECRET-pw-c", "totp": 1, "code": "222222",
                        "captcha": "x7"},
  "dave@example.com": {"password": "KVSECRET-pw-d", "totp": 2, "code": "333333"}
})";

// What the user interface saw of one asynchronous request.
struct Outcome {
  std::string signal;  // the signal's name; empty when none came
  // Filled only for ErrorOccurred; stays a null QString otherwise, which is what the FirstFactor
  // case compares against.
  QString error_text;
  std::string text;  // the email or captcha URL
  bool using_totp = false;
  bool enable_sms = false;
};

// Field names in sent order, so a test can check both which fields a form holds and their
// sequence.
std::vector<std::string> Names(const Form& form) {
  std::vector<std::string> names;
  for (const auto& field : form) names.push_back(field.first);
  return names;
}

// Returns the first value with that name; "<absent>" lets a check tell a missing field from one
// sent empty.
std::string Field(const Form& form, const std::string& name) {
  for (const auto& field : form) {
    if (field.first == name) return field.second;
  }
  return "<absent>";
}

class AuthorizationControllerServersTest : public testing_env::MakerServicesTest {
 protected:
  void SetUp() override {
    MakerServicesTest::SetUp();
    // Stops if the base setup failed, so no controller is built without services to talk to.
    if (HasFatalFailure()) return;
    services_->SetTokenUsers(kUsers);
    controller_ = std::make_unique<Controller>();
    // The empty second argument is passed as is; every test depends on Open succeeding.
    ASSERT_TRUE(controller_->Open(factory_, ""));
  }
  void TearDown() override {
    // The controller is destroyed before the base teardown runs, so none of its requests outlive
    // this fixture's part of the teardown.
    controller_.reset();
    MakerServicesTest::TearDown();
  }

  // Starts a request and runs the event loop until a signal reports its end.
  Outcome Run(const std::function<void()>& start) {
    // Spies are attached before start() runs, so a signal emitted synchronously inside start is
    // still recorded.
    QSignalSpy error(controller_.get(), &Controller::ErrorOccurred);
    QSignalSpy first(controller_.get(), &Controller::FirstFactor);
    QSignalSpy ssl(controller_.get(), &Controller::SSLErrorOccurred);
    QSignalSpy tokens(controller_.get(), &Controller::TokensReceived);
    QSignalSpy second(controller_.get(), &Controller::WaitSecondFactor);
    start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stops once any of the five spied signals has fired, or after 60 seconds; on timeout the
    // Outcome keeps an empty signal name. CaptchaURLReceived and AccessTokenUpdated are not spied
    // and never end the wait.
    while (error.count() + first.count() + ssl.count() + tokens.count() + second.count() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      // Each pass handles queued events for at most 20 ms and then sleeps 2 ms, so replies posted
      // from worker threads get delivered.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Outcome outcome;
    // If several signals fired, the first in this order wins: error, first factor, SSL, tokens,
    // second factor.
    if (!error.isEmpty()) {
      outcome.signal = "ErrorOccurred";
      outcome.error_text = error[0][0].toString();
    } else if (!first.isEmpty()) {
      outcome.signal = "FirstFactor";
    } else if (!ssl.isEmpty()) {
      outcome.signal = "SSLErrorOccurred";
    } else if (!tokens.isEmpty()) {
      outcome.signal = "TokensReceived";
      outcome.text = tokens[0][0].value<std::string>();
    } else if (!second.isEmpty()) {
      outcome.signal = "WaitSecondFactor";
      outcome.text = second[0][0].value<std::string>();
      outcome.using_totp = second[0][1].toBool();
      outcome.enable_sms = second[0][2].toBool();
    }
    return outcome;
  }
  Outcome Login(const std::string& login, const std::string& password) {
    // Capturing by reference is fine because Run finishes before the arguments go out of scope.
    return Run([&] { controller_->AuthorizeVeltra(login, password); });
  }

  std::unique_ptr<Controller> controller_;
};

TEST_F(AuthorizationControllerServersTest, SignalsAreDeclaredInOrderWithTheirNames) {
  const QMetaObject& meta = Controller::staticMetaObject;
  std::vector<std::string> signals_seen;
  // Starting at methodOffset skips methods inherited from QObject, so only the controller's own
  // signals are listed, in declaration order.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    if (method.methodType() != QMetaMethod::Signal) continue;
    // Each entry reads "signature names,", e.g. "FirstFactor() " for a signal without parameters,
    // so both the types and the parameter names are checked.
    std::string text = method.methodSignature().toStdString() + " ";
    for (const QByteArray& name : method.parameterNames()) text += name.toStdString() + ",";
    signals_seen.push_back(text);
  }
  const std::vector<std::string> expected = {
      "CaptchaURLReceived(std::string) captcha_url,",
      "ErrorOccurred(QString) error_text,",
      "FirstFactor() ",
      "SSLErrorOccurred() ",
      "TokensReceived(std::string) email,",
      "WaitSecondFactor(std::string,bool,bool) captcha_url,using_totp,enable_sms,",
      "AccessTokenUpdated(std::string) access_token,",
  };
  EXPECT_EQ(expected, signals_seen);
}

TEST_F(AuthorizationControllerServersTest, PasswordLoginKeepsTokensProtected) {
  const Outcome outcome = Login("alice@example.com", "KVSECRET-pw-a");
  ASSERT_EQ("TokensReceived", outcome.signal);
  EXPECT_EQ("alice@example.com", outcome.text);
  const auto forms = services_->TokenForms();
  ASSERT_EQ(1u, forms.size());
  // The password grant sends exactly these four fields in this order.
  EXPECT_EQ((std::vector<std::string>{"client_id", "grant_type", "username", "password"}),
            Names(forms[0]));
  EXPECT_EQ("client", Field(forms[0], "client_id"));
  EXPECT_EQ("password", Field(forms[0], "grant_type"));
  // Compared with EXPECT_TRUE rather than EXPECT_EQ so that a failure does not print the secret
  // value.
  EXPECT_TRUE(Field(forms[0], "password") == "KVSECRET-pw-a");
  const std::string refresh = controller_->GetRefreshToken();
  ASSERT_FALSE(refresh.empty());
  EXPECT_TRUE(controller_->IsAuthorized());
  EXPECT_FALSE(controller_->GetAccessToken().empty());
  // A login sets a positive expiry along with the tokens.
  EXPECT_GT(controller_->GetAccessTokenExpireTime(), 0);

  // Saved protected: the file holds neither token nor the marker in clear.
  const std::string dir = testing_env::MakeTempDir("controller-settings");
  // Sends user-scope native settings to the temporary directory, so the file read below is this
  // test's own.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(dir));
  auto settings = std::make_shared<utils::Settings>(QSettings::UserScope, "Veltra", "Korvo");
  // The key material SaveTokens and LoadTokens receive; both must be given the same one.
  const auto key = [] { return std::string("per-machine key"); };
  controller_->SaveTokens(settings, key);
  const std::string file = testing_env::ReadFile(dir + "/Veltra/Korvo.conf");
  // The key is written while neither the token nor the marker appears in clear text.
  EXPECT_NE(std::string::npos, file.find("refreshToken"));
  EXPECT_EQ(std::string::npos, file.find("KVSECRET"));

  Controller loaded;
  loaded.LoadTokens(settings, key);
  EXPECT_TRUE(loaded.GetRefreshToken() == refresh);
  // A reload brings back only the refresh token.
  EXPECT_TRUE(loaded.GetAccessToken().empty());  // never persisted
}

// Tokens that cannot be protected are not saved: the settings keep what
// they held rather than an empty token that reads as signed out.
TEST_F(AuthorizationControllerServersTest, SavingTokensThatCannotBeProtectedChangesNothing) {
  const std::string dir = testing_env::MakeTempDir("controller-unprotected");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(dir));
  auto settings = std::make_shared<utils::Settings>(QSettings::UserScope, "Veltra", "Korvo");
  const auto key = [] { return std::string("per-machine key"); };
  controller_->SetTokens("KVSECRET-saved-refresh", "");
  // The first save succeeds and sets the baseline that the failing save must leave untouched.
  ASSERT_TRUE(controller_->SaveTokens(settings, key));
  const std::string file = dir + "/Veltra/Korvo.conf";
  const std::string saved = testing_env::ReadFile(file);
  ASSERT_NE(std::string::npos, saved.find("refreshToken"));

  // A key file others may read is not trusted: nothing can be sealed.
  const std::string data_home = testing_env::MakeTempDir("controller-key");
  // The directory is private (0700), so only the key file's mode (0644, readable by others) makes
  // sealing fail.
  ASSERT_EQ(0, mkdir((data_home + "/korvo").c_str(), 0700));
  testing_env::WriteFile(data_home + "/korvo/master.key", std::string(32, 'k'));
  // An explicit chmod fixes the mode no matter how WriteFile created the file.
  ASSERT_EQ(0, chmod((data_home + "/korvo/master.key").c_str(), 0644));
  const auto platform =
      Platform::NewForTesting(data_home, Platform::SecretKeySource::kKeyFile);
  // The test platform is swapped in only around the failing save and restored right after it, so
  // later steps use the previous default.
  Platform* const previous = Platform::SetDefaultForTesting(platform.get());
  controller_->SetTokens("KVSECRET-new-refresh", "");
  LogWatch log;
  EXPECT_FALSE(controller_->SaveTokens(settings, key));
  Platform::SetDefaultForTesting(previous);
  EXPECT_TRUE(log.Contains("Failed crypt token, error: "));
  // The file must match the earlier bytes exactly: a failed save writes nothing, not even an empty
  // token.
  EXPECT_TRUE(testing_env::ReadFile(file) == saved);
  Controller loaded;
  loaded.LoadTokens(settings, key);
  EXPECT_TRUE(loaded.GetRefreshToken() == "KVSECRET-saved-refresh");
}

TEST_F(AuthorizationControllerServersTest, AccessTokensAreRefreshedWhenNeeded) {
  Controller::ResultInfo info;
  {
    LogWatch log;
    // With no refresh token nothing is asked of the service; the call answers FORBIDDEN.
    EXPECT_EQ(Controller::FORBIDDEN, controller_->GetAccessTokenBlocked(&info));
    EXPECT_TRUE(log.Contains("No refresh token. Considering no auth."));
  }
  ASSERT_EQ(Controller::SUCCEEDED,
            controller_->GetTokensBlocked("alice@example.com", "KVSECRET-pw-a", &info));
  const std::string access = controller_->GetAccessToken();
  const std::string refresh = controller_->GetRefreshToken();

  // A valid access token is handed out without a request.
  EXPECT_EQ(Controller::SUCCEEDED, controller_->GetAccessTokenBlocked(&info));
  EXPECT_TRUE(info.access_token == access);
  // Still one form, the password grant: a valid token costs no request.
  EXPECT_EQ(1u, services_->TokenForms().size());

  // Without one, the refresh grant gets a new one.
  controller_->SetTokens(refresh, "");
  ASSERT_EQ(Controller::SUCCEEDED, controller_->GetAccessTokenBlocked(&info));
  EXPECT_FALSE(info.access_token.empty());
  EXPECT_TRUE(info.access_token != access);
  EXPECT_TRUE(controller_->GetAccessToken() == info.access_token);
  // The refresh grant here leaves the refresh token unchanged.
  EXPECT_TRUE(controller_->GetRefreshToken() == refresh);
  const auto forms = services_->TokenForms();
  ASSERT_EQ(2u, forms.size());
  EXPECT_EQ((std::vector<std::string>{"client_id", "grant_type", "refresh_token"}),
            Names(forms[1]));
  EXPECT_TRUE(Field(forms[1], "refresh_token") == refresh);

  // Callers that find the token expired together make one refresh: the one
  // that waited takes the token the first one got.
  services_->AddTokenAnswers({MakerServices::TokenAnswer::With(
      R"({"access_token":"KVSECRET-shared-access","expires_in":3600,)"
      R"("refresh_token":"KVSECRET-shared-refresh"})",
      200, 0.5)});
  // Clearing the access token again makes both threads find it missing at about the same time.
  controller_->SetTokens(refresh, "");
  Controller::ResultInfo first, second;
  std::thread other([this, &second] {
    EXPECT_EQ(Controller::SUCCEEDED, controller_->GetAccessTokenBlocked(&second));
  });
  EXPECT_EQ(Controller::SUCCEEDED, controller_->GetAccessTokenBlocked(&first));
  other.join();
  EXPECT_TRUE(first.access_token == "KVSECRET-shared-access");
  EXPECT_TRUE(second.access_token == "KVSECRET-shared-access");
  // Two earlier forms plus one: the two callers together caused a single refresh request.
  EXPECT_EQ(3u, services_->TokenForms().size());

  // A refresh token the service does not know.
  controller_->SetTokens("KVSECRET-unknown", "");
  LogWatch log;
  // TOKEN_NOT_FOUND is distinct from FORBIDDEN: a token was sent but the service rejected it.
  EXPECT_EQ(Controller::TOKEN_NOT_FOUND, controller_->GetAccessTokenBlocked(&info));
  EXPECT_TRUE(log.Contains("Token not found."));
}

TEST_F(AuthorizationControllerServersTest, SecondFactor) {
  struct Case {
    const char* login;
    const char* password;
    const char* code;
    bool using_totp;
    bool enable_sms;
  } const kCases[] = {
      {"bob@example.com", "KVSECRET-pw-b", "111111", false, true},
      {"carol@example.com", "KVSECRET-pw-c", "222222", true, true},
      {"dave@example.com", "KVSECRET-pw-d", "333333", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.login);
    // Clearing per case resets the recorded forms, so each case counts its own three: login, wrong
    // code, right code.
    services_->Clear();
    Outcome outcome = Login(c.login, c.password);
    ASSERT_EQ("WaitSecondFactor", outcome.signal);
    EXPECT_EQ(c.using_totp, outcome.using_totp);
    EXPECT_EQ(c.enable_sms, outcome.enable_sms);
    const std::string tsa = controller_->GetTsaToken();
    ASSERT_FALSE(tsa.empty());
    // A pending second factor leaves a TSA token but no authorization.
    EXPECT_FALSE(controller_->IsAuthorized());

    // The wrong code carries an id but an empty captcha; the form check below shows neither
    // captcha field is sent for it.
    outcome = Run([&] { controller_->AuthorizeVeltraByAuthCode("000000", "", "id-1"); });
    EXPECT_EQ("ErrorOccurred", outcome.signal);
    EXPECT_EQ(QStringLiteral("Введен неверный код"), outcome.error_text);

    // Only carol's account requires a captcha ("x7" in kUsers); the id paired with it is free
    // text.
    const bool captcha = std::string(c.login) == "carol@example.com";
    outcome = Run([&] {
      controller_->AuthorizeVeltraByAuthCode(c.code, captcha ? "x7" : "", captcha ? "id-7" : "");
    });
    ASSERT_EQ("TokensReceived", outcome.signal);
    EXPECT_EQ(c.login, outcome.text);
    EXPECT_TRUE(controller_->IsAuthorized());

    const auto forms = services_->TokenForms();
    ASSERT_EQ(3u, forms.size());
    // An empty captcha sends neither field; a captcha and its id go last.
    EXPECT_EQ((std::vector<std::string>{"client_id", "grant_type", "username", "tsa_token",
                                        "auth_code"}),
              Names(forms[1]));
    std::vector<std::string> last = {"client_id", "grant_type", "username", "tsa_token",
                                     "auth_code"};
    if (captcha) {
      last.push_back("captcha");
      last.push_back("captcha_id");
    }
    EXPECT_EQ(last, Names(forms[2]));
    EXPECT_EQ(c.login, Field(forms[2], "username"));
    EXPECT_TRUE(Field(forms[2], "tsa_token") == tsa);
    // Logout signs out before the next case; the revocations it starts are awaited after the loop.
    controller_->Logout();
  }
  // Waits for the background revocations of all three logouts before the fixture tears down.
  controller_->WaitTokenRevokers();
}

TEST_F(AuthorizationControllerServersTest, ResendingTheCode) {
  Outcome outcome = Login("bob@example.com", "KVSECRET-pw-b");
  ASSERT_EQ("WaitSecondFactor", outcome.signal);
  EXPECT_EQ("https://captcha.example/c?token=KVSECRET-c", outcome.text);
  const std::string tsa = controller_->GetTsaToken();
  // A resend ends by emitting WaitSecondFactor again, not tokens.
  outcome = Run([&] { controller_->ResentSMS(); });
  EXPECT_EQ("WaitSecondFactor", outcome.signal);
  const auto forms = services_->TokenForms();
  ASSERT_EQ(2u, forms.size());
  EXPECT_EQ((std::vector<std::string>{"client_id", "grant_type", "username", "tsa_token",
                                      "resend"}),
            Names(forms[1]));
  EXPECT_EQ("bob@example.com", Field(forms[1], "username"));
  EXPECT_TRUE(Field(forms[1], "tsa_token") == tsa);
  // The resend form reuses the TSA token from the login and sets "resend" to "1".
  EXPECT_EQ("1", Field(forms[1], "resend"));
}

// Every answer and failure the user can meet, through the signal they see.
TEST_F(AuthorizationControllerServersTest, AnswersReachTheUserAsTexts) {
  using Answer = MakerServices::TokenAnswer;
  const QString kFailed = QStringLiteral("Не удалось войти в Veltra");
  const QString kNetwork = QStringLiteral("Ошибка подключения");
  // Rate-limit texts append the timeout in the largest fitting unit: 59 stays in seconds, 120
  // becomes 2 and 3600 becomes 1 of the larger units, and 172800 becomes 48, so hours are the
  // largest unit.
  const QString kRate = QStringLiteral("Превышен лимит попыток. Повторите через ");
  struct Case {
    const char* name;
    Answer answer;
    const char* signal;
    QString text;
    const char* log_line;
  } const kCases[] = {
      {"wrong password", Answer::With(R"({"error":"x","error_code":3})"), "ErrorOccurred",
       QStringLiteral("Неверный логин или пароль"), "Invalid auth info."},
      {"first step", Answer::With(R"({"error":"x","error_code":14})"), "FirstFactor", QString(),
       "First step required"},
      {"rate 59", Answer::With(R"({"error":"x","error_code":16,"timeout":59})"), "ErrorOccurred",
       kRate + QStringLiteral("59 сек"), "Auth Rate limit, timeout: 59."},
      {"rate 120", Answer::With(R"({"error":"x","error_code":16,"timeout":120})"), "ErrorOccurred",
       kRate + QStringLiteral("2 мин"), "Auth Rate limit, timeout: 120."},
      {"rate 3600", Answer::With(R"({"error":"x","error_code":16,"timeout":3600})"), "ErrorOccurred",
       kRate + QStringLiteral("1 час"), "Auth Rate limit, timeout: 3600."},
      {"rate 2 days", Answer::With(R"({"error":"x","error_code":16,"timeout":172800})"),
       "ErrorOccurred", kRate + QStringLiteral("48 час"), "Invalid data received"},
      {"token not found", Answer::With(R"({"error":"x","error_code":6})"), "ErrorOccurred", kFailed,
       "Token not found."},
      {"bad totp", Answer::With(R"({"error":"x","error_code":15,"totp":7})"), "ErrorOccurred",
       kFailed, "Invalid totp value: 7."},
      {"unknown code",
       Answer::With(R"({"error":"x","error_code":99,"refresh_token":"KVSECRET-leak"})"),
       "ErrorOccurred", kFailed, "Receive error from server, body: "},
      {"empty access token",
       Answer::With(R"({"access_token":"","refresh_token":"KVSECRET-leak2"})"), "ErrorOccurred",
       kFailed, "Receive empty access token, body: \""},
      {"no refresh token", Answer::With(R"({"access_token":"KVSECRET-a","expires_in":60})"),
       "ErrorOccurred", kFailed, nullptr},
      {"not JSON", Answer::With("<html>oops</html>"), "ErrorOccurred", kFailed,
       "Failed parse auth json"},
      {"empty body", Answer::With(""), "ErrorOccurred", kFailed, "Empty body on auth"},
      {"503", Answer::With("{}", 503), "ErrorOccurred", kNetwork, "Failed."},
      {"400", Answer::With(R"({"error":"x","error_code":3})", 400), "ErrorOccurred",
       kFailed, "Failed."},
      // Every time: libcurl sends a request again on a fresh connection when
      // a reused one was reset.
      {"reset", Answer::ResetEveryTime(), "ErrorOccurred", kNetwork, "Network failed."},
  };
  // Each case clears the services, queues a single answer and logs in as alice, so the queued
  // answer is the one the password grant gets.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    services_->Clear();
    services_->AddTokenAnswers({c.answer});
    LogWatch log;
    const Outcome outcome = Login("alice@example.com", "KVSECRET-pw-a");
    EXPECT_EQ(c.signal, outcome.signal);
    // For FirstFactor no error is emitted, so the expected text is the null QString.
    EXPECT_EQ(c.text, outcome.error_text);
    // A null log_line skips the log check for a case whose log line is not fixed.
    if (c.log_line != nullptr) {
      EXPECT_TRUE(log.Contains(c.log_line)) << c.log_line;
    }
    // Token values in logged answers are masked.
    EXPECT_FALSE(log.Contains("KVSECRET"));
  }
  // Clears what the last case left in the shared services.
  services_->Clear();
}

TEST_F(AuthorizationControllerServersTest, DispatcherAndTlsFailures) {
  {
    // A 503 from the dispatcher surfaces as the connection-error text; a 404 below surfaces as the
    // general login failure.
    SetDispatcher(503, "{}");
    LogWatch log;
    const Outcome outcome = Login("alice@example.com", "KVSECRET-pw-a");
    EXPECT_EQ(QStringLiteral("Ошибка подключения"), outcome.error_text);
    EXPECT_TRUE(log.Contains("Dispatcher other failed, resp code: 503"));
    EXPECT_TRUE(log.Contains("Dispatcher failed"));
  }
  {
    SetDispatcher(404, "{}");
    const Outcome outcome = Login("alice@example.com", "KVSECRET-pw-a");
    EXPECT_EQ(QStringLiteral("Не удалось войти в Veltra"), outcome.error_text);
  }
  {
    // The token service behind a certificate nobody trusts.
    const auto& nginx = testing_env::SharedServer("nginx");
    ASSERT_TRUE(nginx.ok()) << nginx.error;
    // The dispatcher names the token service on port(2) of the shared server, whose certificate
    // the client does not accept.
    SetDispatcher(200, services_->DispatcherAnswer("https://localhost:" +
                                                   std::to_string(nginx.port(2)) + "/token"));
    LogWatch log;
    const Outcome outcome = Login("alice@example.com", "KVSECRET-pw-a");
    // A certificate failure gets its own signal, separate from ErrorOccurred.
    EXPECT_EQ("SSLErrorOccurred", outcome.signal);
    EXPECT_TRUE(log.Contains("SSL failed."));
  }
}

// Fail and Fatal lines are counted as error metrics, so the controller logs
// one of them for a failed request, where it failed; the lines that say
// which step failed are information. (The dispatcher client logs its own
// failures too.)
TEST_F(AuthorizationControllerServersTest, OneFailureCountsOnce) {
  using Answer = MakerServices::TokenAnswer;
  struct Case {
    const char* name;
    // Any other status leaves the dispatcher failing before the token service is asked.
    int dispatcher_status;  // 200: it names the token service
    Answer answer;
    // Entries start with the level letter and a space; the first is the single line expected at
    // warning or error level.
    std::vector<std::string> lines;  // the controller's, as Messages gives them
    // False where the dispatcher client's own failure log would add to the totals.
    bool only_the_controller_logs;
  };
  const Case kCases[] = {
      {"dispatcher 404", 404, Answer::With("{}"),
       {"W Dispatcher other failed, resp code: 404", "I Dispatcher failed"}, false},
      {"token service 400", 200, Answer::With(R"({"error":"x","error_code":3})", 400),
       {"W Failed.", "I URLProcessor failed"}, true},
      {"token service resets", 200, Answer::ResetEveryTime(),
       {"W Network failed.", "I URLProcessor failed"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    services_->Clear();
    services_->AddTokenAnswers({c.answer});
    // A 200 dispatcher answer routes the login to the token service; otherwise "{}" is served with
    // the failing status.
    SetDispatcher(c.dispatcher_status,
                  c.dispatcher_status == 200 ? services_->DispatcherAnswer() : "{}");
    LogWatch log;
    const Outcome outcome = Login("alice@example.com", "KVSECRET-pw-a");
    EXPECT_EQ("ErrorOccurred", outcome.signal);
    std::vector<std::string> counted;
    for (const std::string& line : testing_env::Messages(log, "authorization_controller.cc")) {
      // Only W and E lines are counted, matching the counted levels named above.
      if (line[0] == 'W' || line[0] == 'E') counted.push_back(line);
      // Lines that merely report a failed step (ending in " failed") must stay at information
      // level.
      if (line.ends_with(" failed")) {
        EXPECT_EQ('I', line[0]) << line;
      }
    }
    EXPECT_EQ(std::vector<std::string>{c.lines[0]}, counted);
    const std::string text = log.Text();
    for (const std::string& line : c.lines) {
      // substr(2) drops the level letter and space, so the whole log text is searched for the
      // message alone.
      EXPECT_NE(std::string::npos, text.find(line.substr(2))) << line;
    }
    if (c.only_the_controller_logs) {
      // With the dispatcher succeeding, the controller's one line is the only Fail in the log, and
      // there is no Fatal.
      EXPECT_EQ(1u, log.fails()) << text;
      EXPECT_EQ(0u, log.fatals()) << text;
    }
  }
  services_->Clear();
}

TEST_F(AuthorizationControllerServersTest, StopEndsAStalledRequest) {
  // The token service never answers, so the request ends only through Stop.
  services_->AddTokenAnswers({MakerServices::TokenAnswer::Stall()});
  QSignalSpy error(controller_.get(), &Controller::ErrorOccurred);
  controller_->AuthorizeVeltra("alice@example.com", "KVSECRET-pw-a");
  // Waiting for the request to arrive ensures Stop interrupts a request that is in flight, not one
  // not yet started.
  ASSERT_TRUE(services_->WaitForRequest("oauth"));
  LogWatch log;
  controller_->Stop();
  EXPECT_TRUE(log.Contains("Stopped."));
  // A stopped login is reported to the user as the general login failure, within ten seconds.
  ASSERT_TRUE(error.wait(10000));
  EXPECT_EQ(QStringLiteral("Не удалось войти в Veltra"), error[0][0].toString());
  // The controller takes requests again.
  EXPECT_EQ("TokensReceived", Login("alice@example.com", "KVSECRET-pw-a").signal);
}

TEST_F(AuthorizationControllerServersTest, ANewRequestReplacesTheOneInFlight) {
  // The first request's answer is delayed, so the second login starts while it is still open.
  services_->AddTokenAnswers(
      {MakerServices::TokenAnswer::With(R"({"error":"x","error_code":3})", 200, 0.5)});
  QSignalSpy error(controller_.get(), &Controller::ErrorOccurred);
  controller_->AuthorizeVeltra("alice@example.com", "KVSECRET-pw-a");
  ASSERT_TRUE(services_->WaitForRequest("oauth"));
  EXPECT_EQ("TokensReceived", Login("alice@example.com", "KVSECRET-pw-a").signal);
  // The replaced request's answer (a wrong password) reaches nobody.
  QCoreApplication::processEvents();
  EXPECT_EQ(0, error.count());
  // Both requests reached the service; only the second one's result was kept.
  EXPECT_EQ(2u, services_->TokenForms().size());
}

// Tokens of a replaced request reach nobody: its refresh token is revoked
// rather than left valid at the service.
TEST_F(AuthorizationControllerServersTest, AReplacedRequestsRefreshTokenIsRevoked) {
  // The replaced request's answer is delayed and holds known tokens, so its revocation can be
  // identified exactly.
  services_->AddTokenAnswers({MakerServices::TokenAnswer::With(
      R"({"access_token":"KVSECRET-replaced-access","expires_in":3600,)"
      R"("refresh_token":"KVSECRET-replaced-refresh"})",
      200, 1.0)});
  controller_->AuthorizeVeltra("alice@example.com", "KVSECRET-pw-a");
  ASSERT_TRUE(services_->WaitForRequest("oauth"));
  EXPECT_EQ("TokensReceived", Login("alice@example.com", "KVSECRET-pw-a").signal);
  const std::string kept = controller_->GetRefreshToken();
  // The refresh token kept is the one from the second login, not the replaced request's.
  EXPECT_FALSE(kept == "KVSECRET-replaced-refresh");
  controller_->Stop();  // waits for the replaced request
  controller_->WaitTokenRevokers();
  EXPECT_TRUE(services_->RevokedTokens() ==
              std::vector<std::string>{"KVSECRET-replaced-refresh"});
  // Revoking the replaced token does not touch the token kept.
  EXPECT_TRUE(controller_->GetRefreshToken() == kept);
}

TEST_F(AuthorizationControllerServersTest, LogoutRevokesInTheBackground) {
  {
    // Nothing to revoke: no revoker.
    controller_->Logout();
    // Waiting here with no revoker started must return and revoke nothing.
    controller_->WaitTokenRevokers();
    EXPECT_TRUE(services_->RevokedTokens().empty());
  }
  ASSERT_EQ("TokensReceived", Login("alice@example.com", "KVSECRET-pw-a").signal);
  const std::string refresh = controller_->GetRefreshToken();
  controller_->Logout();
  EXPECT_FALSE(controller_->IsAuthorized());
  // Logout clears the access and TSA tokens at once, before the revocation finishes.
  EXPECT_TRUE(controller_->GetAccessToken().empty());
  EXPECT_TRUE(controller_->GetTsaToken().empty());
  controller_->WaitTokenRevokers();
  const auto revoked = services_->RevokedTokens();
  ASSERT_EQ(1u, revoked.size());
  // Issued with + / = & %: it arrives unaltered.
  EXPECT_TRUE(revoked[0] == refresh);
  // The service forgot it.
  controller_->SetTokens(refresh, "");
  Controller::ResultInfo info;
  // The service no longer accepts the revoked token, so a refresh with it gets TOKEN_NOT_FOUND.
  EXPECT_EQ(Controller::TOKEN_NOT_FOUND, controller_->GetAccessTokenBlocked(&info));
}

// Tokens from a request that was on its way when the user signed out never
// sign them back in: they are dropped, and the refresh token among them is
// revoked like the one the logout revoked.
TEST_F(AuthorizationControllerServersTest, ALogoutDropsAndRevokesTheTokensOfARequestInFlight) {
  using Answer = MakerServices::TokenAnswer;
  // Compared, never printed: the tokens carry the secret marker.
  const auto late_refresh = [](const std::string& name) {
    return "KVSECRET-late-refresh-" + name;
  };
  const auto late_answer = [&](const std::string& name) {
    // Each answer is delayed and holds tokens tagged with the case name, so a late refresh token
    // can be matched in the revoked list.
    return Answer::With(R"({"access_token":"KVSECRET-late-access-)" + name +
                            R"(","expires_in":3600,"refresh_token":")" + late_refresh(name) +
                            R"("})",
                        200, 1.0);
  };
  const auto wait_for_revocations = [](size_t count) {
    // Polls up to 30 seconds while pumping events, since the revocation is started from the event
    // loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (services_->RevokedTokens().size() < count &&
           std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const auto signed_out = [this] {
    EXPECT_FALSE(controller_->IsAuthorized());
    EXPECT_TRUE(controller_->GetAccessToken().empty());
    EXPECT_TRUE(controller_->GetRefreshToken().empty());
  };

  // A login whose answer arrives after the logout: no signal, no tokens.
  {
    SCOPED_TRACE("login through the signals");
    // The queued answer arrives after the logout below.
    services_->AddTokenAnswers({late_answer("login")});
    QSignalSpy error(controller_.get(), &Controller::ErrorOccurred);
    QSignalSpy tokens(controller_.get(), &Controller::TokensReceived);
    QSignalSpy second(controller_.get(), &Controller::WaitSecondFactor);
    controller_->AuthorizeVeltra("alice@example.com", "KVSECRET-pw-a");
    ASSERT_TRUE(services_->WaitForRequest("oauth"));
    controller_->Logout();
    // The logout itself revokes nothing here, since the controller was not yet signed in, so the
    // one revocation awaited is the late token's.
    wait_for_revocations(1);
    // The request's end reached the event loop before the revocation began.
    QCoreApplication::processEvents();
    EXPECT_EQ(0, tokens.count());
    EXPECT_EQ(0, error.count());
    EXPECT_EQ(0, second.count());
    signed_out();
    controller_->WaitTokenRevokers();
    EXPECT_TRUE(services_->RevokedTokens() == std::vector<std::string>{late_refresh("login")});
    // The controller takes requests again, and keeps what they bring.
    EXPECT_EQ("TokensReceived", Login("alice@example.com", "KVSECRET-pw-a").signal);
    EXPECT_TRUE(controller_->IsAuthorized());
  }

  // A refresh by GetAccessTokenBlocked on another thread.
  {
    SCOPED_TRACE("refresh on the calling thread");
    // The refresh token from the relogin above; the logout below revokes it alongside the late
    // one.
    const std::string refresh = controller_->GetRefreshToken();
    controller_->SetTokens(refresh, "");
    // Clear also empties the revoked list, which is why exactly two tokens are expected below.
    services_->Clear();
    services_->AddTokenAnswers({late_answer("refresh")});
    Controller::ResultInfo info;
    // Starts as SUCCEEDED so STOPPED can only come from the thread's call.
    Controller::Result result = Controller::SUCCEEDED;
    std::thread refreshing([&] { result = controller_->GetAccessTokenBlocked(&info); });
    // The result is kept rather than asserted at once: an ASSERT before join would leave the
    // thread joinable, and destroying a joinable std::thread calls std::terminate.
    const bool asked = services_->WaitForRequest("oauth");
    controller_->Logout();
    refreshing.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(Controller::STOPPED, result);
    EXPECT_TRUE(info.access_token.empty());
    EXPECT_TRUE(info.refresh_token.empty());
    signed_out();
    controller_->WaitTokenRevokers();
    auto revoked = services_->RevokedTokens();
    // Both lists are sorted because the two revocations may finish in either order.
    std::sort(revoked.begin(), revoked.end());
    std::vector<std::string> expected = {refresh, late_refresh("refresh")};
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(revoked == expected) << revoked.size() << " revoked";
    // Signed out, a refresh finds nothing to refresh with.
    EXPECT_EQ(Controller::FORBIDDEN, controller_->GetAccessTokenBlocked(&info));
  }
  services_->Clear();
}

TEST_F(AuthorizationControllerServersTest, ShutdownCancelsARevokerThatDoesNotEnd) {
  ASSERT_EQ("TokensReceived", Login("alice@example.com", "KVSECRET-pw-a").signal);
  // The revoke endpoint stalls, so the logout's revoker cannot end on its own.
  services_->SetRevokeAnswer(200, /*stall=*/true);
  controller_->Logout();
  // The revoke request has reached the service before the short wait starts.
  ASSERT_TRUE(services_->WaitForRequest("revoke"));
  LogWatch log;
  // A short first wait; then the revoker's request is cancelled and it ends.
  controller_->WaitTokenRevokers(200);
  EXPECT_FALSE(log.Contains("Failed wait refresh token thread."));
  // Restores a non-stalling revoke answer for whatever runs after this test.
  services_->SetRevokeAnswer(200);
}

}  // namespace
