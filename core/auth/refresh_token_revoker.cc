#include "core/auth/refresh_token_revoker.h"

#include <utility>

#include "core/infra/exception_catch_wrapper.h"
#include "core/infra/logger.h"
#include "core/infra/sanitizer_order.h"
#include "core/net/dispatcher_client.h"
#include "core/net/dispatcher_url.h"
#include "core/net/url_processor.h"

RefreshTokenThreadRevoker::RefreshTokenThreadRevoker(
    const std::shared_ptr<URLProcessorFactory>& factory, const std::string& refresh_token,
    const std::shared_ptr<VTDispatcherClient>& dispatcher)
    : factory_(factory), refresh_token_(refresh_token), dispatcher_(dispatcher) {}

RefreshTokenThreadRevoker::~RefreshTokenThreadRevoker() {
  // The owner destroys a revoker once QThread says it has finished, which
  // the thread sanitizer cannot see.
  utils::OrderedAfter(this);
}

void RefreshTokenThreadRevoker::run() {
  // Nothing may escape a thread body; what does is logged and dropped.
  try {
    utils::ExceptionCatchWrapper([this] { Revoke(); }, "RefreshTokenThreadRevoker")();
  } catch (...) {
  }
  utils::OrderedBefore(this);
}

bool RefreshTokenThreadRevoker::Revoke() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (revoking_) {
      KLOG(Fatal) << "Multithreading is not supported here.";
      return false;
    }
    revoking_ = true;
  }
  DispatcherUrl url;
  if (dispatcher_ == nullptr ||
      dispatcher_->GetUrl(VTDispatcherClient::RevokeRefreshToken, &url) !=
          VTDispatcherClient::SUCCEEDED) {
    KLOG(Fail) << "Failed revoke token.";
    return false;
  }
  // Encoded, so that a token holding + & = % reaches the service as it is;
  // a token of unreserved characters goes out unchanged.
  url.AppendParam("refresh_token", refresh_token_, DispatcherUrl::kEncodeWithSlash);

  std::shared_ptr<URLProcessor> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (factory_ != nullptr) http_client_ = factory_->CreateUrlProcessor(true);
    client = http_client_;
    // A cancel that came before the client existed stops it at once.
    if (client != nullptr && cancelled_) client->Stop();
  }
  if (client == nullptr || !client->Open(nullptr)) {
    KLOG(Fatal) << "Failed open URLProcessor.";
    return false;
  }
  client->Get(url, /*use_auth=*/false, /*verify_ssl=*/true, URLProcessor::Range(),
              /*follow_redirects=*/false, {});
  client->ReadSkipAll();
  const URLProcessor::Result result = client->Finish();
  if (result != URLProcessor::SUCCEEDED) KLOG(Fail) << "Failed refresh token, result: " << result;
  client->Close();
  return true;
}

void RefreshTokenThreadRevoker::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (dispatcher_ != nullptr) dispatcher_->Stop();
  if (http_client_ != nullptr) http_client_->Stop();
}
