/*
 * Scans a raw header block of one or more answers line by line to pick out the value of one
 * header, and derives the resource's total size from those values.
 */
#include "core/net/http_headers.h"

#include <string_view>

#include "core/infra/logger.h"
#include "core/text/encoding_utils.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string GetValueFromHTTPHeaders(const std::string& headers, const std::string& name,
                                    bool first_only) {
  std::string_view value;
  bool found = false;
  size_t pos = 0;
  while (pos < headers.size()) {
    const size_t eol = headers.find('\n', pos);
    const size_t line_end = eol == std::string::npos ? headers.size() : eol;
    const std::string_view line(headers.data() + pos, line_end - pos);
    // pos moves past the newline before any check, so each continue goes on with the next line.
    pos = eol == std::string::npos ? headers.size() : eol + 1;
    if (line.compare(0, 5, "HTTP/") == 0) {
      // The next answer begins: what the one before said is not its own.
      if (!first_only) found = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !utils::IsEqualsCaseInsensitive(std::string(line.substr(0, colon)), name)) {
      continue;
    }
    value = line.substr(colon + 1);
    found = true;
    if (first_only) break;
  }
  // The trimmed blanks include '\r', so a CRLF line gives its value without the carriage return.
  if (!found) return std::string();
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  return std::string(value);
}

std::string GetTotalPayloadSizeFromHTTPHeaders(const std::string& headers) {
  const std::string range = GetValueFromHTTPHeaders(headers, "Content-Range", false);
  if (range.empty()) return GetValueFromHTTPHeaders(headers, "Content-Length", false);
  // Example: "bytes 0-99/1234" gives "1234", taken after the last '/'.
  const size_t slash = range.rfind('/');
  if (slash == std::string::npos) {
    KLOG(Fatal) << "Failed to parse content range: " << range;
    return std::string();
  }
  const std::string total = range.substr(slash + 1);
  // The total must be 1 to 20 decimal digits; "*" or "12a" is logged and gives "".
  const bool decimal = !total.empty() && total.size() <= 20 &&
                       total.find_first_not_of("0123456789") == std::string::npos;
  if (!decimal) {
    KLOG(Fatal) << "Failed to parse content range total bytes str: " << total;
    return std::string();
  }
  return total;
}
