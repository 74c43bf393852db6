/*
 * Converts between text forms used around transfers: percent-encoding and decoding, JSON string
 * bodies, Base64, ISO date parsing, and human-readable sizes. Sizes go through one path: a suffix
 * table gives each unit's factor, ChooseUnit picks the largest unit reached, and FormatInUnit
 * scales and rounds the value. Both size tables are built once on first use, after
 * QCoreApplication can translate their suffixes. The remaining helpers stand alone and keep no
 * state.
 */
#include "core/text/cloud_utils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/infra/logger.h"
#include "core/platform/utf_codec.h"
#include "core/text/encoding_utils.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// One row of a unit table: values are divided by |factor| and followed by |suffix|; rows run in
// ascending factor order.
struct SizeUnit {
  uint64_t factor;
  QString suffix;
};
using SizeTable = std::vector<SizeUnit>;

QString Translate(const char* text) {
  return QCoreApplication::translate("utils", text);
}

const SizeTable& ByteTable() {
  static const SizeTable table = {
      {1ULL, Translate(" байт")},
      {1ULL << 10, Translate(" КБ")},
      {1ULL << 20, Translate(" МБ")},
      {1ULL << 30, Translate(" ГБ")},
      {1ULL << 40, Translate(" ТБ")},
  };
  return table;
}

const SizeTable& NumberTable() {
  static const SizeTable table = {
      {1ULL, QString()},
      {1ULL << 10, Translate(" К")},
      {1ULL << 20, Translate(" М")},
      {1ULL << 30, Translate(" Г")},
      {1ULL << 40, Translate(" Т")},
  };
  return table;
}

// Picks the largest unit that either value reaches, e.g. a = 1500, b = 100 gives unit 1 (1024), so
// both values share a unit; 0 for values below 1024.
size_t ChooseUnit(const SizeTable& table, uint64_t a, uint64_t b) {
  size_t unit = 0;
  while (unit + 1 < table.size() &&
         (a >= table[unit + 1].factor || b >= table[unit + 1].factor)) {
    ++unit;
  }
  return unit;
}

// Keeps one extra decimal before the division so std::round rounds to the nearest step of
// 10^-precision, e.g. 1536 B, precision 1, factor 1024: scale 10, scaled 150, v = round(15.0) / 10
// = 1.5.
QString FormatInUnit(uint64_t value, int precision, uint64_t factor) {
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  // 128 bits: value * scale * 10 overflows 64 bits for sizes of petabytes.
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(value) * scale * 10 / factor;
  const double v = std::round(static_cast<double>(scaled) / 10.0) /
                   static_cast<double>(scale);
  // With 'g', 6 significant digits, trailing zeros vanish: 2.0 prints as "2".
  return QString::number(v, 'g', 6);
}

QString SizeToText(const SizeTable& table, uint64_t value, int precision) {
  if (table.empty()) {
    KLOG(Fatal) << "Error formatting bytes to text.";
    return QStringLiteral("<err>");
  }
  const SizeUnit& unit = table[ChooseUnit(table, value, value)];
  return FormatInUnit(value, precision, unit.factor) + unit.suffix;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

namespace utils {

void PercentEncode(std::string_view in, std::string* out, bool encode_slash) {
  // Appends to any existing content; the extra half of |in| is only a growth guess, and the string
  // grows further if more bytes need escaping.
  out->reserve(out->size() + 1 + in.size() * 3 / 2);
  for (const char c : in) {
    const unsigned char b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                       (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                       b == '~' || (b == '/' && !encode_slash);
    if (plain) {
      out->push_back(c);
    } else {
      // High nibble first, upper-case hex: byte 0x2F gives "%2F".
      const char escape[3] = {'%', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
      out->append(escape, 3);
    }
  }
}

std::string PercentEncoded(std::string_view in, bool encode_slash) {
  std::string out;
  PercentEncode(in, &out, encode_slash);
  return out;
}

// A state machine: |in_escape| after '%', |have_digit| once the first hex digit is kept in |high|.
void PercentDecode(const std::string& in, std::string* out) {
  out->reserve(out->size() + in.size());
  bool in_escape = false;
  bool have_digit = false;
  int high = 0;
  bool seen_question = false;
  bool error = false;
  for (const char c : in) {
    if (!in_escape) {
      if (c == '%') {
        in_escape = true;
        have_digit = false;
      } else if (c == '+') {
        // Only the query part after a '?' turns '+' into a blank, so a '+' in the path survives.
        out->push_back(seen_question ? ' ' : '+');
      } else {
        if (c == '?') seen_question = true;
        out->push_back(c);
      }
      continue;
    }
    // "%%" is a literal percent; a '%' after one hex digit falls to the error branch instead.
    if (c == '%' && !have_digit) {
      out->push_back('%');
      in_escape = false;
    } else if (IsHexDigit(c)) {
      if (!have_digit) {
        high = HexValue(c);
        have_digit = true;
      } else {
        out->push_back(static_cast<char>((high << 4) | HexValue(c)));
        in_escape = false;
      }
    } else {
      // The bad character and any pending high digit are dropped and decoding goes on with the
      // next character.
      error = true;
      in_escape = false;
    }
  }
  // A trailing '%' or a lone hex digit at the end leaves |in_escape| set and is reported too.
  if (in_escape || error) KLOG(Fail) << "Invalid percent-encoded string: " << in;
}

std::string PercentDecoded(const std::string& in) {
  std::string out;
  PercentDecode(in, &out);
  return out;
}

std::string SafePrintBinary(std::string_view in) {
  size_t units = 0;
  // |units| is not used afterwards; only the call's boolean result decides whether |in| is
  // returned unchanged.
  if (in.empty() || platform::Utf16LengthOfUtf8(in, &units)) return std::string(in);
  return PercentEncoded(in, true);
}

std::string JSONEncodedString(const std::string& text, bool escape_non_ascii) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  // Returns true when |unit| was one of the five characters written as a two-character escape.
  auto escape_common = [&out](unsigned int unit) {
    switch (unit) {
      case '"': out.append("\\\""); return true;
      case '\\': out.append("\\\\"); return true;
      case '\t': out.append("\\t"); return true;
      case '\r': out.append("\\r"); return true;
      case '\n': out.append("\\n"); return true;
    }
    return false;
  };
  if (!escape_non_ascii) {
    // Bytes other than the five escapes pass as they are, so UTF-8 text stays
    // UTF-8.
    for (const char c : text) {
      if (!escape_common(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
  }
  for (const char16_t unit : unicode::Utf8ToUtf16(text)) {
    if (escape_common(unit)) continue;
    if (unit < 0x20 || unit >= 0x7F) {
      char escape[8];
      // Lower-case hex; a char16_t never exceeds 0xFFFF, so the escape is always 6 characters.
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned int>(unit));
      out.append(escape, 6);
    } else {
      out.push_back(static_cast<char>(unit));
    }
  }
  return out;
}

int64_t ParseISODateTime(const std::string& text) {
  const QDateTime time = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
  if (!time.isValid()) {
    KLOG(Fail) << "Failed to parse time string: \"" << text << "\".";
    // Callers get a usable time rather than an error value, so a bad string reads as "now".
    return QDateTime::currentSecsSinceEpoch();
  }
  return time.toSecsSinceEpoch();
}

QString ConvertBytesToText(uint64_t bytes, int precision) {
  return SizeToText(ByteTable(), bytes, precision);
}

QString ConvertNumToText(uint64_t value, int precision) {
  return SizeToText(NumberTable(), value, precision);
}

std::pair<QString, QString> ConvertBytesToText(uint64_t first, uint64_t second,
                                               int precision) {
  const SizeTable& table = ByteTable();
  // Checks for an empty table, like SizeToText, before the unit lookup.
  if (table.empty()) {
    KLOG(Fatal) << "Error formatting bytes to text.";
    return {QStringLiteral("<err>"), QStringLiteral("<err>")};
  }
  const SizeUnit& unit = table[ChooseUnit(table, first, second)];
  // E.g. 512 and 2048 bytes, precision 1: unit 1024 gives "0.5" and "2" followed by the suffix.
  return {FormatInUnit(first, precision, unit.factor),
          FormatInUnit(second, precision, unit.factor) + unit.suffix};
}

std::string ChooseUniqueNamePostfix(std::function<bool(const std::string&)> exists,
                                    const std::string& name) {
  // The number goes before the last dot: "a.tar.gz" gives "a.tar (1).gz"; ".hidden" gives "
  // (1).hidden".
  const size_t dot = name.rfind('.');
  for (uint64_t n = 1;; ++n) {
    const std::string postfix = " (" + std::to_string(n) + ")";
    const std::string candidate =
        dot == std::string::npos
            ? name + postfix
            : name.substr(0, dot) + postfix + name.substr(dot);
    // With an empty |exists| the first candidate, "name (1)", is returned.
    if (!exists || !exists(candidate)) return candidate;
  }
}

}  // namespace utils

std::string ConvertToBase64(const std::string& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  // Each full 3-byte group becomes four 6-bit alphabet indexes.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "=="; two give three characters and one "=".
    const uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

WString EscapeSpaces(WString text) { return text; }

int VersionToInt(std::string version) {
  std::erase(version, '.');
  // Text with no leading digits, or an empty string, gives 0.
  return std::atoi(version.c_str());
}

std::string ExtractHostnameFromURL(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/:", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void IncrementFileIndex(std::string* name) {
  QString text = StrToQStr(*name);
  static const QRegularExpression kIndex(QStringLiteral("\\((\\d+)\\)"));
  // The first "(digits)" found supplies the number, but the replacement below goes to the last
  // occurrence of that same text.
  const QRegularExpressionMatch match = kIndex.match(text);
  if (match.hasMatch()) {
    const QString digits = match.captured(1);
    const qulonglong n = digits.toULongLong();
    const QString from = QLatin1Char('(') + digits + QLatin1Char(')');
    const QString to = QLatin1Char('(') + QString::number(n + 1) + QLatin1Char(')');
    text.replace(text.lastIndexOf(from), from.size(), to);
  } else {
    const int dot = text.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 (".profile") or no dot appends at the end: ".profile(1)".
    if (dot <= 0) {
      text.append(QStringLiteral("(1)"));
    } else {
      text.insert(dot, QStringLiteral("(1)"));
    }
  }
  *name = QStrToStr(text);
}
