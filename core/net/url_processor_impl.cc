// The request processor's life: opening and closing, the stop, the
// settings of one processor, and releasing what an exchange held. The verbs
// that set an exchange up are in url_processor_verbs.cc, the exchange itself
// (pumping the engine, reading, writing, finishing) in
// url_processor_exchange.cc.

#include "core/net/url_processor_impl.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/infra/logger.h"
#include "core/net/log_masking.h"
#include "core/net/url_processor_internal.h"

URLProcessorImpl::URLProcessorImpl(bool flag, std::string user_agent, std::string client_id)
    : URLProcessor(client_id), client_id_(std::move(client_id)),
      user_agent_(std::move(user_agent)), flag_(flag) {}

URLProcessorImpl::~URLProcessorImpl() { Close(); }

void URLProcessorImpl::Stop() {
  stop_.store(true);
  WakeUp();
}

void URLProcessorImpl::WakeUp() {
  // Ends the current wait at once instead of at its two-second end.
  std::lock_guard<std::mutex> lock(wake_guard_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void URLProcessorImpl::SetMulti(void* multi) {
  std::lock_guard<std::mutex> lock(wake_guard_);
  if (multi_ != nullptr && multi_ != multi) curl_multi_cleanup(multi_);
  multi_ = multi;
}

bool URLProcessorImpl::Open(std::string* response_headers) {
  UseScope use(this);
  if (!use) return false;
  if (easy_ == nullptr) easy_ = curl_easy_init();
  if (multi_ == nullptr) SetMulti(curl_multi_init());
  if (easy_ == nullptr || multi_ == nullptr) {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    SetMulti(nullptr);
    return false;
  }
  response_headers_ = response_headers;
  state_ = kOpened;
  return true;
}

void URLProcessorImpl::Close() {
  std::unique_lock<std::mutex> use(use_mutex_);
  // A Close from inside an operation of this thread (a callback) cannot wait
  // for it; a Close already running on another thread is waited for by the
  // operations it refuses, not repeated.
  if (closing_) return;
  closing_ = true;
  if (users_ > 0 && user_ != std::this_thread::get_id()) {
    KLOG(Fatal) << "URLProcessor is used from some other thread while being closed.";
    const bool was_stopped = stop_.exchange(true);
    WakeUp();
    while (users_ > 0) {
      // The operation sees the stop within one pass of the engine.
      if (!use_done_.wait_for(use, std::chrono::milliseconds(200), [this] { return users_ == 0; })) {
        WakeUp();
      }
    }
    stop_.store(was_stopped);
  }
  use.unlock();
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  Cleanup();
  if (easy_) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  SetMulti(nullptr);
  cookies_enabled_ = false;
  state_ = kClosed;
  use.lock();
  closing_ = false;
}

void URLProcessorImpl::SetVerboseLogs(bool verbose) {
  std::lock_guard<std::mutex> lock(mutex_);
  verbose_ = verbose;
}

void URLProcessorImpl::SetAuthInfo(std::shared_ptr<AuthInfoProvider> auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  auth_ = std::move(auth);
}

const AuthInfoProvider* URLProcessorImpl::GetAuthInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auth_.get();
}

void URLProcessorImpl::SetTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeout_seconds_ = seconds;
}

int URLProcessorImpl::GetTimeout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_seconds_;
}

void URLProcessorImpl::SetUserAgent(const std::string& user_agent) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_agent_ = user_agent;
}

std::string URLProcessorImpl::GetUserAgent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_agent_;
}

void URLProcessorImpl::SetProgress(std::function<void(int)> progress) {
  auto shared = progress ? std::make_shared<const std::function<void(int)>>(std::move(progress))
                         : nullptr;
  std::lock_guard<std::mutex> lock(callback_mutex_);
  progress_ = std::move(shared);
}

// From any thread: the engine's thread may be calling the callback right
// now; it holds a reference of its own until that call returns.
void URLProcessorImpl::ResetCallbacks() { SetProgress(nullptr); }

std::string URLProcessorImpl::FilterOutTokensFromURL(const std::string& url) const {
  if (hide_tokens_) {
    const size_t question = url.find('?');
    if (question != std::string::npos && log_masking::HoldsToken(std::string_view(url).substr(question))) {
      return log_masking::StripUserinfo(url.substr(0, question + 1)) + "<hidden get parameters>";
    }
  }
  return log_masking::MaskUrls(url);
}

void URLProcessorImpl::ReleaseRequestResources() {
  if (headers_list_ != nullptr) {
    KLOG(Fatal) << "Non null custom_header_, possibly missing Finish() call.";
  }
  // The handle may still be in the multi handle when a verb was started
  // twice without Finish: take it out before it is reset.
  RemoveHandle();
  Cleanup();
}

void URLProcessorImpl::RemoveHandle() {
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
}

void URLProcessorImpl::DiscardBuffered() {
  overflow_.clear();
  overflow_offset_ = 0;
}

void URLProcessorImpl::Cleanup() {
  if (headers_list_) curl_slist_free_all(headers_list_);
  if (plain_headers_list_) curl_slist_free_all(plain_headers_list_);
  if (resolve_list_) curl_slist_free_all(resolve_list_);
  if (recipients_) curl_slist_free_all(recipients_);
  headers_list_ = plain_headers_list_ = resolve_list_ = recipients_ = nullptr;
  if (form_) curl_mime_free(static_cast<curl_mime*>(form_));
  form_ = nullptr;
  if (upload_file_) std::fclose(upload_file_);
  upload_file_ = nullptr;
  SetProgress(nullptr);
  reply_ = nullptr;
  write_source_ = nullptr;
  write_remaining_ = 0;
}
