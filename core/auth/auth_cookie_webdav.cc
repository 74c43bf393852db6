/*
 * Keeps a WebDAV login as a ready-made HTTP Basic header line and chooses which server URL
 * requests go to. The first constructor builds the header from a password. The second restores
 * login, header and server from a persisted map, decrypting the header with a caller's key, and
 * Serialize writes those three entries back. UpdateServerURL probes the main server and then the
 * fallback with a PROPFIND through a caller's processor, and stores its choice in server_. The
 * mutable fields are read and written under mutex_, and only the first constructor sets the main
 * and fallback URLs.
 */
#include "core/auth/auth_cookie_webdav.h"

#include <QByteArray>
#include "core/auth/cookie_lock.h"
#include <QString>
#include <QVariantMap>

#include "core/auth/auth_cookie_processor.h"
#include "core/auth/persisted.h"
#include "core/auth/token.h"
#include "core/infra/logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/url_processor.h"

namespace {

constexpr char kLoginKey[] = "login";
constexpr char kHeaderKey[] = "pwd";
constexpr char kServerKey[] = "srv";
// Size passed to ReadAllTo when draining the probe's reply, whose body is then ignored.
constexpr unsigned int kProbeBuffer = 4096;

// A PROPFIND of |url| itself ("Depth: 0"): 200 or 207 means the server
// answers there and takes the login.
bool Probe(URLProcessor* processor, const std::string& url) {
  // An empty URL, such as an unset fallback, counts as a failed probe and sends no request.
  if (url.empty()) return false;
  processor->Propfind(DispatcherUrl::FromString(url), {"Depth: 0"}, std::string());
  std::string reply;
  // The body is drained and dropped; only the status from Finish decides.
  processor->ReadAllTo(&reply, kProbeBuffer);
  const URLProcessor::Result result = processor->Finish();
  return result == URLProcessor::SUCCEEDED || result == URLProcessor::MULTI_STATUS;
}

}  // namespace

AuthCookieWebDAVBase::AuthCookieWebDAVBase(CloudServiceId service_id, const std::string& server,
                                           const std::string& login,
                                           const std::string& password,
                                           const std::string& additional_server)
    : AuthCookie(service_id),
      login_(login),
      server_(server),
      main_server_(server),
      additional_server_(additional_server) {
  // This runs after login_ is initialised, because the header encodes login_ together with the
  // password; the password itself is stored in no field.
  CreateAuthHeader(password);
}

AuthCookieWebDAVBase::AuthCookieWebDAVBase(CloudServiceId service_id, const QVariant& stored,
                                           const std::string& key)
    : AuthCookie(service_id) {
  using auth_persisted::Entry;
  server_ = auth_persisted::TextOf(Entry(stored, kServerKey));
  login_ = auth_persisted::TextOf(Entry(stored, kLoginKey));
  // An empty result here, whatever its cause, is caught by the check below.
  auth_header_ = Token::Decrypt(auth_persisted::BytesOf(Entry(stored, kHeaderKey)), key);
  // Both are cleared together, so a half-loaded credential is neither authorized (HasAccess) nor
  // matched by IsSameAccount through a leftover login; server_ keeps what was loaded.
  if (login_.empty() || auth_header_.empty()) {
    login_.clear();
    auth_header_.clear();
    KLOG(Fail) << "Failed to load cookie from config.";
  }
}

void AuthCookieWebDAVBase::CreateAuthHeader(const std::string& password) {
  // Base64 of the pair's UTF-8 form, whatever the letters (bytes that are
  // not UTF-8 become U+FFFD, as any peer decoding the text would see them).
  const std::string pair = login_ + ":" + password;
  // Example: login "bob" and password "pw" give the pair "bob:pw", encoded as "Ym9iOnB3", so the
  // header is "Authorization: Basic Ym9iOnB3".
  const QByteArray encoded =
      QString::fromUtf8(pair.data(), static_cast<int>(pair.size())).toUtf8().toBase64();
  // The lock is taken only for the write; the encoding needs no shared state besides login_.
  CookieLock lock(&mutex_);
  auth_header_ = "Authorization: Basic " + encoded.toStdString();
}

std::string AuthCookieWebDAVBase::HttpHeader() const {
  CookieLock lock(&mutex_);
  return auth_header_;
}

std::shared_ptr<AuthCookieProcessor> AuthCookieWebDAVBase::GetProcessor(
    std::shared_ptr<URLProcessorFactory> factory) {
  // Basic credentials have nothing to refresh or revoke, so a dummy processor holding only the
  // factory is returned.
  return std::make_shared<AuthCookieProcessorDummy>(nullptr, std::move(factory));
}

void AuthCookieWebDAVBase::Expire() {
  CookieLock lock(&mutex_);
  // With the header cleared, HasAccess and IsAuthorized are false; server_ and both configured
  // URLs are kept.
  login_.clear();
  auth_header_.clear();
}

bool AuthCookieWebDAVBase::HasAccess() const {
  CookieLock lock(&mutex_);
  return !auth_header_.empty();
}

std::string AuthCookieWebDAVBase::ServerOf(const QVariant& stored) {
  return auth_persisted::TextOf(auth_persisted::Entry(stored, kServerKey));
}

QVariant AuthCookieWebDAVBase::Serialize(const std::string& key) {
  CookieLock lock(&mutex_);
  QVariantMap map;
  map.insert(kLoginKey, QString::fromStdString(login_));
  // When protection fails, a null QVariant is returned instead of a map lacking the header or
  // holding it unprotected.
  if (!auth_persisted::InsertProtected(&map, kHeaderKey, auth_header_, key)) return QVariant();
  map.insert(kServerKey, QString::fromStdString(server_));
  return map;
}

bool AuthCookieWebDAVBase::IsSameAccount(const AuthCookie& other) const {
  const auto* same = dynamic_cast<const AuthCookieWebDAVBase*>(&other);
  // Accounts match on login alone; server and header are not compared.
  return same != nullptr && same->login_ == login_;
}

bool AuthCookieWebDAVBase::UpdateServerURL(std::shared_ptr<URLProcessor> processor) {
  if (!processor) return false;
  // Uses this object's URLs when the processor carries no credential of this type.
  const auto* credential = dynamic_cast<const AuthCookieWebDAVBase*>(processor->GetAuthInfo());
  if (credential == nullptr) credential = this;
  std::string main = credential->GetMainServer();
  const std::string additional = credential->GetAdditionalServer();
  // A credential loaded from the settings knows only the server it used
  // last: that one is its main server, rather than none.
  if (main.empty()) main = credential->GetServer();
  std::string chosen = main;
  bool answered = Probe(processor.get(), main);
  if (!answered && Probe(processor.get(), additional)) {
    chosen = additional;
    answered = true;
  }
  // The lock is taken after the blocking probes, so GetServer returns the old URL until this
  // write.
  CookieLock lock(&mutex_);
  server_ = chosen;
  return answered;
}

std::string AuthCookieWebDAVBase::GetLogin() const {
  CookieLock lock(&mutex_);
  return login_;
}

std::string AuthCookieWebDAVBase::GetServer() const {
  CookieLock lock(&mutex_);
  return server_;
}
