#ifndef KORVO_CORE_AUTH_AUTH_COOKIE_PROCESSOR_H_
#define KORVO_CORE_AUTH_AUTH_COOKIE_PROCESSOR_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "core/export.h"
#include "core/infra/stoppable.h"

class AuthCookie;
class URLProcessor;
class URLProcessorFactory;

// Refreshes and revokes the tokens of one credential on its service. A
// credential creates its processor (AuthCookie::GetProcessor); operations on
// one processor are serialized by |operation_mutex_|, and Stop may come from
// any thread.
class KORVO_EXPORT AuthCookieProcessor : public Stoppable {
 public:
  // Reaches logs: never renumber. Every caller takes a value other than
  // kSucceeded for a failure.
  enum Result : int32_t {
    kSucceeded = 0,         // or nothing needed doing
    kServiceFailed = 1,     // for a service's own processors; the library never gives it
    kFailed = 2,            // no HTTP client, empty input, operation not supported
    kNotAuthorized = 3,     // the credential is not, or no longer, authorized
  };

  AuthCookieProcessor(std::shared_ptr<AuthCookie> cookie,
                      std::shared_ptr<URLProcessorFactory> factory);

  void Start() override {}
  void Stop() override = 0;
  ~AuthCookieProcessor() override;
  virtual Result RefreshAccess() = 0;
  virtual Result Revoke() = 0;

 protected:
  std::shared_ptr<AuthCookie> cookie_;
  // Held for the whole of each operation of a processor that serializes
  // them (AuthCookieProcessorOAuth). Guards no member: |cookie_| and
  // |factory_| are set at construction, and the credential locks itself.
  std::mutex operation_mutex_;
  std::shared_ptr<URLProcessorFactory> factory_;
};

// Prints the value's name ("Succeeded", "Failed", ...).
KORVO_EXPORT std::ostream& operator<<(std::ostream& out, AuthCookieProcessor::Result result);

// The processor of credentials whose tokens need no refresh and cannot be
// revoked (S3 keys, WebDAV logins).
class KORVO_EXPORT AuthCookieProcessorDummy : public AuthCookieProcessor {
 public:
  using AuthCookieProcessor::AuthCookieProcessor;

  void Stop() override {}
  // Logs "Not supported." (Fatal) and gives kFailed.
  Result RefreshAccess() override;
  // Logs "Revoke is not supported." (Fail) and gives kSucceeded: there is
  // nothing on the service to forget.
  Result Revoke() override;
};

// The skeleton of every OAuth processor: it opens a fresh HTTP client for
// each operation, serializes the operations and lets another thread stop
// one. A service's own processor supplies the requests (the *Internal
// operations), which get an opened client and store the tokens they obtain
// into the credential.
//
// Lock order, pair by pair:
//   operation_mutex_ before client_mutex_: RefreshAccess, Revoke and
//     ConvertTokensFromOAuthCode hold operation_mutex_ while InitHttpClient
//     and ReleaseHttpClient take client_mutex_; never the reverse: Stop takes
//     the two one after the other, never together.
// With the locks of others: operation_mutex_ comes before the credential's
// lock (CookieLock) and before every lock the operation's request takes;
// client_mutex_ comes before the request factory's and a new processor's
// locks (CreateUrlProcessor) and a processor's wake-up lock (Stop).
// ReleaseHttpClient closes the client with operation_mutex_ held: Close waits
// there only for another thread inside the client, and only the operation's
// thread ever is. Stop waits for operation_mutex_ holding no lock.
class KORVO_EXPORT AuthCookieProcessorOAuth : public AuthCookieProcessor {
 public:
  using AuthCookieProcessor::AuthCookieProcessor;
  // Logs at Fatal when another thread is still inside an operation.
  ~AuthCookieProcessorOAuth() override;

  // Interrupts the running operation's request, then returns once that
  // operation has ended. Any thread.
  void Stop() override;
  // kNotAuthorized without a request when the credential has nothing to
  // refresh with; kFailed when no client opens.
  Result RefreshAccess() override;
  // kSucceeded without a request when there is nothing to revoke.
  Result Revoke() override;
  // Exchanges an authorization code for tokens. Tokens the credential already
  // holds are replaced; kNotAuthorized expires the credential.
  Result ConvertTokensFromOAuthCode(const std::string& code);

 protected:
  // The service's refresh request. The default logs "Used default
  // implementation." (Fatal) and gives kNotAuthorized.
  virtual Result RefreshAccessInternal(std::shared_ptr<URLProcessor> client);
  virtual Result RevokeInternal(std::shared_ptr<URLProcessor> client) = 0;
  virtual Result ConvertTokensInternal(std::shared_ptr<URLProcessor> client,
                                       const std::string& code) = 0;

 private:
  // The operation's opened client; null (logged) when none opens.
  std::shared_ptr<URLProcessor> InitHttpClient();
  void ReleaseHttpClient();

  std::mutex client_mutex_;
  std::shared_ptr<URLProcessor> http_client_;  // Guarded by client_mutex_.
  // Set by Stop until the operation it interrupts has ended, so that a
  // client opened in the meantime starts stopped.
  bool stopping_ = false;  // Guarded by client_mutex_.
};

#endif  // KORVO_CORE_AUTH_AUTH_COOKIE_PROCESSOR_H_
