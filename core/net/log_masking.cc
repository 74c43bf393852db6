/*
 * Rewrites text for the log so that secrets do not show. Userinfo is cut from URLs and bare proxy
 * words, the values of secret query parameters and JSON fields become kMasked, and secret header
 * lines keep only their names. MaskUrls runs StripUserinfo and then scans each query.
 * MaskSecretHeaders and MaskJsonSecrets both end up calling MaskUrls, the former on its first line
 * only. Name matching is ASCII case-insensitive throughout.
 */
#include "core/net/log_masking.h"

#include <algorithm>
#include <cstring>

namespace log_masking {
namespace {

// ASCII only: bytes outside A-Z, including UTF-8, stay as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IContains(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  // Tries every start position; an empty needle matches at once.
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (IEquals(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Ends a URL in running text.
bool IsUrlEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '\0';
}

// Ends the authority part of a URL.
bool IsAuthorityEnd(char c) { return IsUrlEnd(c) || c == '/' || c == '?' || c == '#'; }

// Where a bare "user:password@host" proxy starts: at the start of |text| or
// after a blank, a quote or "=" .
bool IsWordStart(std::string_view text, size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  // Any URL end, such as '<' or '>', starts a word, and so does '(' besides the blanks, quotes and
  // '=' named above.
  return IsUrlEnd(c) || c == '=' || c == '(';
}

// Masks the query that starts after text[question] up to the end of the URL;
// returns the position after it.
size_t MaskQuery(std::string_view text, size_t question, std::string* out) {
  size_t at = question + 1;
  out->push_back('?');
  while (at < text.size() && !IsUrlEnd(text[at]) && text[at] != '#') {
    size_t end = at;
    // A pair ends at '&', '#' or the URL's end; the scan of the query stops before a fragment.
    while (end < text.size() && !IsUrlEnd(text[end]) && text[end] != '&' && text[end] != '#') {
      ++end;
    }
    const std::string_view pair = text.substr(at, end - at);
    const size_t equals = pair.find('=');
    // Example: "?a=1&password=x" becomes "?a=1&password=" followed by kMasked; a pair with no '='
    // is copied as is.
    if (equals != std::string_view::npos && IsSecretParameter(pair.substr(0, equals))) {
      out->append(pair.substr(0, equals + 1));
      out->append(kMasked);
    } else {
      out->append(pair);
    }
    at = end;
    if (at < text.size() && text[at] == '&') {
      out->push_back('&');
      ++at;
    }
  }
  return at;
}

}  // namespace

std::string StripUserinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    // The start of an authority: after "://", or a bare word.
    size_t authority = std::string_view::npos;
    if (text.compare(at, 3, "://") == 0) {
      out.append("://");
      authority = at + 3;
    } else if (IsWordStart(text, at) && !IsAuthorityEnd(text[at])) {
      authority = at;
    }
    if (authority == std::string_view::npos) {
      out.push_back(text[at++]);
      continue;
    }
    size_t end = authority;
    while (end < text.size() && !IsAuthorityEnd(text[end]) &&
           // A bare word that is a URL's scheme: its authority comes next.
           !(authority == at && text.compare(end, 3, "://") == 0)) {
      ++end;
    }
    const std::string_view part = text.substr(authority, end - authority);
    // The split is at the last '@', so an '@' inside a password goes with the rest of the
    // userinfo.
    const size_t at_sign = part.rfind('@');
    // A bare word is taken for "user:password@host" only with the colon
    // before the "@": "name@example.com" in a sentence stays as it is.
    const bool bare = authority == at;
    if (at_sign != std::string_view::npos &&
        (!bare || part.substr(0, at_sign).find(':') != std::string_view::npos)) {
      out.append(part.substr(at_sign + 1));
    } else {
      out.append(part);
    }
    at = end;
  }
  return out;
}

bool IsSecretParameter(std::string_view name) {
  static const char* const kNames[] = {"e",          "iid",
                                       "password",   "secret",
                                       "x-amz-signature", "x-amz-credential",
                                       "x-amz-security-token"};
  // Names in the list must match whole: "e" masks only a parameter named exactly "e".
  for (const char* secret : kNames) {
    if (IEquals(name, secret)) return true;
  }
  // Any name that contains "token" in any case, such as "access_token", is secret too.
  return HoldsToken(name);
}

bool HoldsToken(std::string_view text) { return IContains(text, "token"); }

std::string MaskUrls(std::string_view text) {
  const std::string stripped = StripUserinfo(text);
  const std::string_view plain(stripped);
  std::string out;
  out.reserve(plain.size());
  size_t at = 0;
  while (at < plain.size()) {
    // Every '?' starts a query scan, one in plain prose as well; the scan stops at the first blank
    // or quote.
    if (plain[at] == '?') {
      at = MaskQuery(plain, at, &out);
    } else {
      out.push_back(plain[at++]);
    }
  }
  return out;
}

std::string MaskSecretHeaders(std::string_view text) {
  static const char* const kSecret[] = {"authorization:", "proxy-authorization:", "cookie:",
                                        "set-cookie:", "x-amz-security-token:"};
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    bool masked = false;
    for (const char* name : kSecret) {
      const size_t length = std::strlen(name);
      // The name must start the line, so a line such as "X-Authorization:" does not match.
      if (line.size() >= length && IEquals(line.substr(0, length), name)) {
        out.append(line.substr(0, length));
        out += " ";
        out += kMasked;
        // The trailing '\r' of a CRLF line is put back, so line ends stay as they were.
        if (line.back() == '\r') out += '\r';
        masked = true;
        break;
      }
    }
    // Only the first line, the request or status line, goes through MaskUrls; other lines not
    // named above are copied unchanged.
    if (!masked) out.append(first ? MaskUrls(line) : std::string(line));
    // A newline is written only where the input had one, so a missing final newline stays missing.
    if (end < text.size()) out += '\n';
    start = end + 1;
    first = false;
  }
  return out;
}

namespace {

// The end of the JSON string that starts at text[quote] (the position after
// its closing quote, or the text's end when it has none).
size_t StringEnd(std::string_view text, size_t quote) {
  size_t at = quote + 1;
  while (at < text.size()) {
    if (text[at] == '\\') {
      // A backslash skips the character after it, so \" does not close the string.
      at += 2;
    } else if (text[at] == '"') {
      return at + 1;
    } else {
      ++at;
    }
  }
  return text.size();
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
    ++at;
  }
  return at;
}

}  // namespace

std::string MaskJsonSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '"') {
      out.push_back(text[at++]);
      continue;
    }
    const size_t name_end = StringEnd(text, at);
    out.append(text.substr(at, name_end - at));
    // |name| drops both quotes, or only the opening one when the string runs unclosed to the
    // text's end.
    const std::string_view name =
        text.substr(at + 1, name_end > at + 1 && text[name_end - 1] == '"' ? name_end - at - 2
                                                                           : name_end - at - 1);
    at = name_end;
    size_t colon = SkipBlanks(text, at);
    // A quoted string not followed by ':' is a value and is copied alone, and the scan goes on
    // after it.
    if (colon >= text.size() || text[colon] != ':' || !IsSecretParameter(name)) continue;
    const size_t value = SkipBlanks(text, colon + 1);
    out.append(text.substr(at, value - at));
    if (value >= text.size()) break;
    size_t value_end;
    if (text[value] == '"') {
      value_end = StringEnd(text, value);
      // A string value becomes kMasked in quotes, so the JSON keeps its shape.
      out.append("\"").append(kMasked).append("\"");
    } else if (text[value] == '{' || text[value] == '[') {
      // A container is masked whole, up to its closing bracket.
      int depth = 0;
      value_end = value;
      while (value_end < text.size()) {
        const char c = text[value_end];
        if (c == '"') {
          value_end = StringEnd(text, value_end);
          continue;
        }
        ++value_end;
        if (c == '{' || c == '[') ++depth;
        // Strings inside the container are skipped whole, so their brackets do not change depth;
        // an unclosed container is masked to the text's end.
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      out.append(kMasked);
    } else {
      value_end = value;
      // A number, true, false or null runs up to ',', '}', ']' or a newline.
      while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}' &&
             text[value_end] != ']' && text[value_end] != '\n') {
        ++value_end;
      }
      out.append(kMasked);
    }
    at = value_end;
  }
  // The final MaskUrls also masks URLs and queries inside the values of fields that are not
  // secret.
  return MaskUrls(out);
}

std::string CapForLog(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  // Example: a 25-byte text with |limit| 10 gives its first 10 bytes plus "... (25 bytes)".
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace log_masking
