/*
 * Tests the fixed-size HashBase bytes, the per-service hash records (HashYandex, HashS3,
 * HashOneDrive, HashDropbox) and the SomeHash union that holds one of them under a type tag. Small
 * builders (Filled, MakeYandex, MakeS3, MakeOneDrive) make values whose bytes the tables can name
 * directly. OneOfEach gives one non-zero value per type in tag order, so index and Type() line up.
 * Parse and serialization failures must each report exactly one fatal through LogWatch, and
 * successes none. The serialization tables fix the wire layout: a tag byte, the fixed fields in
 * order, then NUL-terminated strings.
 */
#include "core/hash/hashes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "tests/support/log_watch.h"

namespace {

using testing_env::LogWatch;

// Sets byte i to first + i * step, wrapping modulo 256. Filled<16>(0xA0, 3) gives A0 A3 A6 ... CD,
// and Filled<16>(1) gives 01 through 10.
template <size_t N>
HashBase<N> Filled(uint8_t first, uint8_t step = 1) {
  HashBase<N> hash{};
  for (size_t i = 0; i < N; ++i) hash.data[i] = static_cast<uint8_t>(first + i * step);
  return hash;
}

// Narrows each int to a byte, so table entries can be written as plain numbers or characters.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Takes a by value and appends b, so calls can nest without touching their arguments.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies all N raw bytes, for comparing a hash with serialized output.
template <size_t N>
std::vector<uint8_t> BytesOf(const HashBase<N>& hash) {
  return std::vector<uint8_t>(hash.data, hash.data + N);
}

TEST(HashBaseTest, HexFormsAndParsing) {
  const HashBase<16> hash = Filled<16>(0xA0, 3);
  // ToHexString is uppercase by default and lowercase on request; FromHexString accepts either
  // case, even mixed.
  EXPECT_EQ("A0A3A6A9ACAFB2B5B8BBBEC1C4C7CACD", hash.ToHexString());
  EXPECT_EQ("a0a3a6a9acafb2b5b8bbbec1c4c7cacd", hash.ToHexString(/*lowercase=*/true));
  EXPECT_EQ(hash, HashBase<16>::FromHexString("a0a3a6a9ACAFB2B5b8bbbec1c4c7cacd"));

  // Each case parses into HashBase<8>, which needs exactly 16 hex digits. Wrong lengths give zero
  // with "Invalid hash string". A bad digit stops the parse at its pair and keeps the bytes
  // already read, so 0102g3... keeps 01 02, and ...07x8 keeps seven bytes with the last left zero.
  struct Case {
    std::string text;
    std::string parsed;  // hex of what FromHexString gives
    const char* message;
  } const kCases[] = {
      {"0102", "0102000000000000", nullptr},  // HashBase<8> below
      {"01020", "0000000000000000", "Invalid hash string."},
      {"", "0000000000000000", "Invalid hash string."},
      {"010203040506070809", "0000000000000000", "Invalid hash string."},
      {"0102g30405060708", "0102000000000000", "Invalid symbol in FromHexString method."},
      {"01020304050607x8", "0102030405060700", "Invalid symbol in FromHexString method."},
      {"0102030405060708", "0102030405060708", nullptr},
      {" 102030405060708", "0000000000000000", "Invalid symbol in FromHexString method."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    LogWatch watch;
    std::string text = c.text;
    // The four-digit case is padded with twelve zeros so it parses as 01 02 followed by zero
    // bytes.
    if (text.size() == 4) text += "000000000000";
    EXPECT_EQ(c.parsed, HashBase<8>::FromHexString(text).ToHexString());
    // Each failure is one fatal log, and a good parse logs none.
    EXPECT_EQ(c.message ? 1u : 0u, watch.fatals());
    if (c.message) {
      EXPECT_TRUE(watch.Contains(c.message));
    }
  }
}

TEST(HashBaseTest, OrderIsBytewise) {
  // Order compares bytes from the first: 00 FF ... sorts before 01 00 ... although its second byte
  // is larger.
  HashBase<4> a = HashBase<4>::FromHexString("00FF0000");
  HashBase<4> b = HashBase<4>::FromHexString("01000000");
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
  // A default HashBase is zero, and Clear returns a value to zero.
  EXPECT_TRUE(HashBase<4>{}.IsZero());
  EXPECT_FALSE(a.IsZero());
  a.Clear();
  EXPECT_TRUE(a.IsZero());
}

// ---------------------------------------------------------------- records

HashYandex MakeYandex(uint8_t md5, uint8_t sha256) {
  // A zero argument leaves that field at its zero default, which is how the tables build a hash
  // with one part missing.
  HashYandex hash;
  if (md5) hash.md5 = Filled<16>(md5);
  if (sha256) hash.sha256 = Filled<32>(sha256);
  return hash;
}

TEST(HashRecordsTest, YandexEqualityAndOrder) {
  struct Case {
    HashYandex a, b;
    // bytewise records IsBytewiseEqualTo, which compares every byte, while == follows the looser
    // rules in the case comments. So the MD5-only value equals the full one but is not bytewise
    // equal to it.
    bool equal, less, bytewise;
  } const kCases[] = {
      // A value with only the MD5 equals the full one with that MD5.
      {MakeYandex(1, 0), MakeYandex(1, 9), true, false, false},
      {MakeYandex(1, 9), MakeYandex(1, 0), true, false, false},
      {MakeYandex(1, 9), MakeYandex(1, 9), true, false, true},
      // Both SHA-256 present: both must match; equal MD5s order by SHA-256.
      {MakeYandex(1, 8), MakeYandex(1, 9), false, true, false},
      {MakeYandex(1, 9), MakeYandex(1, 8), false, false, false},
      // Different MD5s order by MD5 whatever the SHA-256.
      {MakeYandex(1, 9), MakeYandex(2, 8), false, true, false},
      {MakeYandex(2, 0), MakeYandex(1, 0), false, false, false},
      // A zero MD5 orders by SHA-256 and equals only a zero MD5.
      {MakeYandex(0, 5), MakeYandex(1, 6), false, true, false},
      {MakeYandex(0, 5), MakeYandex(0, 5), true, false, true},
      {MakeYandex(0, 5), MakeYandex(0, 6), false, true, false},
      {MakeYandex(0, 0), MakeYandex(0, 0), true, false, true},
  };
  int index = 0;
  for (const Case& c : kCases) {
    // The trace prints the case index, since these values have no short text of their own.
    SCOPED_TRACE(index++);
    EXPECT_EQ(c.equal, c.a == c.b);
    EXPECT_EQ(!c.equal, c.a != c.b);
    EXPECT_EQ(c.less, c.a < c.b);
    EXPECT_EQ(c.bytewise, c.a.IsBytewiseEqualTo(c.b));
  }
  EXPECT_TRUE(HashYandex{}.IsZero());
  EXPECT_FALSE(MakeYandex(0, 1).IsZero());
  HashYandex cleared = MakeYandex(3, 4);
  cleared.Clear();
  EXPECT_TRUE(cleared.IsZero());
}

// etag is moved in; an md5 of 0 leaves the MD5 zero.
HashS3 MakeS3(uint8_t md5, std::string etag) {
  HashS3 hash;
  if (md5) hash.md5 = Filled<16>(md5);
  hash.etag = std::move(etag);
  return hash;
}

TEST(HashRecordsTest, S3EqualityAndOrder) {
  struct Case {
    HashS3 a, b;
    bool equal, less, bytewise;
  } const kCases[] = {
      // Both MD5s present: the tags do not matter.
      {MakeS3(1, "x-2"), MakeS3(1, "y-3"), true, false, false},
      {MakeS3(1, ""), MakeS3(2, ""), false, true, false},
      // Zero MD5s and the same tag.
      {MakeS3(0, "abc-2"), MakeS3(0, "abc-2"), true, false, true},
      {MakeS3(0, "abc-2"), MakeS3(0, "abd-2"), false, true, false},
      // An MD5 on one side only: the tags decide.
      {MakeS3(5, "abc-2"), MakeS3(0, "abc-2"), true, false, false},
      {MakeS3(1, ""), MakeS3(0, "abc-2"), false, true, false},
      {MakeS3(0, "abc-2"), MakeS3(1, ""), false, false, false},
      // Zero values.
      {MakeS3(0, ""), MakeS3(0, ""), true, false, true},
      {MakeS3(0, ""), MakeS3(1, ""), false, false, false},
      {MakeS3(1, ""), MakeS3(0, ""), false, false, false},
      // Tags order as unsigned bytes, a proper prefix first.
      {MakeS3(0, "ab"), MakeS3(0, "abc"), false, true, false},
      {MakeS3(0, "\x7f"), MakeS3(0, "\x80"), false, true, false},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(index++);
    EXPECT_EQ(c.equal, c.a == c.b);
    // == is also checked with the sides swapped, so the one-sided MD5 rule must hold in both
    // directions.
    EXPECT_EQ(c.equal, c.b == c.a);
    EXPECT_EQ(c.less, c.a < c.b);
    EXPECT_EQ(c.bytewise, c.a.IsBytewiseEqualTo(c.b));
  }
  EXPECT_TRUE(MakeS3(0, "").IsZero());
  EXPECT_FALSE(MakeS3(0, "e").IsZero());
  EXPECT_FALSE(MakeS3(1, "").IsZero());
}

// A crc of 0 and zero sha1 or extra arguments leave those fields zero, which the equality rules
// treat as absent.
HashOneDrive MakeOneDrive(uint8_t sha1, uint32_t crc, uint8_t extra, std::string text) {
  HashOneDrive hash;
  if (sha1) hash.sha1 = Filled<20>(sha1);
  hash.crc = crc;
  if (extra) hash.extra = Filled<14>(extra);
  hash.text = std::move(text);
  return hash;
}

TEST(HashRecordsTest, OneDriveEquality) {
  struct Case {
    HashOneDrive a, b;
    // Per the table, SHA-1, CRC and extra are each compared only when non-zero on both sides. When
    // no field is shared, the texts decide, but two empty texts match only when both values are
    // entirely zero; compare the first case with {1,0,0,""} against {0,7,0,""}.
    bool equal;
  } const kCases[] = {
      {MakeOneDrive(0, 0, 0, ""), MakeOneDrive(0, 0, 0, ""), true},
      {MakeOneDrive(1, 0, 0, ""), MakeOneDrive(1, 7, 0, ""), true},
      {MakeOneDrive(1, 0, 0, ""), MakeOneDrive(2, 0, 0, ""), false},
      // A field present on both sides must match even when another does.
      {MakeOneDrive(1, 7, 0, ""), MakeOneDrive(1, 8, 0, ""), false},
      {MakeOneDrive(0, 7, 3, ""), MakeOneDrive(0, 7, 4, ""), false},
      // No field on both sides: only equal texts make them equal.
      {MakeOneDrive(1, 0, 0, "t"), MakeOneDrive(0, 7, 0, "t"), true},
      {MakeOneDrive(1, 0, 0, "t"), MakeOneDrive(0, 7, 0, "u"), false},
      {MakeOneDrive(1, 0, 0, ""), MakeOneDrive(0, 7, 0, ""), false},
      {MakeOneDrive(1, 0, 0, "t"), MakeOneDrive(0, 7, 0, ""), false},
      // A matched field wins over different texts.
      {MakeOneDrive(1, 0, 0, "t"), MakeOneDrive(1, 0, 0, "u"), true},
      {MakeOneDrive(0, 0, 0, "t"), MakeOneDrive(0, 0, 0, "t"), true},
      {MakeOneDrive(0, 0, 0, "t"), MakeOneDrive(0, 0, 0, ""), false},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(index++);
    EXPECT_EQ(c.equal, c.a == c.b);
    EXPECT_EQ(c.equal, c.b == c.a);
  }
  // Order follows the hex forms: "01.." < "02..", and "01.._..." after "01..".
  EXPECT_TRUE(MakeOneDrive(1, 0, 0, "") < MakeOneDrive(2, 0, 0, ""));
  EXPECT_TRUE(MakeOneDrive(1, 0, 0, "") < MakeOneDrive(1, 0, 0, "a"));
  EXPECT_FALSE(MakeOneDrive(1, 0, 0, "a") < MakeOneDrive(1, 0, 0, ""));
  // IsBytewiseEqualTo includes the text, unlike the shared-field equality above.
  EXPECT_TRUE(MakeOneDrive(1, 0, 0, "a").IsBytewiseEqualTo(MakeOneDrive(1, 0, 0, "a")));
  EXPECT_FALSE(MakeOneDrive(1, 0, 0, "a").IsBytewiseEqualTo(MakeOneDrive(1, 0, 0, "b")));
  // A text alone or a CRC alone makes a OneDrive value non-zero.
  EXPECT_FALSE(MakeOneDrive(0, 0, 0, "a").IsZero());
  EXPECT_FALSE(MakeOneDrive(0, 1, 0, "").IsZero());
}

TEST(HashRecordsTest, DropboxComparesContentOnly) {
  // Dropbox == and < use content only. The text is ignored there but still counts for
  // IsBytewiseEqualTo, and Clear empties it too.
  HashDropbox a;
  a.content = Filled<32>(1);
  a.text = "one";
  HashDropbox b = a;
  b.text = "two";
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b || b < a);
  EXPECT_FALSE(a.IsBytewiseEqualTo(b));
  b.content = Filled<32>(2);
  EXPECT_TRUE(a < b);
  a.Clear();
  EXPECT_TRUE(a.IsZero());
  EXPECT_TRUE(a.text.empty());
}

TEST(HashRecordsTest, FromHexString) {
  // These are the MD5 and SHA-256 that kEmptyFileHash must print, joined by '_' into the Yandex
  // form of 32 + 1 + 64 = 97 characters, which is kHexSize.
  const std::string md5 = "D41D8CD98F00B204E9800998ECF8427E";
  const std::string sha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  EXPECT_EQ(HashYandex::kEmptyFileHash.ToHexString(), md5 + "_" + sha256);
  EXPECT_EQ(HashYandex::kHexSize, (md5 + "_" + sha256).size());
  EXPECT_TRUE(HashYandex::FromHexString(md5 + "_" + sha256)
                  .IsBytewiseEqualTo(HashYandex::kEmptyFileHash));
  // An MD5 alone parses and prints back without the '_' part.
  EXPECT_EQ(md5, HashYandex::FromHexString(md5).ToHexString());
  {
    // A leading '_' leaves the MD5 zero and fills only the SHA-256.
    const HashYandex only_sha = HashYandex::FromHexString("_" + sha256);
    EXPECT_TRUE(only_sha.md5.IsZero());
    EXPECT_EQ(sha256, only_sha.sha256.ToHexString());
  }
  {
    LogWatch watch;
    // A trailing '_' with nothing after it logs one fatal, yet still yields the MD5-only value.
    EXPECT_TRUE(HashYandex::FromHexString(md5 + "_").IsBytewiseEqualTo(
        HashYandex::FromHexString(md5)));
    EXPECT_EQ(1u, watch.fatals());
  }

  // Dropbox's hex form is the hex of its HashBase<32> content.
  EXPECT_EQ(HashBase<32>::FromHexString(sha256), HashDropbox::FromHexString(sha256).content);

  // The etag after '_' is percent-decoded on parse and encoded again by ToHexString, so %22 and
  // %2F become a quote and a slash and the text round-trips.
  const HashS3 s3 = HashS3::FromHexString(md5 + "_%22abc-2%22%2Fx");
  EXPECT_EQ(md5, s3.md5.ToHexString());
  EXPECT_EQ("\"abc-2\"/x", s3.etag);
  EXPECT_EQ(md5 + "_%22abc-2%22%2Fx", s3.ToHexString());
  EXPECT_EQ(md5, HashS3::FromHexString(md5).ToHexString());
  {
    LogWatch watch;
    // A four-digit MD5 is rejected with one fatal, but the etag after '_' is still read.
    const HashS3 short_md5 = HashS3::FromHexString("D41D_etag");
    EXPECT_TRUE(short_md5.md5.IsZero());
    EXPECT_EQ("etag", short_md5.etag);
    EXPECT_EQ(1u, watch.fatals());
  }
  // MD5OfEmptyFile is the lowercase form of the MD5 above.
  EXPECT_EQ(HashS3::MD5OfEmptyFile(), "d41d8cd98f00b204e9800998ecf8427e");

  const std::string sha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  // A bare SHA-1 round-trips, and an empty string gives a zero value.
  EXPECT_EQ(sha1, HashOneDrive::FromHexString(sha1).ToHexString());
  EXPECT_TRUE(HashOneDrive::FromHexString("").IsZero());
  {
    LogWatch watch;
    // A SHA-1 followed by a CRC part in this form is rejected with one fatal and yields zero.
    EXPECT_TRUE(HashOneDrive::FromHexString(sha1 + "_01000000").IsZero());
    EXPECT_EQ(1u, watch.fatals());
  }
}

// ---------------------------------------------------------------- SomeHash

// One value of every type, in tag order, none of them zero.
std::vector<SomeHash> OneOfEach() {
  // The first entry is SomeHash() with tag None (0), then one per tag up to S3 (7). The loops
  // below index this vector by tag.
  HashDropbox dropbox;
  dropbox.content = Filled<32>(3);
  return {SomeHash(),
          SomeHash(Filled<20>(1)),
          SomeHash(MakeYandex(2, 2)),
          SomeHash(dropbox),
          SomeHash(Filled<16>(4)),
          SomeHash(std::string("text")),
          SomeHash(MakeOneDrive(6, 6, 6, "t")),
          SomeHash(MakeS3(7, "e"))};
}

TEST(SomeHashTest, TypesAndCrossTypeComparisons) {
  const std::vector<SomeHash> values = OneOfEach();
  for (size_t i = 0; i < values.size(); ++i) {
    // Type() of each entry equals its index, which checks the tag order.
    EXPECT_EQ(i, values[i].Type());
    for (size_t j = 0; j < values.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
      // Values of different types are never equal, and < orders them by tag before any content.
      EXPECT_EQ(i == j, values[i] == values[j]);
      EXPECT_EQ(i != j, values[i] != values[j]);
      EXPECT_EQ(i < j, values[i] < values[j]);
      EXPECT_EQ(i == j, values[i].IsBytewiseEqualTo(values[j]));
    }
  }
  EXPECT_TRUE(SomeHash().IsEmpty());
  EXPECT_TRUE(SomeHash() == SomeHash());
  EXPECT_FALSE(SomeHash() < SomeHash());
  // Zero values of different types never meet.
  EXPECT_NE(SomeHash::Zero(SomeHash::Google), SomeHash::Zero(SomeHash::Vt));
}

TEST(SomeHashTest, RecordRulesApplyThroughTheUnion) {
  // The Yandex record's loose equality carries through SomeHash, while bytewise comparison still
  // tells the two apart.
  EXPECT_EQ(SomeHash(MakeYandex(1, 0)), SomeHash(MakeYandex(1, 9)));
  EXPECT_FALSE(SomeHash(MakeYandex(1, 0)).IsBytewiseEqualTo(SomeHash(MakeYandex(1, 9))));
  // S3 compares bytewise by its own equality.
  EXPECT_TRUE(SomeHash(MakeS3(1, "a")).IsBytewiseEqualTo(SomeHash(MakeS3(1, "b"))));
  // Generic strings order by unsigned bytes with a proper prefix first, so \x7f sorts before \xff.
  EXPECT_TRUE(SomeHash(std::string("ab")) < SomeHash(std::string("abc")));
  EXPECT_TRUE(SomeHash(std::string("\x7f")) < SomeHash(std::string("\xff")));
}

TEST(SomeHashTest, ZeroClearResetAndCalculators) {
  // Loops over every tag from None to S3; OneOfEach()[t] is the non-zero value of that tag.
  for (int t = SomeHash::None; t <= SomeHash::S3; ++t) {
    const auto type = static_cast<SomeHash::HashType>(t);
    SCOPED_TRACE(t);
    EXPECT_EQ(type, SomeHash::Zero(type).Type());
    EXPECT_EQ(type, SomeHash(type).Type());
    EXPECT_TRUE(SomeHash::Zero(type).IsZero());
    SomeHash value = OneOfEach()[t];
    EXPECT_EQ(t == SomeHash::None, value.IsZero());
    // Clear zeroes the value but keeps its type, while Reset makes it empty like SomeHash().
    value.Clear();
    EXPECT_EQ(type, value.Type());
    EXPECT_TRUE(value.IsZero());
    EXPECT_TRUE(value.IsBytewiseEqualTo(SomeHash::Zero(type)));
    value.Reset();
    EXPECT_TRUE(value.IsEmpty());

    // Every type but GenericString and S3 can be calculated, and CreateCalculator returns an
    // object for every type but None.
    const bool can = type != SomeHash::GenericString && type != SomeHash::S3;
    EXPECT_EQ(can, SomeHash::Zero(type).CanCalculate());
    EXPECT_EQ(type != SomeHash::None, SomeHash::CreateCalculator(type) != nullptr);
  }
  // A Yandex value with only a SHA-256 equals the zero value (the MD5s match).
  EXPECT_TRUE(SomeHash(MakeYandex(0, 1)).IsZero());
  // An etag alone keeps an S3 value non-zero.
  EXPECT_FALSE(SomeHash(MakeS3(0, "e")).IsZero());

  LogWatch watch;
  // An unknown tag such as 9 gives an empty value and logs "Unhandled hash type".
  EXPECT_TRUE(SomeHash::Zero(static_cast<SomeHash::HashType>(9)).IsEmpty());
  EXPECT_TRUE(watch.Contains("Unhandled hash type."));
}

TEST(SomeHashTest, EmptyFileHashes) {
  // EmptyFileHash gives each type's hash of an empty file. None and GenericString have none, so
  // they come back empty with type None.
  struct Case {
    SomeHash::HashType type;
    std::string hex;
  } const kCases[] = {
      {SomeHash::None, ""},
      {SomeHash::Vt, std::string(40, '0')},
      {SomeHash::Yandex,
       "D41D8CD98F00B204E9800998ECF8427E_"
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {SomeHash::Dropbox, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {SomeHash::Google, "D41D8CD98F00B204E9800998ECF8427E"},
      {SomeHash::GenericString, ""},
      {SomeHash::OneDrive, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {SomeHash::S3, "D41D8CD98F00B204E9800998ECF8427E"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const SomeHash hash = SomeHash::EmptyFileHash(c.type);
    EXPECT_EQ(c.hex, hash.ToHexString());
    const bool has_one = c.type != SomeHash::None && c.type != SomeHash::GenericString;
    EXPECT_EQ(has_one ? c.type : SomeHash::None, hash.Type());
  }
  EXPECT_TRUE(SomeHash::EmptyFileHash(SomeHash::Yandex)
                  .GetHashYandex()
                  .IsBytewiseEqualTo(HashYandex::kEmptyFileHash));
  // A tag far out of range also gives an empty value.
  EXPECT_TRUE(SomeHash::EmptyFileHash(static_cast<SomeHash::HashType>(200)).IsEmpty());
}

TEST(SomeHashTest, TextForms) {
  HashDropbox dropbox;
  dropbox.content = Filled<32>(0x10);
  dropbox.text = "note";
  const std::string dropbox_hex = Filled<32>(0x10).ToHexString();
  const std::string sha1_hex = Filled<20>(0xF0).ToHexString();
  const std::string extra_hex = Filled<14>(0x20).ToHexString();
  // The hex form and the display form differ by type. Display keeps a Dropbox text and a raw
  // generic string. OneDrive display always shows all four fields with zeros, while its hex drops
  // zero fields and hex-encodes the text: "hi" becomes 6869, and CRC 0x11223344 is written lowest
  // byte first as 44332211.
  struct Case {
    SomeHash hash;
    std::string hex;
    std::string display;
  } const kCases[] = {
      {SomeHash(), "", "<empty>"},
      {SomeHash(Filled<20>(0xAB)), Filled<20>(0xAB).ToHexString(), Filled<20>(0xAB).ToHexString()},
      {SomeHash(Filled<16>(0x01)), "0102030405060708090A0B0C0D0E0F10",
       "0102030405060708090A0B0C0D0E0F10"},
      {SomeHash(MakeYandex(1, 0)), "0102030405060708090A0B0C0D0E0F10",
       "0102030405060708090A0B0C0D0E0F10"},
      {SomeHash(dropbox), dropbox_hex, dropbox_hex + "_note"},
      {SomeHash(std::string("abcXYZ019")), "abcXYZ019", "abcXYZ019"},
      {SomeHash(std::string("a-b")), "a2Db", "a-b"},
      {SomeHash(std::string("\xff \x01z")), "FF2001z", "\xff \x01z"},
      {SomeHash(MakeS3(1, "")), "0102030405060708090A0B0C0D0E0F10",
       "0102030405060708090A0B0C0D0E0F10"},
      {SomeHash(MakeS3(0, "a/b-2")), "00000000000000000000000000000000_a%2Fb-2",
       "00000000000000000000000000000000_a%2Fb-2"},
      {SomeHash(MakeOneDrive(0xF0, 0, 0, "")), sha1_hex,
       sha1_hex + "_00000000_" + std::string(28, '0') + "_"},
      {SomeHash(MakeOneDrive(0, 0x11223344, 0, "")), "44332211",
       std::string(40, '0') + "_44332211_" + std::string(28, '0') + "_"},
      {SomeHash(MakeOneDrive(0xF0, 0x11223344, 0x20, "hi")),
       sha1_hex + "_44332211_" + extra_hex + "_6869",
       sha1_hex + "_44332211_" + extra_hex + "_hi"},
      {SomeHash(MakeOneDrive(0, 0, 0x20, "hi")), extra_hex + "_6869",
       std::string(40, '0') + "_00000000_" + extra_hex + "_hi"},
  };
  // Generic-string hex keeps letters and digits and writes any other byte as two uppercase hex
  // digits. So a-b gives a2Db, and \xff, space and \x01 give FF, 20 and 01. An S3 value with an
  // empty etag prints without '_'.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.hex, c.hash.ToHexString());
    EXPECT_EQ(c.display, c.hash.ToDisplayString());
    std::ostringstream stream;
    // operator<< writes the display form, not the hex.
    stream << c.hash;
    EXPECT_EQ(c.display, stream.str());
  }
  HashYandex full = MakeYandex(1, 2);
  // A full Yandex value prints at exactly kHexSize characters.
  EXPECT_EQ(HashYandex::kHexSize, SomeHash(full).ToHexString().size());
}

TEST(SomeHashTest, TypeNamesReadBack) {
  struct Case {
    const char* name;
    SomeHash::HashType type;
  };
  // Names are exact and lowercase, and GenericString is named internal. HashTypeNames must list
  // the same names in this tag order.
  static constexpr Case kCases[] = {
      {"vt", SomeHash::Vt},           {"yandex", SomeHash::Yandex},
      {"dropbox", SomeHash::Dropbox}, {"google", SomeHash::Google},
      {"internal", SomeHash::GenericString}, {"onedrive", SomeHash::OneDrive},
      {"s3", SomeHash::S3},
  };
  std::vector<std::string> names;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    names.emplace_back(c.name);
    EXPECT_STREQ(c.name, SomeHash::HashTypeName(c.type));
    SomeHash::HashType type = SomeHash::None;
    EXPECT_TRUE(SomeHash::ParseHashTypeName(c.name, &type));
    EXPECT_EQ(c.type, type);
  }
  EXPECT_EQ(names, SomeHash::HashTypeNames());

  // None and tags past S3 have the empty name.
  EXPECT_STREQ("", SomeHash::HashTypeName(SomeHash::None));
  EXPECT_STREQ("", SomeHash::HashTypeName(static_cast<SomeHash::HashType>(8)));
  // Parsing rejects other case, trailing spaces and unknown or near-miss words, and on failure
  // leaves *type as it was.
  for (const char* text : {"", "VT", "s3 ", "md5", "generic", "none", "onedrive2"}) {
    SCOPED_TRACE(text);
    SomeHash::HashType type = SomeHash::Dropbox;
    EXPECT_FALSE(SomeHash::ParseHashTypeName(text, &type));
    EXPECT_EQ(SomeHash::Dropbox, type);
  }
}

TEST(SomeHashTest, WrongTypeAccessorLogsAndGivesZero) {
  HashDropbox dropbox;
  dropbox.content = Filled<32>(1);
  const SomeHash hash(dropbox);
  LogWatch watch;
  // Each wrong accessor logs one fatal naming the stored tag, 3 for Dropbox, and returns a zero or
  // empty value rather than the stored one.
  EXPECT_TRUE(hash.GetHashS3().IsZero());
  EXPECT_TRUE(hash.GetHashVt().IsZero());
  EXPECT_TRUE(hash.GetHashGenericString().empty());
  EXPECT_EQ(3u, watch.fatals());
  EXPECT_TRUE(watch.Contains("Hash type is not the same but 3."));
  // The right accessor does not log.
  EXPECT_EQ(dropbox.content, hash.GetHashDropbox().content);
  EXPECT_EQ(3u, watch.fatals());
}

// Copy and move assignment across types replace both the type and the value.
TEST(SomeHashTest, CopyAndMoveKeepTheValue) {
  SomeHash a(MakeS3(1, "etag-2"));
  SomeHash b(std::string("text"));
  b = a;
  EXPECT_TRUE(b.IsBytewiseEqualTo(a));
  SomeHash c(std::move(b));
  EXPECT_EQ("etag-2", c.GetHashS3().etag);
  c = SomeHash(Filled<20>(1));
  EXPECT_EQ(SomeHash::Vt, c.Type());
}

// ---------------------------------------------------------------- serialization

struct SerializedCase {
  const char* name;
  SomeHash hash;
  std::vector<uint8_t> bytes;
};

// Per type, the tag byte 0 to 7 is followed by Vt's 20 bytes, Yandex's MD5 then SHA-256, Dropbox's
// 32 content bytes, Google's 16, or OneDrive's SHA-1, CRC lowest byte first and 14 extra bytes.
// Generic strings, OneDrive texts and S3 etags end with a NUL. A Dropbox text is not written, so a
// vt value takes 21 bytes and a generic "abc" takes 5.
std::vector<SerializedCase> SerializedCases() {
  HashDropbox dropbox;
  dropbox.content = Filled<32>(0x30);
  dropbox.text = "not stored";
  return {
      {"none", SomeHash(), Bytes({0})},
      {"vt", SomeHash(Filled<20>(0x10)), Concat(Bytes({1}), BytesOf(Filled<20>(0x10)))},
      {"yandex", SomeHash(MakeYandex(0x20, 0x40)),
       Concat(Concat(Bytes({2}), BytesOf(Filled<16>(0x20))), BytesOf(Filled<32>(0x40)))},
      {"dropbox", SomeHash(dropbox), Concat(Bytes({3}), BytesOf(Filled<32>(0x30)))},
      {"google", SomeHash(Filled<16>(0x50)), Concat(Bytes({4}), BytesOf(Filled<16>(0x50)))},
      {"generic", SomeHash(std::string("abc")), Bytes({5, 0x61, 0x62, 0x63, 0})},
      {"generic empty", SomeHash(std::string()), Bytes({5, 0})},
      {"onedrive", SomeHash(MakeOneDrive(0x60, 0x11223344, 0x70, "t")),
       Concat(Concat(Concat(Bytes({6}), BytesOf(Filled<20>(0x60))),
                     Concat(Bytes({0x44, 0x33, 0x22, 0x11}), BytesOf(Filled<14>(0x70)))),
              Bytes({'t', 0}))},
      {"s3", SomeHash(MakeS3(0x80, "e-2")),
       Concat(Concat(Bytes({7}), BytesOf(Filled<16>(0x80))), Bytes({'e', '-', '2', 0}))},
      {"s3 no etag", SomeHash(MakeS3(0x80, "")),
       Concat(Concat(Bytes({7}), BytesOf(Filled<16>(0x80))), Bytes({0}))},
  };
}

TEST(SomeHashSerializationTest, WritesTheTableAndReadsItBack) {
  for (const SerializedCase& c : SerializedCases()) {
    SCOPED_TRACE(c.name);
    // Room to spare, with a canary after the exact size.
    std::vector<uint8_t> buffer(c.bytes.size() + 8, 0xEE);
    LogWatch watch;
    // Serialize returns the number of bytes written, here exactly the table's count; the canary
    // shows it wrote nothing further.
    ASSERT_EQ(c.bytes.size(), c.hash.Serialize(buffer.data(), buffer.size()));
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()));
    EXPECT_EQ(0xEE, buffer[c.bytes.size()]);

    // read starts as another type, so a pass shows Deserialize replaces it completely.
    SomeHash read(std::string("previous"));
    ASSERT_TRUE(SomeHash::Deserialize(&read, c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(c.hash.Type(), read.Type());
    // Everything but a Dropbox text survives.
    if (c.hash.Type() == SomeHash::Dropbox) {
      EXPECT_EQ(c.hash.GetHashDropbox().content, read.GetHashDropbox().content);
      EXPECT_TRUE(read.GetHashDropbox().text.empty());
    } else {
      EXPECT_TRUE(c.hash.IsBytewiseEqualTo(read));
      EXPECT_EQ(c.hash.ToDisplayString(), read.ToDisplayString());
    }
    EXPECT_EQ(0u, watch.fatals());
  }
}

TEST(SomeHashSerializationTest, EveryShortBufferFailsWithoutWritingPastIt) {
  for (const SerializedCase& c : SerializedCases()) {
    SCOPED_TRACE(c.name);
    // Every size below the exact one must return 0 and log one fatal. Bytes before size may be
    // written, but every byte at or after it must still hold 0xEE.
    for (size_t size = 0; size < c.bytes.size(); ++size) {
      SCOPED_TRACE(size);
      std::vector<uint8_t> buffer(c.bytes.size() + 4, 0xEE);
      LogWatch watch;
      EXPECT_EQ(0u, c.hash.Serialize(buffer.data(), size));
      EXPECT_EQ(1u, watch.fatals());
      EXPECT_TRUE(watch.Contains(" is too long to serialize("));
      for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(0xEE, buffer[i]) << i;
    }
  }
  LogWatch watch;
  uint8_t small[10];
  // A 10-byte buffer cannot hold a Vt value's 21 bytes; the message names tag 1.
  EXPECT_EQ(0u, SomeHash(Filled<20>(1)).Serialize(small, sizeof(small)));
  EXPECT_TRUE(watch.Contains("Hash 1 is too long to serialize(20): "));
}

TEST(SomeHashSerializationTest, EveryTruncatedBufferFails) {
  for (const SerializedCase& c : SerializedCases()) {
    SCOPED_TRACE(c.name);
    for (size_t size = 0; size < c.bytes.size(); ++size) {
      // None is skipped: its only shorter prefix is the empty buffer, which the table below
      // covers.
      if (c.hash.Type() == SomeHash::None) continue;
      SCOPED_TRACE(size);
      // An exact-size copy, so that ASan sees any read past it.
      std::vector<uint8_t> truncated(c.bytes.begin(), c.bytes.begin() + size);
      LogWatch watch;
      SomeHash out;
      // Each truncated prefix of a valid encoding fails with exactly one fatal.
      EXPECT_FALSE(SomeHash::Deserialize(&out, truncated.data(), truncated.size()));
      EXPECT_EQ(1u, watch.fatals());
    }
  }
  // The truncation messages give bytes needed, then bytes available. Tag 1 with 19 bytes has 20 of
  // the 21 needed, and Yandex's 3 bytes fall short of the 17 that tag plus MD5 need, checked
  // before the SHA-256. Strings with no NUL fail, and tags 8 and 'A' are unknown, with the tag
  // printed as a raw character.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  } const kCases[] = {
      {{}, "Empty buffer."},
      {Concat(Bytes({1}), std::vector<uint8_t>(19, 1)),
       "Hash 1 is truncated during deserialization(21 of 20)"},
      {Bytes({2, 1, 2}), "Hash 2 is truncated during deserialization(17 of 3)"},
      {Bytes({5, 0x61, 0x62}), "Failed to find string terminator inside buffer."},
      {Concat(Bytes({7}), std::vector<uint8_t>(16, 1)),
       "Failed to find string terminator inside buffer."},
      {Bytes({8, 0}), "Unhandled hash type: \x08"},
      {Bytes({'A'}), "Unhandled hash type: A"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    LogWatch watch;
    SomeHash out;
    EXPECT_FALSE(SomeHash::Deserialize(&out, c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(1u, watch.fatals());
    EXPECT_TRUE(watch.Contains(c.message));
  }
}

TEST(SomeHashSerializationTest, TrailingBytesAreIgnoredAndFieldsReadSoFarStay) {
  // out starts as a Vt value. A None tag with trailing bytes succeeds and empties it, and bytes
  // after a string's NUL are ignored.
  SomeHash out(Filled<20>(9));
  const std::vector<uint8_t> none = Bytes({0, 1, 2, 3});
  EXPECT_TRUE(SomeHash::Deserialize(&out, none.data(), none.size()));
  EXPECT_TRUE(out.IsEmpty());

  const std::vector<uint8_t> text = Bytes({5, 'h', 'i', 0, 'x', 'y'});
  EXPECT_TRUE(SomeHash::Deserialize(&out, text.data(), text.size()));
  EXPECT_EQ("hi", out.GetHashGenericString());

  // The MD5 was read before the tag's terminator went missing.
  std::vector<uint8_t> s3 = Concat(Bytes({7}), BytesOf(Filled<16>(3)));
  s3.push_back('e');
  LogWatch watch;
  // Failure does not roll back: the S3 type and the MD5 read before the missing terminator stay in
  // out.
  EXPECT_FALSE(SomeHash::Deserialize(&out, s3.data(), s3.size()));
  EXPECT_EQ(SomeHash::S3, out.Type());
  EXPECT_EQ(Filled<16>(3), out.GetHashS3().md5);
  EXPECT_EQ(1u, watch.fatals());
}

}  // namespace
