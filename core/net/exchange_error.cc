/*
 * Maps an engine result code to the engine-neutral ExchangeFailure kinds, and to readable text for
 * messages.
 */
#include "core/net/exchange_error.h"

#include <curl/curl.h>

#include <cctype>

namespace url_processor {

ExchangeFailure ClassifyExchangeError(int code) {
  switch (code) {
    case CURLE_OK: return ExchangeFailure::kNone;
    case CURLE_COULDNT_RESOLVE_HOST: return ExchangeFailure::kUnknownHost;
    case CURLE_COULDNT_RESOLVE_PROXY: return ExchangeFailure::kUnknownProxy;
    case CURLE_COULDNT_CONNECT: return ExchangeFailure::kRefused;
    case CURLE_OPERATION_TIMEDOUT: return ExchangeFailure::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION: return ExchangeFailure::kUntrusted;
    case CURLE_SSL_CACERT_BADFILE: return ExchangeFailure::kBadCaFile;
    case CURLE_SSL_CONNECT_ERROR: return ExchangeFailure::kHandshake;
    // These four codes all count as a lost connection.
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return ExchangeFailure::kLost;
    // Any code not listed above, including codes this switch does not know, gives kOther.
    default: return ExchangeFailure::kOther;
  }
}

std::string ExchangeErrorText(int code) {
  if (code == CURLE_OK) return std::string();
  std::string text = curl_easy_strerror(static_cast<CURLcode>(code));
  if (!text.empty()) {
    // Only the first letter is lowered, so the text reads well mid-sentence: "Couldn't connect to
    // server" becomes "couldn't connect to server (libcurl error 7)".
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text + " (libcurl error " + std::to_string(code) + ")";
}

}  // namespace url_processor
