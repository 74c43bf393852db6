#ifndef KORVO_CORE_AUTH_REFRESH_TOKEN_REVOKER_H_
#define KORVO_CORE_AUTH_REFRESH_TOKEN_REVOKER_H_

#include <QThread>
#include <memory>
#include <mutex>
#include <string>

#include "core/export.h"

class URLProcessor;
class URLProcessorFactory;
class VTDispatcherClient;

// A thread that revokes one refresh token of the maker's cloud through the
// dispatcher's "RevokeRefreshToken" service, so that logging out does not
// wait for the network. One revocation per object.
class KORVO_EXPORT RefreshTokenThreadRevoker : public QThread {
 public:
  // How long an owner waits for the thread to finish (milliseconds).
  static constexpr unsigned long kWaitForFinish = 30000;

  RefreshTokenThreadRevoker(const std::shared_ptr<URLProcessorFactory>& factory,
                            const std::string& refresh_token,
                            const std::shared_ptr<VTDispatcherClient>& dispatcher);
  ~RefreshTokenThreadRevoker() override;

  // Sends the revocation and reads the answer; false when it could not be
  // sent (a failed answer is logged and still gives true). A second call on
  // the same object is refused.
  bool Revoke();
  // Stops the dispatcher lookup and the request, running or about to run.
  // Any thread.
  void Cancel();

 protected:
  void run() override;

 private:
  std::shared_ptr<URLProcessorFactory> factory_;
  std::string refresh_token_;
  std::shared_ptr<VTDispatcherClient> dispatcher_;
  std::shared_ptr<URLProcessor> http_client_;  // under mutex_; set once Revoke runs
  std::mutex mutex_;
  bool revoking_ = false;   // under mutex_; Revoke has been called
  bool cancelled_ = false;  // under mutex_
};

#endif  // KORVO_CORE_AUTH_REFRESH_TOKEN_REVOKER_H_
