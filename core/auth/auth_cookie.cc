/*
 * Implements the credential kinds, the quit-aware revocation they share and the bearer header
 * helper. Every accessor of a credential takes that object's own mutex through CookieLock, so a
 * caller never holds it across two calls. The constructors that take a stored QVariant reverse
 * Serialize: they unpack it with auth_persisted and run the protected parts through Token::Decrypt
 * under the same key. AsyncRevokeAccess asks the concrete kind for a processor through
 * GetProcessor and runs its Revoke on a pool thread. When an application exists, it ties that
 * thread to the application's aboutToQuit.
 */
#include "core/auth/auth_cookie.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFutureWatcher>
#include <QVariantMap>
#include <atomic>

#include "core/auth/auth_cookie_processor.h"
#include "core/auth/cookie_lock.h"
#include "core/auth/persisted.h"
#include "core/auth/token.h"
#include "core/infra/logger.h"
#include "core/infra/thread.h"

namespace {

// The map key for the refresh token; Serialize and the restoring constructor must agree on it.
constexpr char kRefreshKey[] = "t_refresh";

}  // namespace

AuthCookie::~AuthCookie() = default;

void AuthCookie::AsyncRevokeAccess(std::shared_ptr<URLProcessorFactory> factory) {
  // IsAuthorized is virtual: for the one-token kind it means an access token is held, and for the
  // refresh kind it means a refresh token is held.
  if (!IsAuthorized()) {
    KLOG(Special) << "Not authorized, nothing to revoke.";
    return;
  }
  std::shared_ptr<AuthCookieProcessor> processor = GetProcessor(std::move(factory));
  if (processor == nullptr) {
    KLOG(Fatal) << "Failed to create processor.";
    return;
  }
  // The task keeps the processor alive until it has run. A quit before the
  // task starts leaves it nothing to do: a stop cannot reach a request that
  // has not begun.
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  // Captures both shared pointers by value, so the processor and the flag outlive this call and
  // the credential that made them.
  auto task = [processor, quitting] {
    // Set only by the quit hook below, before it stops the processor.
    if (quitting->load()) return;
    const AuthCookieProcessor::Result result = processor->Revoke();
    if (result != AuthCookieProcessor::kSucceeded) {
      KLOG(Fail) << "Failed to revoke token for abandoned account: "
                 << static_cast<int32_t>(result);
    }
  };
  // The task may already be running here, so the hook below can race with it; that is why the hook
  // sets the flag before it calls Stop.
  QFuture<void> future = utils::RunOnPool(std::move(task), "Revoker");
  // Without an application there is no quit to wait at and no event loop to
  // delete a watcher: the task just runs.
  QCoreApplication* app = QCoreApplication::instance();
  // The future is dropped unwatched here, and the pool task keeps its own copies.
  if (app == nullptr) return;
  // The watcher lives on the application's thread, whose event loop deletes
  // it once the task has finished; the quit hook goes with it.
  auto* watcher = new QFutureWatcher<void>();
  // The watcher is the context of both connections, so deleting it also disconnects the quit hook.
  QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher, &QObject::deleteLater);
  // On quit, the hook sets the flag so a task that has not started returns at once. It then calls
  // Stop to interrupt a running request, and waits so the application does not exit while the
  // revocation runs.
  QObject::connect(app, &QCoreApplication::aboutToQuit, watcher,
                   [processor, quitting, future]() mutable {
    quitting->store(true);
    processor->Stop();
    future.waitForFinished();
  });
  // Events the watcher already has move with it.
  watcher->setFuture(future);
  // Moved after setFuture, so the thread that delivers finished and runs deleteLater is the
  // application's thread.
  watcher->moveToThread(app->thread());
}

// ---- AuthCookieOneToken

AuthCookieOneToken::AuthCookieOneToken(CloudServiceId service_id) : AuthCookie(service_id) {}

AuthCookieOneToken::AuthCookieOneToken(const QVariant& stored, const std::string& key,
                                       CloudServiceId service_id)
    : AuthCookie(service_id) {
  const std::string bytes = auth_persisted::BytesOf(stored);
  if (bytes.empty()) {
    KLOG(Fail) << "Empty OAuth token in config.";
    return;
  }
  // An empty result is what the next line takes as a failed decryption.
  access_token_ = Token::Decrypt(bytes, key);
  if (access_token_.empty()) KLOG(Fail) << "Failed to decrypt token.";
}

// Forgets the whole credential: with its one token gone, IsAuthorized is false as well.
void AuthCookieOneToken::Expire() { ExpireAccess(); }

void AuthCookieOneToken::ExpireAccess() {
  CookieLock lock(&mutex_);
  access_token_.clear();
}

bool AuthCookieOneToken::HasAccess() const {
  CookieLock lock(&mutex_);
  return !access_token_.empty();
}

// A single token cannot be renewed, so losing access also means losing authorization.
bool AuthCookieOneToken::IsAuthorized() const { return HasAccess(); }

QVariant AuthCookieOneToken::Serialize(const std::string& key) {
  CookieLock lock(&mutex_);
  QByteArray sealed;
  // An invalid QVariant tells the caller to store nothing, not an empty token.
  if (!auth_persisted::Protect(access_token_, key, &sealed)) return QVariant();
  return QVariant(sealed);
}

bool AuthCookieOneToken::IsSameAccount(const AuthCookie& other) const {
  const auto* same = dynamic_cast<const AuthCookieOneToken*>(&other);
  return same != nullptr && same->access_token_ == access_token_;
}

void AuthCookieOneToken::SetAccessToken(const std::string& token) {
  CookieLock lock(&mutex_);
  access_token_ = token;
}

std::string AuthCookieOneToken::GetAccessToken() const {
  CookieLock lock(&mutex_);
  return access_token_;
}

// ---- AuthCookieWithRefreshToken

AuthCookieWithRefreshToken::AuthCookieWithRefreshToken(CloudServiceId service_id)
    : AuthCookie(service_id) {}

AuthCookieWithRefreshToken::AuthCookieWithRefreshToken(const QVariant& stored,
                                                       const std::string& key,
                                                       CloudServiceId service_id)
    : AuthCookie(service_id) {
  // Only the refresh token is restored. The access token stays empty, so HasAccess is false until
  // a refresh stores one.
  refresh_token_ =
      Token::Decrypt(auth_persisted::BytesOf(auth_persisted::Entry(stored, kRefreshKey)), key);
}

// Clears both tokens under one lock, so no reader sees access without authorization.
void AuthCookieWithRefreshToken::Expire() {
  CookieLock lock(&mutex_);
  access_token_.Clear();
  refresh_token_.clear();
}

void AuthCookieWithRefreshToken::ExpireAccess() {
  CookieLock lock(&mutex_);
  access_token_.Clear();
}

bool AuthCookieWithRefreshToken::HasAccess() const {
  CookieLock lock(&mutex_);
  return !access_token_.Empty();
}

// Authorization rests on the refresh token alone: an expired or cleared access token still leaves
// the account authorized.
bool AuthCookieWithRefreshToken::IsAuthorized() const {
  CookieLock lock(&mutex_);
  return !refresh_token_.empty();
}

QVariant AuthCookieWithRefreshToken::Serialize(const std::string& key) {
  CookieLock lock(&mutex_);
  QVariantMap map;
  // The access token and its expiry are never persisted; only the protected refresh token is
  // stored.
  if (!auth_persisted::InsertProtected(&map, kRefreshKey, refresh_token_, key)) return QVariant();
  return map;
}

int64_t AuthCookieWithRefreshToken::TimeNeedsRefresh() const {
  CookieLock lock(&mutex_);
  // Gives 0 without an access token. With one, it gives its expire_time, which is itself 0 when
  // the expiry is unknown.
  return access_token_.Empty() ? 0 : access_token_.expire_time;
}

bool AuthCookieWithRefreshToken::IsSameAccount(const AuthCookie& other) const {
  const auto* same = dynamic_cast<const AuthCookieWithRefreshToken*>(&other);
  return same != nullptr && same->refresh_token_ == refresh_token_;
}

const TokenTimed& AuthCookieWithRefreshToken::GetAccessToken() const {
  CookieLock lock(&mutex_);
  return access_token_;
}

const std::string& AuthCookieWithRefreshToken::GetRefreshToken() const {
  CookieLock lock(&mutex_);
  return refresh_token_;
}

void AuthCookieWithRefreshToken::SetAccessToken(const TokenTimed& token) {
  CookieLock lock(&mutex_);
  access_token_ = token;
}

// Both fields change under one lock, so a reader never pairs the new token with the old expiry.
void AuthCookieWithRefreshToken::SetAccessToken(const std::string& token, int64_t expire_time) {
  CookieLock lock(&mutex_);
  access_token_.token = token;
  access_token_.expire_time = expire_time;
}

void AuthCookieWithRefreshToken::SetRefreshToken(const std::string& token) {
  CookieLock lock(&mutex_);
  refresh_token_ = token;
}

// ---- AuthCookieHelperOAuth

std::string AuthCookieHelperOAuth::BearerTokenHttpHeader(const std::string& token) {
  // An empty token gives no header at all, rather than a Bearer line with nothing after it.
  if (token.empty()) return std::string();
  return "Authorization: Bearer " + token;
}
