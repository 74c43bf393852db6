#ifndef KORVO_CORE_NET_ENGINE_TRACE_H_
#define KORVO_CORE_NET_ENGINE_TRACE_H_

// The engine's trace in the log, masked: shared by the files of core/net only.

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace net_internal {

// The engine's trace callback (CURLOPT_DEBUGFUNCTION): one Info line per
// piece, with the secrets of headers and URLs masked and bodies given only
// by their size. |hide| is a bool*: with it true, a request line's query
// that holds a token is hidden as logged URLs hide it.
int EngineTrace(CURL* easy, curl_infotype type, char* data, size_t size, void* hide);

// A request line's query that holds a token replaced by
// "<hidden get parameters>"; other text as it is.
std::string HideRequestLineTokens(std::string text);

}  // namespace net_internal

#endif  // KORVO_CORE_NET_ENGINE_TRACE_H_
