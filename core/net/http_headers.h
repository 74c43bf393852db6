#ifndef KORVO_CORE_NET_HTTP_HEADERS_H_
#define KORVO_CORE_NET_HTTP_HEADERS_H_

#include <string>

#include "core/export.h"

// Readers of a raw response header block as the request engine collects it:
// the blocks of every answer of one exchange in order (an interim "100
// Continue" or "102 Processing", a redirect, then the final answer), each
// starting with its "HTTP/" status line.

// The trimmed value of header |name| (matched without regard to ASCII case),
// or "" when no line carries it. With |first_only| the first line that
// carries it in the whole block wins (the earliest answer's, such as a
// redirect's Location). Otherwise the value is the final answer's: a status
// line starts the search over, so a header of an interim answer or of a
// redirect never stands for the answer that follows it, and within one
// answer the last line that carries it wins. Lines without a colon (status
// lines, blank lines) name no header.
KORVO_EXPORT std::string GetValueFromHTTPHeaders(const std::string& headers,
                                                 const std::string& name,
                                                 bool first_only);

// The decimal size of the whole resource in the final answer: the total of
// Content-Range when present, else Content-Length. "" (and a Fatal line) for
// a broken range.
KORVO_EXPORT std::string GetTotalPayloadSizeFromHTTPHeaders(const std::string& headers);

#endif  // KORVO_CORE_NET_HTTP_HEADERS_H_
