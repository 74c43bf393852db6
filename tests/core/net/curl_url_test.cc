/*
 * Tests the CurlUrl wrapper, which parses a whole URL with Set and then hands out single parts
 * through Get, each call filling a string and returning whether that part exists. The first test
 * checks a table of URLs against the parts the engine would send: dot segments stay in the path
 * unresolved, a missing port is filled from the scheme, host case is kept, and an empty path reads
 * as "/". The second test checks that inputs the parser rejects make Set fail and leave no part
 * readable.
 */
#include "core/net/curl_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Part = CurlUrl::Part;

// What the signer and the redirect check take from a URL is what the engine
// sends: paths as written, the scheme's port when none is named.
TEST(CurlUrlTest, PartsAreWhatTheEngineSends) {
  // query is nullptr when the URL has none; Get for kQuery must then return false rather than an
  // empty string.
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;  // nullptr: none
  };
  const Case kCases[] = {
      {"https://s3.example.com/bucket/x/../victim", "https", "s3.example.com", "443",
       "/bucket/x/../victim", nullptr},
      {"https://s3.example.com/bucket/a/./b/..?uploads=", "https", "s3.example.com", "443",
       "/bucket/a/./b/..", "uploads="},
      {"http://127.0.0.1:9000/b/k%20ey?partNumber=1&uploadId=u", "http", "127.0.0.1", "9000",
       "/b/k%20ey", "partNumber=1&uploadId=u"},
      {"http://Example.COM", "http", "Example.COM", "80", "/", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    CurlUrl url;
    // A fresh CurlUrl must be valid before anything is set, so a failing Set below is a parse
    // failure and not a failed construction.
    ASSERT_TRUE(url.valid());
    ASSERT_TRUE(url.Set(c.url));
    std::string scheme, host, port, path, query;
    EXPECT_TRUE(url.Get(Part::kScheme, &scheme));
    EXPECT_TRUE(url.Get(Part::kHost, &host));
    EXPECT_TRUE(url.Get(Part::kPort, &port));
    EXPECT_TRUE(url.Get(Part::kPath, &path));
    EXPECT_EQ(c.scheme, scheme);
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.query != nullptr, url.Get(Part::kQuery, &query));
    if (c.query != nullptr) EXPECT_EQ(c.query, query);
  }
}

TEST(CurlUrlTest, RefusesWhatTheEngineCannotSend) {
  // An empty string, text with no scheme, a scheme with no host and an unknown scheme must each be
  // refused.
  for (const char* text : {"", "no scheme at all", "https://", "gopher-x://host/"}) {
    SCOPED_TRACE(text);
    CurlUrl url;
    EXPECT_FALSE(url.Set(text));
    std::string host;
    // After a refused Set no host is readable either, so nothing is left from a partial parse.
    EXPECT_FALSE(url.Get(Part::kHost, &host));
  }
}

}  // namespace
