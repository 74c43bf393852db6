#ifndef KORVO_CORE_NET_URL_PROCESSOR_INTERNAL_H_
#define KORVO_CORE_NET_URL_PROCESSOR_INTERNAL_H_

// What the files of the request engine (url_processor_impl.cc, its verbs
// and its exchange) share: the engine's callbacks into a processor and the
// scope every operation holds. For core/net only.

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "core/infra/logger.h"
#include "core/net/url_processor_impl.h"

// The engine's callbacks, each handing the call to the processor it was
// registered with.
struct CurlCallbacks {
  static size_t Receive(char* data, size_t size, size_t count, void* self) {
    return static_cast<URLProcessorImpl*>(self)->Receive(data, size * count);
  }
  static size_t ReceiveHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<URLProcessorImpl*>(self)->ReceiveHeader(data, size * count);
  }
  static size_t Send(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<URLProcessorImpl*>(self)->Send(buffer, size * count);
  }
  static int XferInfo(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow) {
    if (self == nullptr) {
      KLOG(Fatal) << "Invalid this pointer.";
      return 0;
    }
    return static_cast<URLProcessorImpl*>(self)->XferInfo(dltotal, dlnow, ultotal, ulnow);
  }
  static CURLcode SslContext(CURL*, void* ssl_context, void* self) {
    return static_cast<URLProcessorImpl*>(self)->SslContext(ssl_context) ? CURLE_OK
                                                                         : CURLE_SSL_CERTPROBLEM;
  }
};

// Held by every operation that drives the transfer, so that Close (and the
// destructor) on another thread can stop the transfer and wait for the
// operation to return before anything is freed. Refused while a Close runs.
class URLProcessorImpl::UseScope {
 public:
  explicit UseScope(URLProcessorImpl* processor) : processor_(processor) {
    std::lock_guard<std::mutex> lock(processor_->use_mutex_);
    entered_ = !processor_->closing_;
    if (entered_) {
      ++processor_->users_;
      processor_->user_ = std::this_thread::get_id();
    }
  }
  ~UseScope() {
    if (!entered_) return;
    std::lock_guard<std::mutex> lock(processor_->use_mutex_);
    if (--processor_->users_ == 0) processor_->use_done_.notify_all();
  }
  UseScope(const UseScope&) = delete;
  UseScope& operator=(const UseScope&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  URLProcessorImpl* processor_;
  bool entered_ = false;
};

#endif  // KORVO_CORE_NET_URL_PROCESSOR_INTERNAL_H_
