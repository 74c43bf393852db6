// The pull reader of S3's XML answers: what it gives for well-formed
// documents, and that it refuses malformed ones.

#include "services/s3/list_xml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "services/s3/list_objects_parser.h"
#include "tests/support/log_watch.h"

namespace {

using s3::ListXmlReader;

// The tokens of |doc| as "<name" and ">name", the text of elements named
// "t" read whole as "=text"; "!" and the reason on an error.
std::string Walk(const std::string& doc) {
  // Each Next call yields one token; the loop ends only on kEndDocument, which returns what was
  // gathered, or on kError, which appends "!" and the reader's reason.
  ListXmlReader reader(doc);
  std::string out;
  for (;;) {
    const ListXmlReader::Token token = reader.Next();
    if (token == ListXmlReader::kEndDocument) return out;
    if (token == ListXmlReader::kError) return out + "!" + reader.ErrorString();
    // ReadElementText consumes the whole "t" element, its end tag included, so no ">t" is ever
    // printed; the case "<a><t>one<b>skipped</b>two<c/></t></a>" gives "=onetwo", showing that
    // only the element's own text is joined and nested elements are dropped.
    if (token == ListXmlReader::kStartElement && reader.Name() == "t") {
      std::string text;
      if (!reader.ReadElementText(&text)) return out + "!" + reader.ErrorString();
      out += "=" + text + " ";
      continue;
    }
    // Every token that is not a start is printed as an end. The "text between" case expects "<a <b
    // >b >a ", so text, comments and processing instructions outside "t" yield no token here.
    out += (token == ListXmlReader::kStartElement ? "<" : ">") + std::string(reader.Name()) + " ";
  }
}

TEST(ListXmlReaderTest, WellFormedDocuments) {
  // Each pair is a document and its expected walk. "<a/>" gives both a start and an end, a
  // namespace prefix is stripped ("s3:a" is read as "a"), a leading byte-order mark and the
  // declaration are skipped, and character references become UTF-8 ("&#x41;" becomes "A").
  const std::pair<std::string, std::string> cases[] = {
      {"<a/>", "<a >a "},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a></a>\n", "<a >a "},
      {"<s3:a xmlns:s3=\"urn:x\"><s3:b x='1' y = \"2\"/></s3:a>", "<a <b >b >a "},
      {"<a><t>x &amp; y &lt;&gt; &quot;&apos; &#233;&#x41;</t></a>",
       "<a =x & y <> \"' \xC3\xA9" "A >a "},
      {"<a><t>one<b>skipped</b>two<c/></t></a>", "<a =onetwo >a "},
      {"<a><t><![CDATA[<raw & text>]]>!</t></a>", "<a =<raw & text>! >a "},
      {"<a><!-- note --><?pi x?><t>\xD0\xBF\xD1\x80\xD0\xB8</t></a><!-- end -->",
       "<a =\xD0\xBF\xD1\x80\xD0\xB8 >a "},
      {"<a><t/><t></t></a>", "<a = = >a "},
      {"<a>text between<b>x</b>&amp;</a>", "<a <b >b >a "},
  };
  // The document is streamed after a failure so the message names the case that broke.
  for (const auto& [doc, expected] : cases) EXPECT_EQ(expected, Walk(doc)) << doc;
}

TEST(ListXmlReaderTest, MalformedDocumentsAreRefused) {
  // Each document must fail somewhere: no root or only blanks, stray text, unbalanced or crossed
  // tags, a second root or trailing text, unknown, empty or out-of-range references, bad bytes or
  // control characters in text, malformed attributes, any DOCTYPE (so no entity can be declared),
  // unterminated comments or CDATA, and bad or truncated tag names.
  const char* cases[] = {
      "",
      "   ",
      "text",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a></a><b></b>",
      "<a></a>trailing",
      "<a><t>&unknown;</t></a>",
      "<a><t>&#0;</t></a>",
      "<a><t>&#xD800;</t></a>",
      "<a><t>& alone</t></a>",
      "<a><t>\xC3</t></a>",
      "<a><t>\xED\xA0\x80</t></a>",
      "<a><t>\x01</t></a>",
      "<a x=1></a>",
      "<a x=\"1></a>",
      "<a x=\"<\"></a>",
      "<a x></a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a><!DOCTYPE a></a>",
      "<a><!-- open </a>",
      "<a><![CDATA[ open </a>",
      "<1a></1a>",
      "<></>",
      "<a",
      "</a>",
  };
  for (const char* doc : cases) {
    const std::string walked = Walk(doc);
    // Only the presence of "!" is checked, not the reason. Walk stops at the first error, so the
    // reason reported is always that of the first fault.
    EXPECT_NE(std::string::npos, walked.find('!')) << "'" << doc << "' gave " << walked;
  }
}

// A page as S3 sends it, with every field the object reader takes.
TEST(ListXmlReaderTest, PageParserReadsObjectsPrefixesAndToken) {
  // The page exercises each field the object reader takes. The first key has a leading "/" and an
  // entity, the nested Owner element must be skipped, the second size is the largest uint64_t, and
  // the third object has an unparsable time and a negative size.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
      "<Contents><Key>/a &amp; b.txt</Key><LastModified>2026-12-01T10:00:00.250Z</LastModified>"
      "<ETag>&quot;0CC175B9C0F1B6A831C399E269772661&quot;</ETag><Size>5</Size>"
      "<Owner><ID>x</ID></Owner></Contents>"
      "<Contents><Key>big</Key><LastModified>2026-12-01T11:00:00+01:00</LastModified>"
      "<ETag>\"abc-3\"</ETag><Size>18446744073709551615</Size></Contents>"
      "<Contents><Key>bad</Key><LastModified>yesterday</LastModified>"
      "<ETag>\"e\"</ETag><Size>-1</Size></Contents>"
      "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>t/+=</NextContinuationToken></ListBucketResult>";
  std::vector<s3::S3ObjectInfo> objects;
  std::vector<std::string> prefixes;
  std::string token;
  testing_env::LogWatch log;
  // The first callback receives the reader at each object and reads it with ReadObjectInfo. The
  // second receives each common prefix. Both return true to go on, and the continuation token is
  // written through the last argument.
  ASSERT_EQ(FileSystem::Succeeded,
            s3::ParseListObjectsPage(
                page,
                [&](ListXmlReader* reader) {
                  objects.push_back(s3::ReadObjectInfo(reader));
                  return true;
                },
                [&](const std::string& prefix) {
                  prefixes.push_back(prefix);
                  return true;
                },
                &token));
  ASSERT_EQ(3u, objects.size());
  // The leading "/" of the listed key is dropped and "&amp;" is decoded.
  EXPECT_EQ("a & b.txt", objects[0].key);
  // The uppercase hex of the ETag comes back lowercased, with its quotes kept.
  EXPECT_EQ("\"0cc175b9c0f1b6a831c399e269772661\"", objects[0].etag);
  EXPECT_EQ(5u, objects[0].size);
  EXPECT_TRUE(objects[0].IsValid());
  EXPECT_EQ(1796119200, objects[0].lastModified.toSecsSinceEpoch());
  // For a plain ETag the hash holds the MD5 parsed from the hex and leaves the etag text empty;
  // the next object, whose ETag ends in "-3", keeps the text and has a zero MD5.
  EXPECT_EQ("0CC175B9C0F1B6A831C399E269772661", objects[0].Hash().md5.ToHexString());
  EXPECT_TRUE(objects[0].Hash().etag.empty());
  // The second time, an hour later on a clock one hour ahead, is the same instant as the first;
  // toSecsSinceEpoch drops the first time's quarter second, so both give the same count.
  EXPECT_EQ(1796119200, objects[1].lastModified.toSecsSinceEpoch());
  EXPECT_EQ(18446744073709551615u, objects[1].size);
  EXPECT_EQ("\"abc-3\"", objects[1].Hash().etag);
  EXPECT_TRUE(objects[1].Hash().md5.IsZero());
  // A bad size or time does not fail the page: the object is still passed on, marked invalid, and
  // the size failure is logged.
  EXPECT_FALSE(objects[2].IsValid());
  EXPECT_FALSE(objects[2].sizeValid);
  EXPECT_FALSE(objects[2].lastModified.isValid());
  EXPECT_TRUE(log.Contains("Failed to parse size of object"));
  EXPECT_EQ(std::vector<std::string>{"p/"}, prefixes);
  EXPECT_EQ("t/+=", token);

  // A callback's refusal, and a broken page, are Fatal.
  EXPECT_EQ(FileSystem::Fatal,
            s3::ParseListObjectsPage(page, [](ListXmlReader*) { return false; }, nullptr, &token));
  // The callback refuses the first object, so parsing stops there with Fatal and logs the
  // response.
  EXPECT_TRUE(log.Contains("Failed to process next node, response: "));
  // Half the page is cut off mid-document. The callback reports the reader's error state as its
  // answer, and the broken XML is logged as a parse failure.
  EXPECT_EQ(FileSystem::Fatal,
            s3::ParseListObjectsPage(page.substr(0, page.size() / 2),
                                     [](ListXmlReader* reader) {
                                       s3::ReadObjectInfo(reader);
                                       return !reader->HasError();
                                     },
                                     nullptr, &token));
  EXPECT_TRUE(log.Contains("Failed to parse xml from: "));
}

}  // namespace
