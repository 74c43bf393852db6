// The exchange of the request processor: the engine pumped on the caller's
// thread (Read, Write, ReadResponseCode), redirects followed, the engine's
// callbacks that move the bytes, and Finish, which judges how it ended.

#include "core/net/url_processor_impl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "core/infra/logger.h"
#include "core/net/curl_url.h"
#include "core/net/engine_state.h"
#include "core/net/log_masking.h"
#include "core/net/url_processor_internal.h"
#include "core/text/cloud_utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// The libcurl result codes that mean TLS failed.
const std::set<int>& TlsFailures() {
  // Finish looks a failed transfer's code up here. A hit becomes SSL_FAILED, and any other engine
  // failure becomes NETWORK_FAILED.
  static const std::set<int> kCodes = {
      CURLE_SSL_CONNECT_ERROR,        CURLE_SSL_ENGINE_NOTFOUND,
      CURLE_SSL_CERTPROBLEM,          CURLE_SSL_CIPHER,
      CURLE_PEER_FAILED_VERIFICATION, CURLE_USE_SSL_FAILED,
      CURLE_SSL_ENGINE_INITFAILED,    CURLE_SSL_CACERT_BADFILE,
      CURLE_SSL_CRL_BADFILE,          CURLE_SSL_ISSUER_ERROR,
  };
  return kCodes;
}

// Scheme, host and port of a URL, as redirects compare them.
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// A URL CurlUrl cannot parse yields an empty scheme and host with port -1. The host is lowercased,
// so "Example.COM" and "example.com" compare equal.
Origin OriginOf(const std::string& url) {
  Origin origin;
  CurlUrl parsed;
  if (!parsed.Set(url)) return origin;
  parsed.Get(CurlUrl::Part::kScheme, &origin.scheme);
  if (parsed.Get(CurlUrl::Part::kHost, &origin.host)) {
    std::transform(origin.host.begin(), origin.host.end(), origin.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  std::string port;
  if (parsed.Get(CurlUrl::Part::kPort, &port)) origin.port = std::atoi(port.c_str());
  return origin;
}

}  // namespace

// ---------------------------------------------------------------- pumping

bool URLProcessorImpl::PerformOnce(int* running) {
  // The engine lock is held only around the perform call. Any multi error leaves the processor in
  // kFailed and ends the pump.
  CURLMcode code;
  {
    std::lock_guard<std::mutex> lock(net_internal::Engine().perform_mutex);
    code = curl_multi_perform(multi_, running);
  }
  if (code != CURLM_OK) {
    KLOG(Fatal) << "curl_multi_perform returned " << static_cast<int>(code);
    state_ = kFailed;
    return false;
  }
  return true;
}

// A poll waits up to 2000 ms. From the second idle poll in a row, a sleep of (idle_waits + 1) * 10
// ms, capped at 200, is added: 20 ms, then 30 ms, reaching 200 ms on the twentieth. Any ready
// descriptor resets the count.
bool URLProcessorImpl::WaitOnce(int* idle_waits) {
  int ready = 0;
  // curl_multi_poll rather than curl_multi_wait: Stop() can cut it short.
  const CURLMcode code = curl_multi_poll(multi_, nullptr, 0, 2000, &ready);
  if (code != CURLM_OK) {
    KLOG(Fatal) << "curl_multi_wait returned " << static_cast<int>(code);
    state_ = kFailed;
    return false;
  }
  if (ready == 0) {
    if (*idle_waits > 0) {
      // The back-off, in short steps so that a stop is not kept waiting.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(std::min((*idle_waits + 1) * 10, 200));
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ++*idle_waits;
  } else {
    *idle_waits = 0;
  }
  return true;
}

namespace {

// The time-out of one Read, Write or ReadResponseCode: the clock starts on
// the second pass and is looked at from pass |timeout| / 2 on.
class PassTimer {
 public:
  explicit PassTimer(int timeout_seconds) : timeout_(timeout_seconds) {}
  // True when the time is up.
  bool Pass() {
    // Example with timeout 60: pass 2 starts the clock, passes 3 to 29 return false without
    // looking, and from pass 30 on it returns true once more than 60 s have passed. With timeout 5
    // or less, the clock is read from pass 2.
    ++passes_;
    if (passes_ == 2) start_ = Clock::now();
    if (passes_ < 2 || passes_ < timeout_ / 2) return false;
    const auto elapsed = Clock::now() - start_;
    return elapsed > std::chrono::seconds(timeout_) || elapsed < Clock::duration::zero();
  }

 private:
  int timeout_;
  int passes_ = 0;
  Clock::time_point start_;
};

}  // namespace

// Each pass checks stop, performs once, hands a finished redirect to FollowRedirect, and then asks
// |answered|, passing the running count (0 means the transfer ended). Only after that are the
// timer and the wait reached. A stop or time-out removes the handle and cleans up before
// returning.
URLProcessorImpl::PumpEnd URLProcessorImpl::Pump(
    const char* what, const char* unit, const std::function<bool(int running)>& answered) {
  PassTimer timer(GetTimeout());
  int idle_waits = 0;
  for (;;) {
    if (stop_.load()) {
      RemoveHandle();
      Cleanup();
      state_ = kStoppedState;
      return PumpEnd::kStopped;
    }
    int running = 0;
    if (!PerformOnce(&running)) return PumpEnd::kFailed;
    // A stop that came during the pass may have ended the transfer through
    // the progress callback: that end is the stop's, not an answer.
    if (stop_.load()) continue;
    // A redirect can only be re-added once nothing runs. If it is refused, the pass falls through
    // and the 3xx becomes the answer.
    if (running == 0 && redirect_pending_ && FollowRedirect()) continue;
    if (answered(running)) return PumpEnd::kAnswered;
    if (timer.Pass()) {
      KLOG(Fail) << what << " timed out (" << GetTimeout() << unit << ").";
      last_exchange_error_ = CURLE_OPERATION_TIMEDOUT;
      RemoveHandle();
      Cleanup();
      state_ = kFailed;
      return PumpEnd::kFailed;
    }
    if (!WaitOnce(&idle_waits)) return PumpEnd::kFailed;
  }
}

// Bytes left over from an earlier pass are served before any new pump, which keeps the body in
// order. kReadComplete means the transfer ended while the last bytes were being delivered, so the
// next Read reports kEnd once.
InputStream::Result URLProcessorImpl::Read(unsigned char* buffer, unsigned int size,
                                           unsigned int* read) {
  *read = 0;
  UseScope use(this);
  if (!use) return InputStream::kStopped;
  if (state_ == kStoppedState) return InputStream::kStopped;
  if (overflow_offset_ < overflow_.size()) {
    const size_t n = std::min<size_t>(size, overflow_.size() - overflow_offset_);
    std::memcpy(buffer, overflow_.data() + overflow_offset_, n);
    overflow_offset_ += n;
    if (overflow_offset_ == overflow_.size()) DiscardBuffered();
    *read = static_cast<unsigned int>(n);
    return InputStream::kData;
  }
  if (state_ == kReadComplete) {
    state_ = kFinished;
    return InputStream::kEnd;
  }
  if (state_ != kReading) return InputStream::kEnd;
  // Receive copies straight into the caller's buffer through these fields. Clearing read_room_
  // afterwards means later callbacks put bytes into overflow_ instead.
  read_target_ = buffer;
  read_room_ = size;
  read_count_ = 0;
  InputStream::Result result = InputStream::kEnd;
  const PumpEnd end = Pump("Read", "sec", [&](int running) {
    if (read_count_ > 0) {
      *read = static_cast<unsigned int>(read_count_);
      if (running == 0) state_ = kReadComplete;
      result = InputStream::kData;
      return true;
    }
    if (running == 0) {
      state_ = kFinished;
      return true;
    }
    return false;
  });
  read_target_ = nullptr;
  read_room_ = 0;
  if (end == PumpEnd::kStopped) return InputStream::kStopped;
  return end == PumpEnd::kAnswered ? result : InputStream::kEnd;
}

// The bytes are not copied. Send reads them from write_source_ during the pump, and done() clears
// the fields, so |data| need only live for the call.
OutputStream::Result URLProcessorImpl::Write(std::string_view data) {
  UseScope use(this);
  if (!use) return OutputStream::kStopped;
  if (state_ == kStoppedState) return OutputStream::kStopped;
  if (stop_.load()) {
    RemoveHandle();
    Cleanup();
    state_ = kStoppedState;
    return OutputStream::kStopped;
  }
  if (state_ == kWritten) {
    state_ = kFinished;
    return OutputStream::kOver;
  }
  if (state_ != kWriting && state_ != kWritePaused) return OutputStream::kOver;
  // The source first: resuming may ask for it at once.
  write_source_ = data.data();
  write_remaining_ = data.size();
  write_in_progress_ = true;
  source_consumed_ = false;
  auto done = [this] {
    write_in_progress_ = false;
    write_source_ = nullptr;
    write_remaining_ = 0;
  };
  // Send sets kWritePaused when it had nothing to give. The state goes back to kWriting before
  // resuming, since Send may be called from within curl_easy_pause.
  if (state_ == kWritePaused) {
    state_ = kWriting;
    if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) {
      KLOG(Fatal) << "curl_easy_pause failed.";
      state_ = kFailed;
      done();
      return OutputStream::kOver;
    }
  }
  OutputStream::Result result = OutputStream::kOver;
  // Example: a 10-byte Write returns kAccepted once Send has taken all 10 bytes while the transfer
  // runs. If the exchange ends before the bytes were consumed, the state becomes kFinished and the
  // result is kOver.
  const PumpEnd end = Pump("Write", "sec", [&](int running) {
    if (running == 0) {
      if (!source_consumed_ || data.empty()) {
        state_ = kFinished;
      } else {
        state_ = kWritten;
        result = OutputStream::kAccepted;
      }
      return true;
    }
    // An empty write ends the body: wait for the whole exchange then.
    if (source_consumed_ && !data.empty()) {
      result = OutputStream::kAccepted;
      return true;
    }
    return false;
  });
  done();
  if (end == PumpEnd::kStopped) return OutputStream::kStopped;
  return end == PumpEnd::kAnswered ? result : OutputStream::kOver;
}

// Outside an active exchange it answers from the stored code. Inside, clearing the targets sends
// body bytes to overflow_ for the next Read, and makes Send pause any upload that asks for data.
InputStream::Result URLProcessorImpl::ReadResponseCode() {
  UseScope use(this);
  if (!use) return InputStream::kStopped;
  if (state_ == kStoppedState) return InputStream::kStopped;
  if (state_ != kReading && state_ != kWriting && state_ != kWritePaused && state_ != kWritten) {
    return last_response_code_ != kUnknownResponseCode ? InputStream::kData : InputStream::kEnd;
  }
  read_target_ = nullptr;
  read_room_ = 0;
  write_in_progress_ = false;
  InputStream::Result result = InputStream::kEnd;
  const PumpEnd end = Pump("Read response code", " secs", [&](int running) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    // A redirect that will be followed is not the answer yet.
    if (redirect_pending_) code = 0;
    // Neither is an interim block ("100 Continue", "102 Processing"): the
    // engine reports its code until the final status line arrives.
    if (code >= 100 && code <= 199 && code != 101 && running != 0) code = 0;
    // 101 is never held back, so a protocol switch counts as the answer. Once nothing runs, any
    // nonzero code is final, interim ones included, and 0 means no answer arrived.
    if (running == 0) {
      if (code != 0) {
        last_response_code_ = static_cast<int>(code);
        state_ = kReadComplete;
        result = InputStream::kData;
      } else {
        state_ = kFinished;
      }
      return true;
    }
    if (code != 0) {
      last_response_code_ = static_cast<int>(code);
      result = InputStream::kData;
      return true;
    }
    return false;
  });
  if (end == PumpEnd::kStopped) return InputStream::kStopped;
  return end == PumpEnd::kAnswered ? result : InputStream::kEnd;
}

// The stored status and content type are cleared first, so they hold only what this call reads. An
// upload still in kWriting is ended with an empty Write before the status is read. The completion
// message can override the mapped status with STOPPED, SSL_FAILED or NETWORK_FAILED. An overflowed
// buffer turns anything but STOPPED into OTHER_FAILED.
URLProcessor::Result URLProcessorImpl::Finish() {
  UseScope use(this);
  if (!use) return STOPPED;
  SetProgress(nullptr);
  last_content_type_.clear();
  last_response_code_ = kUnknownResponseCode;
  if (state_ == kWriting) Write(std::string_view());
  Result result = NETWORK_FAILED;
  if (state_ == kReading || state_ == kReadComplete) DiscardBuffered();
  if (easy_ != nullptr && (state_ == kReading || state_ == kReadComplete || state_ == kWritten ||
                           state_ == kFinished)) {
    long code = 0;
    CURLcode rc = curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
      KLOG(Info) << "curl_easy_getinfo failed with result=" << static_cast<int>(rc) << " "
                 << curl_easy_strerror(rc) << ".";
    } else {
      KLOG(Info) << "response code " << code << ".";
      last_response_code_ = static_cast<int>(code);
      switch (code) {
        // Code 0 while still reading counts as SUCCEEDED. In the ended states it means no status
        // arrived.
        case 0: result = state_ == kReading ? SUCCEEDED : OTHER_FAILED; break;
        case 200: case 202: case 206: result = SUCCEEDED; break;
        case 201: result = CREATED; break;
        case 204: result = NO_CONTENT; break;
        case 250: result = MAIL_SENT; break;
        case 207: result = MULTI_STATUS; break;
        case 403: result = FORBIDDEN; break;
        case 404: result = NOT_FOUND; break;
        case 429: result = LINK_LIMIT; break;
        case 451: result = BLOB_BLOCKED; break;
        default: result = OTHER_FAILED; break;
      }
      char* type = nullptr;
      rc = curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type);
      if (rc != CURLE_OK) {
        KLOG(Info) << "curl_easy_getinfo failed with result=" << static_cast<int>(rc) << " "
                   << curl_easy_strerror(rc) << ".";
        result = NETWORK_FAILED;
      } else if (type != nullptr) {
        last_content_type_ = type;
      }
    }
  }
  switch (state_) {
    // A transfer still reading, or paused mid-upload, is cut off, and its unread bytes are
    // dropped.
    case kReading:
    case kWritePaused:
      RemoveHandle();
      DiscardBuffered();
      break;
    case kStoppedState:
      result = STOPPED;
      break;
    case kReadComplete:
    case kWritten:
    case kFinished: {
      int queued = 0;
      // Exactly one completion message is expected; none, or more still queued, is a network
      // failure. Example: a stop ends with CURLE_ABORTED_BY_CALLBACK from XferInfo or Send, and
      // this becomes STOPPED only while stop_ is set.
      CURLMsg* message = multi_ ? curl_multi_info_read(multi_, &queued) : nullptr;
      if (message == nullptr || queued > 0) {
        KLOG(Fatal) << "curl_multi_info_read returned " << static_cast<const void*>(message)
                    << ", msgs_in_queue=" << queued << ".";
        result = NETWORK_FAILED;
      } else if (message->data.result == CURLE_ABORTED_BY_CALLBACK && stop_.load()) {
        result = STOPPED;
      } else if (message->data.result != CURLE_OK) {
        const int code = message->data.result;
        last_exchange_error_ = code;
        KLOG(Info) << "curl_multi_info_read failed with result=" << code << " "
                   << curl_easy_strerror(message->data.result) << ".";
        result = TlsFailures().count(code) ? SSL_FAILED : NETWORK_FAILED;
      }
      RemoveHandle();
      break;
    }
    default:
      RemoveHandle();
      result = NETWORK_FAILED;
      break;
  }
  if (overflowed_ && result != STOPPED) result = OTHER_FAILED;
  Cleanup();
  if (state_ != kClosed) state_ = kOpened;
  return result;
}

// ---------------------------------------------------------------- engine callbacks

size_t URLProcessorImpl::Receive(const char* data, size_t size) {
  // Returning 0 here, on a stop or an overflow, makes the engine end the transfer. Bytes go to the
  // Read buffer or to the reply string. When neither applies, they go into the log percent-encoded
  // until kLoggedBodyLimit bytes in all have been logged.
  if (stop_.load()) return 0;
  // The body of a redirect that is followed is nobody's.
  if (redirect_pending_) return size;
  // Example: with 16000 bytes already kept, a 1000-byte piece adds only 384.
  if (current_status_ >= 400 && error_body_.size() < kMaxErrorBody) {
    error_body_.append(data, std::min(size, kMaxErrorBody - error_body_.size()));
  }
  if (input_length_ < 0) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      input_length_ = length;
    }
  }
  if (state_ == kReading) {
    const size_t n = std::min(size, read_room_);
    if (n > 0) {
      std::memcpy(read_target_ + read_count_, data, n);
      read_count_ += n;
      read_room_ -= n;
    }
    // What the caller's buffer cannot take waits for the next Read; the
    // engine delivers at most one piece per pass, so this stays small.
    if (n < size) overflow_.append(data + n, size - n);
  } else if (reply_ != nullptr) {
    if (reply_->size() + size > kMaxReplySize) {
      KLOG(Fail) << "Reply exceeds " << kMaxReplySize << " bytes: transfer aborted.";
      overflowed_ = true;
      return 0;
    }
    reply_->append(data, size);
  } else if (additional_logged_ < log_masking::kLoggedBodyLimit) {
    const size_t n = std::min(size, log_masking::kLoggedBodyLimit - additional_logged_);
    additional_logged_ += n;
    std::string encoded;
    utils::PercentEncode(std::string_view(data, n), &encoded, true);
    KLOG(Info) << "Additional data received: \"" << encoded << "\""
               << (n < size ? " (" + std::to_string(size) + " bytes)" : std::string()) << ".";
  }
  return size;
}

// The status comes from the three characters after the first space, and a non-digit among them
// gives 0. Each status line starts a new answer, so the previous error body is dropped and
// redirect_pending_ is set again.
size_t URLProcessorImpl::ReceiveHeader(const char* data, size_t size) {
  const std::string_view line(data, size);
  if (line.size() > 9 && line.compare(0, 5, "HTTP/") == 0) {
    // A status line: a new answer begins (after an interim one, or after a
    // redirect the pump follows).
    const size_t blank = line.find(' ');
    int code = 0;
    if (blank != std::string_view::npos) {
      for (size_t at = blank + 1; at < line.size() && at < blank + 4; ++at) {
        if (line[at] < '0' || line[at] > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (line[at] - '0');
      }
    }
    current_status_ = code;
    error_body_.clear();
    redirect_pending_ = follow_redirects_ && (code == 301 || code == 302 || code == 303 ||
                                              code == 307 || code == 308);
  }
  if (response_headers_ != nullptr) {
    // Returning 0 before the limit is passed aborts the transfer, and Finish then reports
    // OTHER_FAILED.
    if (response_headers_->size() + size > kMaxResponseHeaders) {
      KLOG(Fail) << "Response headers exceed " << kMaxResponseHeaders
                 << " bytes: transfer aborted.";
      overflowed_ = true;
      return 0;
    }
    response_headers_->append(data, size);
  }
  return size;
}

// A non-http(s) target, an https-to-http move, or the (kMaxRedirects + 1)th hop is refused, and
// the 3xx becomes the answer. Messages are drained so that Finish later sees only the final
// exchange's. On any change of scheme, host or port, plain_headers_list_ replaces the headers and
// credentials stay off for all later hops.
bool URLProcessorImpl::FollowRedirect() {
  redirect_pending_ = false;
  char* location = nullptr;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr ||
      curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
      effective == nullptr) {
    // No Location: the redirect is the answer.
    return false;
  }
  const std::string target = location;
  const Origin from = OriginOf(effective);
  const Origin to = OriginOf(target);
  if (to.scheme != "http" && to.scheme != "https") {
    KLOG(Fail) << "Redirect to \"" << log_masking::MaskUrls(target) << "\" refused: not http(s).";
    return false;
  }
  if (from.scheme == "https" && to.scheme == "http") {
    KLOG(Fail) << "Redirect from https to \"" << log_masking::MaskUrls(target)
               << "\" refused.";
    return false;
  }
  if (++redirects_ > kMaxRedirects) {
    KLOG(Fail) << "More than " << kMaxRedirects << " redirects: \""
               << log_masking::MaskUrls(target) << "\" not followed.";
    return false;
  }
  // The finished exchange's message is read before the handle goes back in.
  int queued = 0;
  while (curl_multi_info_read(multi_, &queued) != nullptr) {
  }
  RemoveHandle();
  bool ok = curl_easy_setopt(easy_, CURLOPT_URL, target.c_str()) == CURLE_OK;
  if (ok && has_credentials_ && !(from == to)) {
    // Credentials are for the origin they were made for.
    ok = curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, plain_headers_list_) == CURLE_OK;
    has_credentials_ = false;
    KLOG(Info) << "Redirected to another origin: credentials not sent.";
  }
  if (ok) ok = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  if (!ok) {
    KLOG(Fail) << "Failed to follow the redirect to \"" << log_masking::MaskUrls(target) << "\".";
    state_ = kFailed;
    return false;
  }
  KLOG(Info) << "redirect \"" << FilterOutTokensFromURL(target) << "\".";
  // The per-answer fields restart, so the next body's length is looked up again.
  last_url_ = target;
  current_status_ = 0;
  input_length_ = -1;
  return true;
}

// An empty Write makes this return 0 at once, which ends the upload body. When there is nothing to
// give, because no Write is running or its data is taken, the upload pauses until the next Write.
size_t URLProcessorImpl::Send(char* buffer, size_t size) {
  if (stop_.load()) return CURL_READFUNC_ABORT;
  if (write_in_progress_ && !source_consumed_) {
    const size_t n = std::min(size, write_remaining_);
    std::memcpy(buffer, write_source_, n);
    write_source_ += n;
    write_remaining_ -= n;
    if (write_remaining_ == 0) source_consumed_ = true;
    return n;
  }
  KLOG(Info) << (write_in_progress_
                     ? "Writing paused."
                     : "Writing paused. Send() called prematurely with no active transfer.");
  state_ = kWritePaused;
  return CURL_READFUNC_PAUSE;
}

// Progress is reported only for uploads of known size, in thousandths of both transfers together,
// and only when the value changes. Example: 250 of 1000 bytes sent with nothing to download gives
// 250. The callback is copied out under the lock and called without it.
int URLProcessorImpl::XferInfo(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow) {
  if (ultotal > 0) {
    std::shared_ptr<const std::function<void(int)>> progress;
    {
      std::lock_guard<std::mutex> lock(callback_mutex_);
      progress = progress_;
    }
    if (progress) {
      const int64_t total = dltotal + ultotal;
      const int value = static_cast<int>((dlnow + ulnow) * 1000 / total);
      if (value != last_progress_) {
        last_progress_ = value;
        (*progress)(value);
      }
    }
  }
  return stop_.load() ? 1 : 0;
}

