#ifndef KORVO_CORE_AUTH_AUTHORIZATION_CONTROLLER_H_
#define KORVO_CORE_AUTH_AUTHORIZATION_CONTROLLER_H_

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/auth/refresh_token_revoker.h"
#include "core/export.h"

class URLProcessor;
class URLProcessorFactory;
class VTDispatcherClient;

namespace utils {
class Settings;
}

// Signs a user in to the maker's cloud and keeps that account's OAuth
// tokens: password grants, second-factor codes and refresh grants go to the
// token service the dispatcher names; the outcome reaches the user interface
// through the signals, with texts for the user. Lives on the user-interface
// thread; token requests run on pool threads, one at a time. The refresh
// token and the second-step token are persisted only protected; the access
// token never is. Logout revokes the old refresh token in the background.
//
// Lock order, pair by pair:
//   refresh_mutex_ before request_mutex_: GetAccessTokenBlocked holds
//     refresh_mutex_ while RunBlocked runs the request, and
//     GetTokensThreadFunc takes request_mutex_; never the reverse.
//   refresh_mutex_ before tokens_mutex_: GetAccessTokenBlocked holds
//     refresh_mutex_ while it reads the tokens, and while the request and
//     Finish take tokens_mutex_ to file and keep what it brought; never the
//     reverse.
//   request_mutex_ before tokens_mutex_: GetTokensThreadFunc holds
//     request_mutex_ while RequestTokens copies the clients and while it files
//     the result; never the reverse.
// Neither refresh_mutex_ nor request_mutex_ is taken under tokens_mutex_,
// which is held only to read or write the members below and, in Open and
// StartRevokerLocked, to make the clients: under it come the dispatcher's
// lock (VTDispatcherClient::Create), the request factory's and a new
// processor's locks (CreateUrlProcessor, Open) and a revoker's thread start.
// Stop takes request_mutex_ on its own, holding nothing, to wait for a
// blocking request to end.
// request_mutex_ (and refresh_mutex_ on the refresh path) is held across the
// whole token request, so every lock the dispatcher client and the request
// processor take comes after it. That includes one wait: the dispatcher's
// Enter (VTDispatcherClientImpl) waits on its condition variable, with
// request_mutex_ held, for another thread's lookup to end. The thread it
// waits for takes none of this controller's locks.
class KORVO_EXPORT AuthorizationController : public QObject {
  Q_OBJECT

 public:
  // Reaches logs by name: never renumber.
  enum Result : int32_t {
    SUCCEEDED = 0,
    STOPPED = 1,
    OTHER_FAILED = 2,
    NETWORK_FAILED = 3,
    FATAL = 4,
    FORBIDDEN = 5,
    SECOND_FACTOR = 6,
    SECOND_FACTOR_WITH_TOTP = 7,
    SECOND_FACTOR_WITH_TOTP_NO_PHONE = 8,
    RATE_LIMIT = 9,
    FIRST_FACTOR = 10,
    INVALID_AUTH_INFO = 11,
    INVALID_AUTH_CODE = 12,
    SSL_FAILED = 13,
    TOKEN_NOT_FOUND = 14,
  };

  // The outcome of one token request.
  struct ResultInfo {
    std::string access_token;
    uint32_t expires_in = 0;  // seconds
    std::string error;
    std::string captcha_url;
    std::string refresh_token;
    std::string tsa_token;
    int64_t timeout = 0;  // seconds to wait after a rate limit
    Result result = SUCCEEDED;
  };

  static constexpr int kNoRequest = 0;
  static constexpr int kServerErrorMax = 599;
  static constexpr int kServerErrorMin = 500;
  // An access token that ends within this many seconds is refreshed before
  // it is handed out.
  static constexpr int kAccessTokenMarginSeconds = 50;

  explicit AuthorizationController(QObject* parent = nullptr);
  // Stops a request in flight and waits for revokers still running.
  ~AuthorizationController() override;

  // Takes the factory, makes the dispatcher client and opens the HTTP client
  // of the token requests; false (logged) when either fails.
  bool Open(std::shared_ptr<URLProcessorFactory> factory, const std::string& email);
  // Stops a request in flight and releases both clients.
  void Close();

  // Asynchronous: each ends in one of the signals.
  void AuthorizeVeltra(const std::string& login, const std::string& password);
  void AuthorizeVeltraByAuthCode(const std::string& auth_code, const std::string& captcha,
                                 const std::string& captcha_id);
  void ResentSMS();

  // The password login on the calling thread. The tokens it obtains are kept.
  Result GetTokensBlocked(const std::string& login, const std::string& password,
                          ResultInfo* info);
  // An access token, refreshed on the calling thread when none is held or it
  // is about to end; FORBIDDEN without a refresh token.
  Result GetAccessTokenBlocked(ResultInfo* info);

  std::string GetAccessToken();
  std::string GetRefreshToken();
  std::string GetTsaToken();
  int64_t GetAccessTokenExpireTime();
  // Whether a refresh token is held.
  bool IsAuthorized();
  void SetEmail(const std::string& email);
  // Leaves the access token's expiry time as it was.
  void SetTokens(const std::string& refresh_token, const std::string& access_token);

  // The refresh and second-step tokens, protected under |key|() (Token).
  void LoadTokens(std::shared_ptr<utils::Settings> settings, std::function<std::string()> key);
  // False when either token could not be protected: then nothing is written
  // and the settings keep what they held.
  bool SaveTokens(std::shared_ptr<utils::Settings> settings, std::function<std::string()> key);

  // Waits for each revoker still running, at most |wait_ms|, then cancels
  // its request and waits a little more; one that still runs is left to end
  // on its own (logged), never killed.
  void WaitTokenRevokers(unsigned long wait_ms = RefreshTokenThreadRevoker::kWaitForFinish);

  // Reads a token service answer into |info| and gives its result (also set
  // in |info|). Logs what it finds, with token values masked, and sends the
  // error metrics. Pure otherwise; any bytes are safe.
  static Result ParseTokenAnswer(const std::string& body, ResultInfo* info);
  // The user's text for a rate limit of |seconds|.
  static QString RateLimitText(int64_t seconds);

 signals:
  void CaptchaURLReceived(std::string captcha_url);
  void ErrorOccurred(QString error_text);
  void FirstFactor();
  void SSLErrorOccurred();
  void TokensReceived(std::string email);
  void WaitSecondFactor(std::string captcha_url, bool using_totp, bool enable_sms);
  void AccessTokenUpdated(std::string access_token);

 public slots:
  // Forgets the account's tokens and revokes the refresh token in the
  // background.
  void Logout();
  // Interrupts the request in flight and waits for its end; the controller
  // takes requests again afterwards. Re-entry is ignored.
  void Stop();

 private slots:
  void OnRequestFinished();

 private:
  using Parameters = std::vector<std::pair<std::string, std::string>>;

  // The outcome of a request that ended, and the number of logouts before
  // it started.
  struct Ended {
    ResultInfo info;
    uint64_t logouts = 0;
  };

  void StartRequest(Parameters parameters);
  // Runs one token request that started after |logouts| logouts; holds
  // request_mutex_ throughout, and takes tokens_mutex_ under it.
  int GetTokensThreadFunc(int id, uint64_t logouts, const Parameters& parameters);
  // GetTokensThreadFunc on the calling thread, then Finish.
  Result RunBlocked(const Parameters& parameters, uint64_t logouts, ResultInfo* info);
  Result RequestTokens(const Parameters& parameters, ResultInfo* info);
  Result FinishHttpRequest(URLProcessor* client);
  // Takes the result of request |id| and keeps its tokens. A request that
  // started before the last logout keeps nothing: its result is STOPPED,
  // |*dropped| is set, and a refresh token it brought is revoked.
  Result Finish(int id, ResultInfo* info, bool* dropped = nullptr);
  // Revokes |refresh_token| in the background. The caller holds
  // tokens_mutex_.
  void StartRevokerLocked(const std::string& refresh_token);

  std::string email_;                     // Guarded by tokens_mutex_.
  std::string refresh_token_;             // Guarded by tokens_mutex_.
  std::string tsa_token_;                 // Guarded by tokens_mutex_.
  std::string access_token_;              // Guarded by tokens_mutex_.
  int64_t access_token_expire_time_ = 0;  // Guarded by tokens_mutex_.
  // On the running token request; its result is taken by id (Finish). UI
  // thread only, no lock.
  QFutureWatcher<void> watcher_;
  int current_request_ = kNoRequest;  // UI thread only, no lock.
  // Guards the members marked so; taken last (see the class comment).
  std::mutex tokens_mutex_;
  // Held across each token request (GetTokensThreadFunc): one at a time.
  // Guards no member.
  std::mutex request_mutex_;
  // One refresh through GetAccessTokenBlocked at a time: a caller that waited
  // takes the token the one before it got. Guards no member; taken first.
  std::mutex refresh_mutex_;
  std::shared_ptr<VTDispatcherClient> dispatcher_;  // Guarded by tokens_mutex_.
  std::map<int, Ended> results_;                    // Guarded by tokens_mutex_.
  // How many times Logout ran. Guarded by tokens_mutex_.
  uint64_t logouts_ = 0;
  // Requests a newer one replaced before they ended: their results are
  // dropped, their tasks waited for by Stop. |abandoned_| is guarded by
  // tokens_mutex_; |replaced_| is the UI thread's only, no lock.
  std::set<int> abandoned_;
  std::vector<QFuture<void>> replaced_;
  std::shared_ptr<URLProcessor> http_client_;  // Guarded by tokens_mutex_.
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_request_{1};
  // Guarded by tokens_mutex_.
  std::vector<std::shared_ptr<RefreshTokenThreadRevoker>> revokers_;
  std::shared_ptr<URLProcessorFactory> factory_;  // Guarded by tokens_mutex_.

  bool in_stop_ = false;  // UI thread only, no lock.
};

// The value's name; "Invalid" for any other number.
KORVO_EXPORT const char* ToString(AuthorizationController::Result result);
KORVO_EXPORT std::ostream& operator<<(std::ostream& out, AuthorizationController::Result result);

#endif  // KORVO_CORE_AUTH_AUTHORIZATION_CONTROLLER_H_
