/*
 * Implements result printing, the processor that does nothing, and the shared frame of the OAuth
 * processors. Each public OAuth operation holds operation_mutex_ from start to end. It opens a new
 * HTTP client through InitHttpClient, passes it to the service's *Internal request, and then
 * closes and drops it through ReleaseHttpClient. Stop may run on another thread: under
 * client_mutex_ it marks stopping_ and stops the current client. It then waits on operation_mutex_
 * for the operation to end and clears stopping_ again.
 */
#include "core/auth/auth_cookie_processor.h"

#include <ostream>
#include <utility>

#include "core/auth/auth_cookie.h"
#include "core/infra/logger.h"
#include "core/net/url_processor.h"

AuthCookieProcessor::AuthCookieProcessor(std::shared_ptr<AuthCookie> cookie,
                                         std::shared_ptr<URLProcessorFactory> factory)
    : cookie_(std::move(cookie)), factory_(std::move(factory)) {}

AuthCookieProcessor::~AuthCookieProcessor() = default;

std::ostream& operator<<(std::ostream& out, AuthCookieProcessor::Result result) {
  switch (result) {
    case AuthCookieProcessor::kSucceeded: return out << "Succeeded";
    case AuthCookieProcessor::kServiceFailed: return out << "ServiceFailed";
    case AuthCookieProcessor::kFailed: return out << "Failed";
    case AuthCookieProcessor::kNotAuthorized: return out << "NotAuthorized";
  }
  // No default label: -Wswitch names a value added without a name here.
  return out << "Unknown(" << static_cast<int32_t>(result) << ")";
}

AuthCookieProcessor::Result AuthCookieProcessorDummy::RefreshAccess() {
  KLOG(Fatal) << "Not supported.";
  return kFailed;
}

AuthCookieProcessor::Result AuthCookieProcessorDummy::Revoke() {
  KLOG(Fail) << "Revoke is not supported.";
  return kSucceeded;
}

// ---- AuthCookieProcessorOAuth

AuthCookieProcessorOAuth::~AuthCookieProcessorOAuth() {
  // try_lock succeeds only when no operation holds the mutex; it is released again at once.
  if (operation_mutex_.try_lock()) {
    operation_mutex_.unlock();
  } else {
    KLOG(Fatal) << "AuthCookieProcessorOAuth destroyed while being used from another thread.";
  }
}

std::shared_ptr<URLProcessor> AuthCookieProcessorOAuth::InitHttpClient() {
  std::shared_ptr<URLProcessor> client;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // A new client is made for each operation. Without a factory, http_client_ is still null from
    // construction or from the last ReleaseHttpClient, and the open check below fails.
    if (factory_ != nullptr) http_client_ = factory_->CreateUrlProcessor(true);
    client = http_client_;
    // A Stop that arrived before this client existed could not reach it, so the client starts
    // already stopped.
    if (client != nullptr && stopping_) client->Stop();
  }
  // Open runs outside client_mutex_, so a Stop from another thread can take the lock and interrupt
  // a slow open.
  if (client == nullptr || !client->Open(nullptr)) {
    KLOG(Fatal) << "Failed to open URLProcessor.";
    // Closes and clears the client that failed to open, so the next operation starts from null.
    ReleaseHttpClient();
    return nullptr;
  }
  return client;
}

void AuthCookieProcessorOAuth::ReleaseHttpClient() {
  std::shared_ptr<URLProcessor> client;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // After the swap, a concurrent Stop finds no client. Close then runs without client_mutex_, so
    // Stop never waits behind it.
    client.swap(http_client_);
  }
  if (client != nullptr) client->Close();
}

void AuthCookieProcessorOAuth::Stop() {
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    stopping_ = true;
    if (http_client_ != nullptr) http_client_->Stop();
  }
  // Returns once the operation in progress, if any, has ended.
  { std::lock_guard<std::mutex> wait(operation_mutex_); }
  // Cleared only after the interrupted operation has ended, so a later operation gets a client
  // that is not stopped.
  std::lock_guard<std::mutex> lock(client_mutex_);
  stopping_ = false;
}

AuthCookieProcessor::Result AuthCookieProcessorOAuth::RefreshAccess() {
  std::lock_guard<std::mutex> operation(operation_mutex_);
  // Checked under operation_mutex_, so a concurrent operation that changes the tokens has already
  // finished.
  if (cookie_ == nullptr || !cookie_->IsAuthorized()) {
    KLOG(Fail) << "Is not authorized.";
    return kNotAuthorized;
  }
  std::shared_ptr<URLProcessor> client = InitHttpClient();
  if (client == nullptr) return kFailed;
  const Result result = RefreshAccessInternal(std::move(client));
  ReleaseHttpClient();
  return result;
}

AuthCookieProcessor::Result AuthCookieProcessorOAuth::Revoke() {
  std::lock_guard<std::mutex> operation(operation_mutex_);
  if (cookie_ == nullptr || !cookie_->IsAuthorized()) {
    KLOG(Info) << "Was not authorized.";
    // A credential that is not authorized has nothing on the service to revoke, so this counts as
    // success.
    return kSucceeded;
  }
  std::shared_ptr<URLProcessor> client = InitHttpClient();
  if (client == nullptr) return kFailed;
  const Result result = RevokeInternal(std::move(client));
  ReleaseHttpClient();
  return result;
}

AuthCookieProcessor::Result AuthCookieProcessorOAuth::ConvertTokensFromOAuthCode(
    const std::string& code) {
  // Rejected before the lock is taken, so an empty code never waits behind another operation.
  if (code.empty()) {
    KLOG(Fatal) << "Empty OAuth code.";
    return kFailed;
  }
  std::lock_guard<std::mutex> operation(operation_mutex_);
  if (cookie_ == nullptr) {
    KLOG(Fatal) << "No credential to convert tokens for.";
    return kFailed;
  }
  // Only logged: the exchange still goes ahead and replaces the existing tokens.
  if (cookie_->HasAccess() || cookie_->IsAuthorized()) {
    KLOG(Fatal)
        << "Auth cookie has non-empty tokens. Converting tokens from oauth code will remove them.";
  }
  std::shared_ptr<URLProcessor> client = InitHttpClient();
  if (client == nullptr) return kFailed;
  const Result result = ConvertTokensInternal(std::move(client), code);
  // A refused code leaves the credential fully expired, with no stale access or refresh token left
  // in it.
  if (result == kNotAuthorized) cookie_->Expire();
  ReleaseHttpClient();
  return result;
}

AuthCookieProcessor::Result AuthCookieProcessorOAuth::RefreshAccessInternal(
    std::shared_ptr<URLProcessor> client) {
  KLOG(Fatal) << "Used default implementation.";
  return kNotAuthorized;
}
