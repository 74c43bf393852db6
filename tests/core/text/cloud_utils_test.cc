/*
 * Checks the text helpers the cloud code relies on: percent encoding and decoding, printing of
 * binary data, JSON string escaping, Base64, ISO date parsing, byte-size formatting, version and
 * host parsing, and the numbering of duplicate file names. Where a helper logs an error, a
 * FailCounter is created just before the call and compared after it. That way each case checks how
 * many failures its own call added to the logger's global counters.
 */
#include "core/text/cloud_utils.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QString>
#include <set>

#include "core/infra/logger.h"

namespace {

// Takes the logger's fail and fatal counters when constructed; fails() and fatals() then give how
// many were added since, so earlier tests' errors do not count.
class FailCounter {
 public:
  FailCounter()
      : fails_(LoggerWrapper::GetErrorCounterFails()),
        fatals_(LoggerWrapper::GetErrorCounterFatals()) {}
  unsigned int fails() const { return LoggerWrapper::GetErrorCounterFails() - fails_; }
  unsigned int fatals() const { return LoggerWrapper::GetErrorCounterFatals() - fatals_; }

 private:
  const unsigned int fails_;
  const unsigned int fatals_;
};

// The second argument decides whether '/' is escaped: false keeps it, true gives %2F. Letters,
// digits and -._~ stay as they are, while !*'() and a NUL are escaped. The explicit length 16
// keeps the trailing NUL in the string.
TEST(CloudUtilsTest, PercentEncode) {
  EXPECT_EQ("a%20b/%C3%BC", utils::PercentEncoded("a b/\xc3\xbc", false));
  EXPECT_EQ("a%20b%2F%C3%BC", utils::PercentEncoded("a b/\xc3\xbc", true));
  EXPECT_EQ("AZaz09-._~%21%2A%27%28%29%00", utils::PercentEncoded(
                std::string("AZaz09-._~!*'()\0", 16), true));
  // PercentEncode appends to the string it is given instead of replacing it, so the "x=" prefix
  // survives.
  std::string appended = "x=";
  utils::PercentEncode("a&b", &appended, true);
  EXPECT_EQ("x=a%26b", appended);
}

TEST(CloudUtilsTest, PercentDecode) {
  // logged says whether decoding must add exactly one failure to the logger. The decoded column
  // shows that '+' becomes a space only after the '?' and that "%%" gives one '%'. A broken escape
  // loses its '%' and the bytes it consumed, as "abc%4" gives "abc", and each input logs at most
  // once.
  struct Case {
    std::string input;
    std::string decoded;
    bool logged;
  } const kCases[] = {
      {"a+b?c+d%41%%", "a+b?c dA%", false},
      {"%2F%2f", "//", false},
      {"abc%4", "abc", true},
      {"%G0", "0", true},
      {"%4%41", "41", true},  // "%" after the first digit breaks the escape.
      {"%\xc3\xa9", "\xa9", true},
      {"", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    // A fresh counter per case, so fails() covers only this one decode.
    FailCounter counter;
    EXPECT_EQ(c.decoded, utils::PercentDecoded(c.input));
    EXPECT_EQ(c.logged ? 1u : 0u, counter.fails());
  }
  // PercentDecode appends to its output as well.
  std::string appended = "pre:";
  utils::PercentDecode("%41", &appended);
  EXPECT_EQ("pre:A", appended);
}

// Valid UTF-8 comes back unchanged, '/' included. Once a byte is not valid UTF-8, as 0xff is, the
// string comes back percent-encoded, so the '/' of "a/b\xff" turns into %2F too.
TEST(CloudUtilsTest, SafePrintBinary) {
  EXPECT_EQ("", utils::SafePrintBinary(""));
  EXPECT_EQ("caf\xc3\xa9/x", utils::SafePrintBinary("caf\xc3\xa9/x"));
  EXPECT_EQ("a%2Fb%FF", utils::SafePrintBinary("a/b\xff"));
}

TEST(CloudUtilsTest, JsonEncodedString) {
  struct Case {
    std::string input;
    std::string escaped;
  } const kCases[] = {
      {"\x01", "\\u0001"},
      {"\xc3\xa9", "\\u00e9"},
      {"\x7f", "\\u007f"},
      {"a/b", "a/b"},
      {"\"q\"\\\t\r\n", "\\\"q\\\"\\\\\\t\\r\\n"},
      {"\f\b", "\\u000c\\u0008"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.escaped, utils::JSONEncodedString(c.input, true));
  }
  // With false, UTF-8 bytes pass through unescaped while quotes are still escaped.
  EXPECT_EQ("caf\xc3\xa9 \\\"x\\\"", utils::JSONEncodedString("caf\xc3\xa9 \"x\"", false));
}

TEST(CloudUtilsTest, Base64) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> kCases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // The prefixes of "foobar" cover every padding case: one leftover byte gives two '=', two give
  // one, three give none.
  for (const auto& [plain, encoded] : kCases) EXPECT_EQ(encoded, ConvertToBase64(plain));
  // The explicit length 3 keeps the NUL, and the high bytes bring out the '/' and '+' digits of
  // the alphabet.
  EXPECT_EQ("/+8A", ConvertToBase64(std::string("\xff\xef\x00", 3)));
}

TEST(CloudUtilsTest, ParseISODateTime) {
  // Results are seconds since the epoch. The +03:00 offset is taken off, giving the same instant
  // as the Z form, and the fraction .500 is dropped rather than rounded up.
  EXPECT_EQ(86400, utils::ParseISODateTime("1970-01-02T00:00:00Z"));
  EXPECT_EQ(1700000000, utils::ParseISODateTime("2023-11-14T22:13:20Z"));
  EXPECT_EQ(1700000000, utils::ParseISODateTime("2023-11-15T01:13:20+03:00"));
  EXPECT_EQ(1700000000, utils::ParseISODateTime("2023-11-14T22:13:20.500Z"));
  // A time with no zone is taken as local time, so the expected value depends on the machine's
  // time zone and is computed the same way.
  const QDateTime local(QDate(2023, 11, 14), QTime(22, 13, 20), Qt::LocalTime);
  EXPECT_EQ(local.toSecsSinceEpoch(), utils::ParseISODateTime("2023-11-14T22:13:20"));

  // Unparsable text gives the current time, bounded here by readings taken before and after the
  // call. It also logs exactly one failure with the quoted input.
  FailCounter counter;
  const int64_t before = QDateTime::currentSecsSinceEpoch();
  const int64_t parsed = utils::ParseISODateTime("not a date");
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, QDateTime::currentSecsSinceEpoch());
  EXPECT_EQ(1u, counter.fails());
  std::string log;
  LoggerWrapper::Get(&log);
  EXPECT_NE(std::string::npos, log.find("Failed to parse time string: \"not a date\".\n"));
}

TEST(CloudUtilsTest, SizesToText) {
  // Units step by 1024 up to the terabyte, which is never exceeded. precision is the number of
  // decimals, with trailing zeros removed: 1587 / 1024 = 1.5498 gives "1.55" at 2 and "2" at 0.
  // UINT64_MAX / 2^40 = 16777216 is printed with six significant digits in exponent form.
  // ConvertNumToText gives the same number with only the unit letter.
  struct Case {
    uint64_t value;
    int precision;
    const char* bytes;
    const char* number;
  } const kCases[] = {
      {0, 0, "0 байт", "0"},
      {1023, 0, "1023 байт", "1023"},
      {1024, 1, "1 КБ", "1 К"},
      {1536, 1, "1.5 КБ", "1.5 К"},
      {1587, 2, "1.55 КБ", "1.55 К"},
      {1587, 0, "2 КБ", "2 К"},
      {5ULL << 20, 1, "5 МБ", "5 М"},
      {(3ULL << 30) + (1ULL << 29), 1, "3.5 ГБ", "3.5 Г"},
      {2ULL << 40, 0, "2 ТБ", "2 Т"},
      {5000ULL << 40, 1, "5000 ТБ", "5000 Т"},
      {UINT64_MAX, 1, "1.67772e+07 ТБ", "1.67772e+07 Т"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(QString::fromUtf8(c.bytes), utils::ConvertBytesToText(c.value, c.precision));
    EXPECT_EQ(QString::fromUtf8(c.number), utils::ConvertNumToText(c.value, c.precision));
  }
  // The pair form prints the first value without a unit, in the unit chosen for the second: 512
  // MiB of 2 GiB gives "0.5" and "2 ГБ".
  const auto pair = utils::ConvertBytesToText(512ULL << 20, 2ULL << 30, 1);
  EXPECT_EQ(QString("0.5"), pair.first);
  EXPECT_EQ(QString::fromUtf8("2 ГБ"), pair.second);
  const auto small = utils::ConvertBytesToText(100, 1000, 0);
  EXPECT_EQ(QString("100"), small.first);
  EXPECT_EQ(QString::fromUtf8("1000 байт"), small.second);
}

TEST(CloudUtilsTest, VersionAndHost) {
  // The digits are joined once the dots are dropped: "1.10.2" gives 1102, not a weighted sum. Text
  // without a number gives 0.
  EXPECT_EQ(2015, VersionToInt("2.0.15"));
  EXPECT_EQ(1102, VersionToInt("1.10.2"));
  EXPECT_EQ(0, VersionToInt("beta"));

  // The scheme, port and path are stripped; a bare host passes through, and a scheme alone leaves
  // nothing.
  const std::pair<const char*, const char*> kHosts[] = {
      {"https://s3.example.com:443/bucket/key", "s3.example.com"},
      {"http://host/path", "host"},
      {"host.only", "host.only"},
      {"host:8080/x", "host"},
      {"https://", ""},
  };
  for (const auto& [url, host] : kHosts) EXPECT_EQ(host, ExtractHostnameFromURL(url));
}

TEST(CloudUtilsTest, IncrementFileIndex) {
  // An index "(n)" just before the extension is incremented and its spacing kept; otherwise "(1)"
  // is inserted there. A name starting with a dot counts as having no extension. The last case
  // shows that the result's UTF-8 bytes may differ from the input's away from the index.
  const std::pair<const char*, const char*> kCases[] = {
      {"report.txt", "report(1).txt"},
      {"report(1).txt", "report(2).txt"},
      {"report (9).txt", "report (10).txt"},
      {".profile", ".profile(1)"},
      {"noext", "noext(1)"},
      {"a(3)b(3).txt", "a(3)b(4).txt"},  // The first index, replaced where it last stands.
      {"a(2)b(7)", "a(3)b(7)"},
      {"caf" "e\xcc\x81.txt", "caf\xc3\xa9(1).txt"},
  };
  for (const auto& [input, expected] : kCases) {
    std::string name = input;
    IncrementFileIndex(&name);
    EXPECT_EQ(expected, name) << input;
  }
}

TEST(CloudUtilsTest, ChooseUniqueNamePostfix) {
  // The lookup is asked about each candidate " (n)" before the last extension, from 1 up, until
  // one is free. The plain name itself is never offered, so "notes" gives "notes (1)". Unlike
  // IncrementFileIndex, ".cfg" is taken as an extension with an empty stem.
  const std::set<std::string> taken = {"photo (1).jpg", "photo (2).jpg", " (1).cfg"};
  const auto exists = [&](const std::string& name) { return taken.count(name) > 0; };
  EXPECT_EQ("photo (3).jpg", utils::ChooseUniqueNamePostfix(exists, "photo.jpg"));
  EXPECT_EQ("notes (1)", utils::ChooseUniqueNamePostfix(exists, "notes"));
  EXPECT_EQ(" (2).cfg", utils::ChooseUniqueNamePostfix(exists, ".cfg"));
  EXPECT_EQ("a.tar (1).gz", utils::ChooseUniqueNamePostfix(exists, "a.tar.gz"));
}

}  // namespace
