/*
 * Turns the engine's trace callbacks into log lines. Header text goes through the header masker
 * and the engine's notes through the URL masker, while body and TLS data are logged by size only.
 * Outgoing headers may also have a token-bearing request query hidden whole.
 */
#include "core/net/engine_trace.h"

#include <string_view>

#include "core/infra/logger.h"
#include "core/net/log_masking.h"

namespace net_internal {

std::string HideRequestLineTokens(std::string text) {
  // Only the first line, the request line, is searched, so a '?' past its end is left alone; with
  // no newline the whole text counts as that line.
  const size_t line_end = text.find('\n');
  const size_t question = text.find('?');
  if (question == std::string::npos || question > line_end) return text;
  const size_t version = text.rfind(" HTTP/", line_end);
  if (version == std::string::npos || version < question) return text;
  // Example: in "GET /a?access_token=x HTTP/1.1" the span "?access_token=x" holds "token", so the
  // text becomes "GET /a?<hidden get parameters> HTTP/1.1"; the '?' and the version stay.
  if (!log_masking::HoldsToken(std::string_view(text).substr(question, version - question))) return text;
  text.replace(question + 1, version - question - 1, "<hidden get parameters>");
  return text;
}

int EngineTrace(CURL*, curl_infotype type, char* data, size_t size, void* hide) {
  const std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      // The engine's own notes may name a URL or a proxy with its userinfo.
      KLOG(Info) << "[CURL_VERBOSE] CURL: == Info: " << log_masking::MaskUrls(text);
      break;
    case CURLINFO_HEADER_IN:
      KLOG(Info) << "[CURL_VERBOSE] <= Recv header\nCURL: " << log_masking::MaskSecretHeaders(text);
      break;
    case CURLINFO_HEADER_OUT:
      KLOG(Info) << "[CURL_VERBOSE] => Send header\nCURL: "
                 << (*static_cast<bool*>(hide)
                         ? HideRequestLineTokens(log_masking::MaskSecretHeaders(text))
                         : log_masking::MaskSecretHeaders(text));
      break;
    case CURLINFO_DATA_IN:
      KLOG(Info) << "[CURL_VERBOSE] <= Recv data  " << size << "bytes";
      break;
    case CURLINFO_DATA_OUT:
      KLOG(Info) << "[CURL_VERBOSE] => Send data  " << size << "bytes";
      break;
    case CURLINFO_SSL_DATA_IN:
      KLOG(Info) << "[CURL_VERBOSE] <= Recv SSL data  " << size << "bytes";
      break;
    case CURLINFO_SSL_DATA_OUT:
      KLOG(Info) << "[CURL_VERBOSE] => Send SSL data  " << size << "bytes";
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace net_internal
