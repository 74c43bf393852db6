/*
 * Gets OAuth tokens for the user and holds them. Each request looks up the token URL through a
 * dispatcher client, POSTs form parameters through one shared HTTP client and parses the answer. A
 * request runs either as a pool task from StartRequest, whose outcome reaches the user interface
 * as signals through watcher_ and OnRequestFinished, or on the caller's thread through the
 * *Blocked methods; both leave an Ended entry in results_, which Finish removes and applies to the
 * stored tokens. tokens_mutex_ guards tokens, results and revokers, request_mutex_ lets one
 * request run at a time, and logouts_ counts logouts so that results of earlier requests are
 * dropped and their refresh tokens revoked. Open must come before any request; Stop and Close end
 * them.
 */
#include "core/auth/authorization_controller.h"

#include <QByteArray>
#include <QMetaType>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <ostream>
#include <utility>

#include "core/auth/refresh_token_revoker.h"
#include "core/auth/token.h"
#include "core/infra/exception_catch_wrapper.h"
#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/infra/thread.h"
#include "core/net/dispatcher_client.h"
#include "core/net/dispatcher_url.h"
#include "core/net/url_processor.h"
#include "core/settings/settings.h"
#include "core/settings/settings_keys.h"
#include "core/text/cloud_utils.h"

// Lets std::string travel in QVariant and in queued signal arguments; the constructor registers it
// under that name as well.
Q_DECLARE_METATYPE(std::string)

namespace {

using Result = AuthorizationController::Result;

// How long WaitTokenRevokers waits for a revoker it has cancelled.
constexpr unsigned long kWaitAfterCancel = 5000;

// General failure text, shown whenever no more specific message applies.
constexpr char kLoginFailedText[] = "Не удалось войти в Veltra";

// Wall-clock seconds, the unit access_token_expire_time_ is kept in.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Statuses in the controller's server-error range are mapped to NETWORK_FAILED, not OTHER_FAILED,
// by both the dispatcher step and the POST step.
bool IsServerError(int status) {
  return status >= AuthorizationController::kServerErrorMin &&
         status <= AuthorizationController::kServerErrorMax;
}

// Revokers whose thread would not end: a QThread may not be destroyed while
// it runs, so they live as long as the process.
std::vector<std::shared_ptr<RefreshTokenThreadRevoker>>& AbandonedRevokers() {
  // Allocated and never deleted, so the vector and the threads it holds are not destroyed at
  // static destruction either.
  static auto* abandoned = new std::vector<std::shared_ptr<RefreshTokenThreadRevoker>>();
  return *abandoned;
}

}  // namespace

const char* ToString(AuthorizationController::Result result) {
  switch (result) {
    case AuthorizationController::SUCCEEDED: return "SUCCEEDED";
    case AuthorizationController::STOPPED: return "STOPPED";
    case AuthorizationController::OTHER_FAILED: return "OTHER_FAILED";
    case AuthorizationController::NETWORK_FAILED: return "NETWORK_FAILED";
    case AuthorizationController::FATAL: return "FATAL";
    case AuthorizationController::FORBIDDEN: return "FORBIDDEN";
    case AuthorizationController::SECOND_FACTOR: return "SECOND_FACTOR";
    case AuthorizationController::SECOND_FACTOR_WITH_TOTP: return "SECOND_FACTOR_WITH_TOTP";
    case AuthorizationController::SECOND_FACTOR_WITH_TOTP_NO_PHONE:
      return "SECOND_FACTOR_WITH_TOTP_NO_PHONE";
    case AuthorizationController::RATE_LIMIT: return "RATE_LIMIT";
    case AuthorizationController::FIRST_FACTOR: return "FIRST_FACTOR";
    case AuthorizationController::INVALID_AUTH_INFO: return "INVALID_AUTH_INFO";
    case AuthorizationController::INVALID_AUTH_CODE: return "INVALID_AUTH_CODE";
    case AuthorizationController::SSL_FAILED: return "SSL_FAILED";
    case AuthorizationController::TOKEN_NOT_FOUND: return "TOKEN_NOT_FOUND";
  }
  // Reached only for a value that matches no enumerator, for example one cast from an int.
  return "Invalid";
}

std::ostream& operator<<(std::ostream& out, AuthorizationController::Result result) {
  return out << ToString(result);
}

AuthorizationController::AuthorizationController(QObject* parent) : QObject(parent) {
  // Registered by name, so std::string arguments such as TokensReceived's email can be queued
  // across threads.
  qRegisterMetaType<std::string>("std::string");
  // Each StartRequest task ends here on this object's thread, but only the future currently set on
  // watcher_ triggers OnRequestFinished.
  connect(&watcher_, &QFutureWatcher<void>::finished, this,
          &AuthorizationController::OnRequestFinished);
}

AuthorizationController::~AuthorizationController() {
  // Requests are waited for first, so a revoker that an ending request starts is still among those
  // WaitTokenRevokers waits for.
  Stop();
  WaitTokenRevokers();
}

bool AuthorizationController::Open(std::shared_ptr<URLProcessorFactory> factory,
                                   const std::string& email) {
  // The lock covers the whole setup, so a request never sees factory_, dispatcher_ and
  // http_client_ half set.
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  factory_ = std::move(factory);
  dispatcher_ = VTDispatcherClient::Create();
  if (dispatcher_ == nullptr) {
    KLOG(Fatal) << "Failed to create dispatcher client.";
    return false;
  }
  // A null factory is handled like a client that failed to open.
  http_client_ = factory_ != nullptr ? factory_->CreateUrlProcessor(true) : nullptr;
  if (http_client_ == nullptr || !http_client_->Open(nullptr)) {
    KLOG(Fatal) << "Failed open auth url processor.";
    // dispatcher_ stays set, but RequestTokens needs both members and reports FATAL while the
    // client is null.
    http_client_.reset();
    return false;
  }
  email_ = email;
  return true;
}

void AuthorizationController::Close() {
  Stop();
  std::shared_ptr<URLProcessor> client;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    // The client is taken out under the lock and closed outside it; a request that reads
    // http_client_ after this gets null and ends with FATAL.
    client.swap(http_client_);
    dispatcher_.reset();
  }
  // A blocking request on another thread that still holds the client is
  // stopped and waited for by Close.
  if (client != nullptr) client->Close();
}

// ---- requests

void AuthorizationController::AuthorizeVeltra(const std::string& login,
                                              const std::string& password) {
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    // Remembered for the second-factor requests and for the TokensReceived signal.
    email_ = login;
  }
  StartRequest({{"grant_type", "password"}, {"username", login}, {"password", password}});
}

void AuthorizationController::AuthorizeVeltraByAuthCode(const std::string& auth_code,
                                                        const std::string& captcha,
                                                        const std::string& captcha_id) {
  Parameters parameters;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    // tsa_token_ comes from an earlier second-factor answer (Finish); it is read in the same lock
    // as email_.
    parameters = {{"grant_type", "password"},
                  {"username", email_},
                  {"tsa_token", tsa_token_},
                  {"auth_code", auth_code}};
  }
  // The captcha pair is added only when both of its parts are given.
  if (!captcha.empty() && !captcha_id.empty()) {
    parameters.emplace_back("captcha", captcha);
    parameters.emplace_back("captcha_id", captcha_id);
  }
  StartRequest(std::move(parameters));
}

void AuthorizationController::ResentSMS() {
  Parameters parameters;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    // Repeats the second-factor request, with resend=1 in place of a code.
    parameters = {{"grant_type", "password"},
                  {"username", email_},
                  {"tsa_token", tsa_token_},
                  {"resend", "1"}};
  }
  StartRequest(std::move(parameters));
}

void AuthorizationController::StartRequest(Parameters parameters) {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  if (current_request_ != kNoRequest) {
    // The user interface no longer waits for the request in flight: its
    // result is dropped (a refresh token it brought is revoked), and its task
    // is still waited for by Stop.
    if (auto ended = results_.find(current_request_); ended != results_.end()) {
      if (!ended->second.info.refresh_token.empty()) {
        StartRevokerLocked(ended->second.info.refresh_token);
      }
      results_.erase(ended);
    } else {
      abandoned_.insert(current_request_);
    }
    // Finished futures are pruned so replaced_ does not grow with each replacement. The old future
    // is kept because watcher_ will now watch the new one, and Stop must still wait for the old
    // one.
    replaced_.erase(std::remove_if(replaced_.begin(), replaced_.end(),
                                   [](const QFuture<void>& f) { return f.isFinished(); }),
                    replaced_.end());
    replaced_.push_back(watcher_.future());
  }
  // StartRequest and RunBlocked draw ids from the same counter, so their entries in results_ never
  // collide.
  const int id = next_request_.fetch_add(1);
  current_request_ = id;
  // The result travels through |results_|, not the future.
  watcher_.setFuture(utils::RunOnPool(
      [this, id, logouts = logouts_, parameters = std::move(parameters)] {
        GetTokensThreadFunc(id, logouts, parameters);
      },
      "GetTokensThreadFunc"));
}

AuthorizationController::Result AuthorizationController::RunBlocked(const Parameters& parameters,
                                                                    uint64_t logouts,
                                                                    ResultInfo* info) {
  // Runs on the caller's thread. If the function throws, no entry reaches results_, and Finish
  // reports FATAL.
  const int id = next_request_.fetch_add(1);
  try {
    utils::ExceptionCatchWrapper(
        [&] { return GetTokensThreadFunc(id, logouts, parameters); },
        "AuthorizationController::GetTokensThreadFunc")();
  } catch (...) {
    // Logged by the wrapper; Finish reports the missing result.
  }
  return Finish(id, info);
}

AuthorizationController::Result AuthorizationController::GetTokensBlocked(
    const std::string& login, const std::string& password, ResultInfo* info) {
  uint64_t logouts = 0;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    logouts = logouts_;
  }
  return RunBlocked({{"grant_type", "password"}, {"username", login}, {"password", password}},
                    logouts, info);
}

AuthorizationController::Result AuthorizationController::GetAccessTokenBlocked(
    ResultInfo* info) {
  // Serialises refreshes: a second caller waits, then finds the token the first caller obtained
  // instead of using the refresh token again.
  std::lock_guard<std::mutex> refreshing(refresh_mutex_);
  std::string refresh_token;
  uint64_t logouts = 0;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    // An expiry of 0 is not known: the token is taken as valid.
    const bool fresh = access_token_expire_time_ == 0 ||
                       NowSeconds() + kAccessTokenMarginSeconds < access_token_expire_time_;
    if (!access_token_.empty() && fresh) {
      info->access_token = access_token_;
      info->refresh_token = refresh_token_;
      info->result = SUCCEEDED;
      return SUCCEEDED;
    }
    // Without a refresh token nothing can be renewed, and the caller is told FORBIDDEN.
    if (refresh_token_.empty()) {
      KLOG(Fail) << "No refresh token. Considering no auth.";
      info->result = FORBIDDEN;
      return FORBIDDEN;
    }
    refresh_token = refresh_token_;
    // Read with the refresh token: a logout after this point drops what the
    // refresh brings.
    logouts = logouts_;
  }
  return RunBlocked({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}, logouts,
                    info);
}

int AuthorizationController::GetTokensThreadFunc(int id, uint64_t logouts,
                                                 const Parameters& parameters) {
  // One token request at a time on the shared client; Stop also locks this mutex to wait for a
  // blocking request.
  std::lock_guard<std::mutex> request(request_mutex_);
  ResultInfo info;
  // Checked after the lock is taken, so a request queued behind one being stopped ends as STOPPED
  // without a network call.
  info.result = stopping_ ? STOPPED : RequestTokens(parameters, &info);
  std::shared_ptr<URLProcessor> client;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    // An id in abandoned_ belongs to a request StartRequest gave up on. Its result is not stored,
    // and any refresh token it obtained is revoked, because nothing would ever keep it.
    if (abandoned_.erase(id) == 0) {
      results_[id] = Ended{info, logouts};
    } else if (!info.refresh_token.empty()) {
      StartRevokerLocked(info.refresh_token);
    }
    client = http_client_;
  }
  // Clears a stop meant for this request, so that the next one can run.
  if (client != nullptr && client->IsStopped()) client->Start();
  return info.result;
}

AuthorizationController::Result AuthorizationController::RequestTokens(
    const Parameters& parameters, ResultInfo* info) {
  std::shared_ptr<VTDispatcherClient> dispatcher;
  std::shared_ptr<URLProcessor> client;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    dispatcher = dispatcher_;
    client = http_client_;
  }
  if (dispatcher == nullptr || client == nullptr) {
    KLOG(Fatal) << "Not opened.";
    return FATAL;
  }

  DispatcherUrl url;
  Result result = FATAL;
  // Maps each dispatcher outcome to a Result; only SUCCEEDED goes on to the POST.
  switch (dispatcher->GetUrl(VTDispatcherClient::OauthToken, &url)) {
    case VTDispatcherClient::SUCCEEDED:
      result = SUCCEEDED;
      break;
    case VTDispatcherClient::STOPPED:
      KLOG(Info) << "Dispatcher stopped.";
      result = STOPPED;
      break;
    case VTDispatcherClient::FAILED: {
      const int status = dispatcher->LastResponseCode();
      KLOG(Fail) << "Dispatcher other failed, resp code: " << status;
      // A dispatcher failure with a server-error status counts as NETWORK_FAILED; any other status
      // counts as OTHER_FAILED.
      result = IsServerError(status) ? NETWORK_FAILED : OTHER_FAILED;
      break;
    }
    case VTDispatcherClient::NETWORK_FAILED:
      KLOG(Fail) << "Dispatcher network failed.";
      result = NETWORK_FAILED;
      break;
    case VTDispatcherClient::SSL_FAILED:
      KLOG(Fail) << "SSL failed.";
      result = SSL_FAILED;
      break;
    default:
      KLOG(Fatal) << "Fatal dispatcher error.";
      result = FATAL;
      break;
  }
  // The branch above logged the failure (Fail and Fatal lines are counted);
  // this says which step it ended.
  if (result != SUCCEEDED) {
    KLOG(Info) << "Dispatcher failed";
    return result;
  }

  // Names are appended as they are, and values are percent-encoded with '/' included. For example,
  // the value "a/b" becomes "a%2Fb" after "&name=".
  std::string body = "client_id=" + client->GetClientId();
  for (const auto& [name, value] : parameters) {
    body += '&';
    body += name;
    body += '=';
    body += utils::PercentEncoded(value, /*encode_slash=*/true);
  }
  // use_auth is false, so the request is not authorised through the client's credential; the login
  // data travels in the body.
  client->Post(url, body, /*use_auth=*/false, std::string(), {});
  std::string answer;
  client->ReadAllTo(&answer, 4096);
  result = FinishHttpRequest(client.get());
  if (result != SUCCEEDED) {
    dispatcher->ResetCounter(VTDispatcherClient::OauthToken);
    KLOG(Info) << "URLProcessor failed";  // FinishHttpRequest logged the failure.
    return result;
  }
  // Only a successful POST's answer is parsed; ParseTokenAnswer fills |info| and chooses the
  // result.
  return ParseTokenAnswer(answer, info);
}

AuthorizationController::Result AuthorizationController::FinishHttpRequest(URLProcessor* client) {
  switch (client->Finish()) {
    case URLProcessor::SUCCEEDED:
      return SUCCEEDED;
    case URLProcessor::STOPPED:
      KLOG(Info) << "Stopped.";
      return STOPPED;
    case URLProcessor::OTHER_FAILED:
      // A server-error status is returned as NETWORK_FAILED and logged at Info, not Fail.
      if (IsServerError(client->LastResponseCode())) {
        KLOG(Info) << "Failed.";
        return NETWORK_FAILED;
      }
      KLOG(Fail) << "Failed.";
      return OTHER_FAILED;
    case URLProcessor::NETWORK_FAILED:
      KLOG(Fail) << "Network failed.";
      return NETWORK_FAILED;
    case URLProcessor::SSL_FAILED:
      KLOG(Fail) << "SSL failed.";
      return SSL_FAILED;
    default:
      KLOG(Fatal) << "Invalid response code.";
      return FATAL;
  }
}

AuthorizationController::Result AuthorizationController::Finish(int id, ResultInfo* info,
                                                                bool* dropped) {
  // Set before any return path, so callers can read it however Finish ends.
  if (dropped != nullptr) *dropped = false;
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  auto entry = results_.find(id);
  if (entry == results_.end()) {
    // The request ended without a result (its function threw).
    KLOG(Fatal) << "No result for request " << id << ".";
    *info = ResultInfo();
    info->result = FATAL;
    return FATAL;
  }
  // The counts differ exactly when a Logout ran while the request was in flight. For example, a
  // request started at 3 and a Logout raising the count to 4 means the result is dropped.
  const bool before_logout = entry->second.logouts != logouts_;
  *info = std::move(entry->second.info);
  results_.erase(entry);
  if (before_logout) {
    // The user signed out while it ran: nothing it brought signs them back
    // in, and a refresh token it was given is revoked like the one Logout
    // revoked.
    KLOG(Info) << "Request " << id << " started before the logout; its result ("
               << ToString(info->result) << ") is dropped.";
    if (!info->refresh_token.empty()) StartRevokerLocked(info->refresh_token);
    *info = ResultInfo();
    info->result = STOPPED;
    if (dropped != nullptr) *dropped = true;
    return STOPPED;
  }
  switch (info->result) {
    case SUCCEEDED:
      // Only non-empty tokens replace the stored ones, so an answer without a refresh token keeps
      // the previous one. expires_in is relative: a current time of 1000 and expires_in of 3600
      // store 4600.
      if (!info->access_token.empty()) {
        access_token_ = info->access_token;
        access_token_expire_time_ = NowSeconds() + info->expires_in;
      }
      if (!info->refresh_token.empty()) refresh_token_ = info->refresh_token;
      break;
    case SECOND_FACTOR:
    case SECOND_FACTOR_WITH_TOTP:
    case SECOND_FACTOR_WITH_TOTP_NO_PHONE:
      // Kept for AuthorizeVeltraByAuthCode and ResentSMS, which send it back with the code.
      if (!info->tsa_token.empty()) tsa_token_ = info->tsa_token;
      break;
    default:
      break;
  }
  return info->result;
}

// ---- the user interface's side

QString AuthorizationController::RateLimitText(int64_t seconds) {
  // Each step rounds down: 90 seconds shows as 1 minute, 7199 seconds as 1 hour. More than 12
  // hours is logged as Fatal but still shown.
  QString text = tr("Превышен лимит попыток. Повторите через ");
  if (seconds < 60) return text + QString::number(seconds) + ' ' + tr("сек");
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return text + QString::number(minutes) + ' ' + tr("мин");
  const int64_t hours = minutes / 60;
  if (hours > 12) KLOG(Fatal) << "Invalid data received";
  return text + QString::number(hours) + ' ' + tr("час");
}

void AuthorizationController::OnRequestFinished() {
  ResultInfo info;
  bool dropped = false;
  // current_request_ is the id StartRequest set for the future that watcher_ just reported
  // finished.
  const Result result = Finish(current_request_, &info, &dropped);
  if (dropped) {
    // Started before a logout: the user interface waits for it no more.
    current_request_ = kNoRequest;
    return;
  }
  std::string email;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    email = email_;
  }
  switch (result) {
    case SUCCEEDED:
      // Success is reported only when both tokens arrived; an answer missing either one is shown
      // as the general failure.
      if (!info.access_token.empty() && !info.refresh_token.empty()) {
        emit TokensReceived(email);
      } else {
        emit ErrorOccurred(tr(kLoginFailedText));
      }
      break;
    case FIRST_FACTOR:
      emit FirstFactor();
      break;
    case SECOND_FACTOR:
      emit WaitSecondFactor(info.captcha_url, false, true);
      break;
    case SECOND_FACTOR_WITH_TOTP:
      emit WaitSecondFactor(info.captcha_url, true, true);
      break;
    case SECOND_FACTOR_WITH_TOTP_NO_PHONE:
      emit WaitSecondFactor(info.captcha_url, true, false);
      break;
    case RATE_LIMIT:
      emit ErrorOccurred(RateLimitText(info.timeout));
      break;
    case NETWORK_FAILED:
      emit ErrorOccurred(tr("Ошибка подключения"));
      break;
    case INVALID_AUTH_INFO:
      emit ErrorOccurred(tr("Неверный логин или пароль"));
      break;
    case INVALID_AUTH_CODE:
      emit ErrorOccurred(tr("Введен неверный код"));
      break;
    case SSL_FAILED:
      // SSL failures are also counted through TallyLogger before the dedicated signal is emitted.
      TallyLogger::instance().SendSSLFailed();
      emit SSLErrorOccurred();
      break;
    case STOPPED:
    case OTHER_FAILED:
    case FATAL:
    case TOKEN_NOT_FOUND:
      emit ErrorOccurred(tr(kLoginFailedText));
      break;
    default:
      KLOG(Fatal) << "Receive invalid result: " << ToString(result);
      emit ErrorOccurred(tr(kLoginFailedText));
      break;
  }
  // Clearing the id tells StartRequest that no request is in flight, so the next request replaces
  // nothing.
  current_request_ = kNoRequest;
}

// ---- tokens

std::string AuthorizationController::GetAccessToken() {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  return access_token_;
}

std::string AuthorizationController::GetRefreshToken() {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  return refresh_token_;
}

std::string AuthorizationController::GetTsaToken() {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  return tsa_token_;
}

int64_t AuthorizationController::GetAccessTokenExpireTime() {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  return access_token_expire_time_;
}

bool AuthorizationController::IsAuthorized() {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  // Being signed in means holding a refresh token; an access token alone does not count.
  return !refresh_token_.empty();
}

void AuthorizationController::SetEmail(const std::string& email) {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  email_ = email;
}

void AuthorizationController::SetTokens(const std::string& refresh_token,
                                        const std::string& access_token) {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  // access_token_expire_time_ is left unchanged here.
  refresh_token_ = refresh_token;
  access_token_ = access_token;
}

void AuthorizationController::LoadTokens(std::shared_ptr<utils::Settings> settings,
                                         std::function<std::string()> key) {
  if (settings == nullptr || !key) return;
  // Without a stored refresh token nothing is loaded, and the tokens in memory stay as they are.
  if (!settings->Contains(utils::kSettingsRefreshToken)) return;
  // key() is called once, and only when there is something to decrypt.
  const std::string protection_key = key();
  const std::string refresh_token = Token::Decrypt(
      settings->Value(utils::kSettingsRefreshToken).toByteArray().toStdString(), protection_key);
  const std::string tsa_token = Token::Decrypt(
      settings->Value(utils::kSettingsTsaToken).toByteArray().toStdString(), protection_key);
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  refresh_token_ = refresh_token;
  tsa_token_ = tsa_token;
}

bool AuthorizationController::SaveTokens(std::shared_ptr<utils::Settings> settings,
                                         std::function<std::string()> key) {
  if (settings == nullptr || !key) return false;
  std::string refresh_token, tsa_token;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    refresh_token = refresh_token_;
    tsa_token = tsa_token_;
  }
  // Encrypt gives "" (and logs why) when it cannot protect: neither token is
  // stored then, not in clear and not as an empty value that would read as
  // signed out.
  const std::string protection_key = key();
  const std::string refresh_stored = Token::Encrypt(refresh_token, protection_key);
  const std::string tsa_stored = Token::Encrypt(tsa_token, protection_key);
  if (refresh_stored.empty() || tsa_stored.empty()) return false;
  settings->SetValue(utils::kSettingsRefreshToken, QByteArray::fromStdString(refresh_stored));
  settings->SetValue(utils::kSettingsTsaToken, QByteArray::fromStdString(tsa_stored));
  // Written to storage at once, so the tokens survive an abrupt exit.
  settings->Sync();
  return true;
}

// ---- logout, stop, shutdown

void AuthorizationController::StartRevokerLocked(const std::string& refresh_token) {
  // Finished revokers are removed; iterating backwards keeps each erase from shifting entries not
  // yet visited.
  for (size_t i = revokers_.size(); i-- > 0;) {
    if (revokers_[i]->isFinished()) revokers_.erase(revokers_.begin() + i);
  }
  // A dispatcher client of its own: cancelling the revoker stops only that
  // client. Without one the revoker logs its failure.
  auto revoker = std::make_shared<RefreshTokenThreadRevoker>(factory_, refresh_token,
                                                             VTDispatcherClient::Create());
  revokers_.push_back(revoker);
  // Every caller holds tokens_mutex_, as the Locked suffix requires: StartRequest,
  // GetTokensThreadFunc, Finish and Logout.
  revoker->start();
}

void AuthorizationController::Logout() {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  // Requests running now started before this logout: what they bring is
  // dropped (Finish).
  ++logouts_;
  // The refresh token being discarded is revoked on the server in the background.
  if (!refresh_token_.empty()) StartRevokerLocked(refresh_token_);
  email_.clear();
  tsa_token_.clear();
  refresh_token_.clear();
  access_token_.clear();
}

void AuthorizationController::WaitTokenRevokers(unsigned long wait_ms) {
  std::vector<std::shared_ptr<RefreshTokenThreadRevoker>> revokers;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    revokers.swap(revokers_);
  }
  for (const auto& revoker : revokers) {
    // Each revoker first gets |wait_ms|, then Cancel and up to kWaitAfterCancel more; one that
    // still runs is kept alive, never destroyed while running.
    if (revoker->isFinished() || revoker->wait(wait_ms)) {
      continue;
    }
    revoker->Cancel();
    if (revoker->wait(kWaitAfterCancel)) continue;
    KLOG(Fatal) << "Failed wait refresh token thread.";
    AbandonedRevokers().push_back(revoker);
  }
}

void AuthorizationController::Stop() {
  // A Stop reached while another is running returns at once.
  if (in_stop_) return;
  in_stop_ = true;
  // Requests that get request_mutex_ during the stop end as STOPPED without a network call.
  stopping_ = true;
  std::shared_ptr<URLProcessor> client;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    client = http_client_;
  }
  // Stopping the shared client makes a blocked request return; the client stays stopped until the
  // Start below or until the ending request restarts it.
  if (client != nullptr && !client->IsStopped()) client->Stop();
  // The current future and every replaced one are waited for, so no pool task is still using this
  // object afterwards.
  if (watcher_.isRunning()) watcher_.waitForFinished();
  for (QFuture<void>& replaced : replaced_) replaced.waitForFinished();
  replaced_.clear();
  // A blocking request on another thread ends too.
  { std::lock_guard<std::mutex> wait(request_mutex_); }
  // Restarted so that requests made after Stop can use the client again.
  if (client != nullptr) client->Start();
  stopping_ = false;
  in_stop_ = false;
}
