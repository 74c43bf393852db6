#ifndef KORVO_CORE_NET_EXCHANGE_ERROR_H_
#define KORVO_CORE_NET_EXCHANGE_ERROR_H_

// What an exchange that failed below HTTP was (URLProcessor's
// LastExchangeError()), so that callers can say it in their own words
// without knowing the engine's codes.

#include <string>

#include "core/export.h"

namespace url_processor {

enum class ExchangeFailure {
  kNone,
  kUnknownHost,   // The server's name did not resolve.
  kUnknownProxy,  // The proxy's name did not resolve.
  kRefused,       // Nothing listened, or the connection was refused.
  kTimedOut,
  kUntrusted,     // The server's certificate did not verify.
  kBadCaFile,     // The CA file given could not be read.
  kHandshake,     // The TLS handshake failed otherwise.
  kLost,          // The connection broke, or the answer was cut short.
  kOther,
};

KORVO_EXPORT ExchangeFailure ClassifyExchangeError(int code);
// The engine's own words for |code|, as "couldn't connect to server
// (libcurl error 7)"; empty for 0.
KORVO_EXPORT std::string ExchangeErrorText(int code);

}  // namespace url_processor

#endif  // KORVO_CORE_NET_EXCHANGE_ERROR_H_
