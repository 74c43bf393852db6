// The readers of raw response header blocks.

#include "core/net/http_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "core/infra/logger.h"
#include "core/net/url_processor.h"
#include "tests/support/log_watch.h"

namespace {

TEST(HttpHeadersTest, HeaderLookup) {
  // An S3 PUT answer: ETag is the first header after the status line.
  const std::string put_answer =
      "HTTP/1.1 200 OK\r\n"
      "ETag: \"9b2cf535f27731c974343645a3985328\"\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  EXPECT_EQ("\"9b2cf535f27731c974343645a3985328\"",
            GetValueFromHTTPHeaders(put_answer, "ETag", true));
  EXPECT_EQ("0", GetValueFromHTTPHeaders(put_answer, "content-length", true));
  EXPECT_EQ("", GetValueFromHTTPHeaders(put_answer, "Content-Type", true));
  EXPECT_EQ("", GetValueFromHTTPHeaders(put_answer, "HTTP/1.1 200 OK\r\nETag", true));

  // Two answers in one block (a redirect, then the object).
  const std::string two_answers =
      "HTTP/1.1 301 Moved\r\nLocation: https://b/\r\nX-Id:  first \r\n\r\n"
      "HTTP/1.1 200 OK\r\nx-id:\tsecond\r\nEmpty:\r\n\r\n";
  EXPECT_EQ("first", GetValueFromHTTPHeaders(two_answers, "X-Id", true));
  EXPECT_EQ("second", GetValueFromHTTPHeaders(two_answers, "X-Id", false));
  EXPECT_EQ("", GetValueFromHTTPHeaders(two_answers, "Empty", false));
  EXPECT_EQ("https://b/", GetValueFromHTTPHeaders(two_answers, "Location", true));
  EXPECT_EQ("v", GetValueFromHTTPHeaders("Name: v", "Name", true));  // No line feed.
}

TEST(HttpHeadersTest, TotalPayloadSize) {
  EXPECT_EQ("1000", GetTotalPayloadSizeFromHTTPHeaders(
                        "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/1000\r\n"
                        "Content-Length: 100\r\n\r\n"));
  EXPECT_EQ("100", GetTotalPayloadSizeFromHTTPHeaders(
                       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"));
  EXPECT_EQ("", GetTotalPayloadSizeFromHTTPHeaders("HTTP/1.1 200 OK\r\n\r\n"));
  testing_env::LogWatch counter;
  EXPECT_EQ("", GetTotalPayloadSizeFromHTTPHeaders("Content-Range: bytes 0-99\r\n"));
  EXPECT_EQ("", GetTotalPayloadSizeFromHTTPHeaders("Content-Range: bytes 0-99/*\r\n"));
  EXPECT_EQ(2u, counter.fatals());
  std::string log;
  LoggerWrapper::Get(&log);
  EXPECT_NE(std::string::npos, log.find("Failed to parse content range: bytes 0-99\n"));
  EXPECT_NE(std::string::npos, log.find("Failed to parse content range total bytes str: *\n"));
}

// The headers of an interim answer or of a redirect are not the final
// answer's: each status line starts the search over.
TEST(HttpHeadersTest, FinalAnswerOnly) {
  const std::string redirected =
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://b/k\r\n"
      "ETag: \"redirect\"\r\nContent-Range: bytes 0-9/100\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ("", GetValueFromHTTPHeaders(redirected, "ETag", false));
  EXPECT_EQ("", GetValueFromHTTPHeaders(redirected, "Content-Range", false));
  EXPECT_EQ("5", GetTotalPayloadSizeFromHTTPHeaders(redirected));
  EXPECT_FALSE(URLProcessor::CheckRangeInResponseHeaders(redirected, 100, 0, 9));
  // The earliest answer's value is still there for those who ask for it.
  EXPECT_EQ("\"redirect\"", GetValueFromHTTPHeaders(redirected, "ETag", true));
  EXPECT_EQ("https://b/k", GetValueFromHTTPHeaders(redirected, "Location", true));

  const std::string interim =
      "HTTP/1.1 100 Continue\r\nX-Step: interim\r\n\r\n"
      "HTTP/1.1 206 Partial Content\r\nx-step: final\r\nX-Step: last\r\n"
      "Content-Range: bytes 10-19/100\r\n\r\n";
  EXPECT_EQ("last", GetValueFromHTTPHeaders(interim, "X-Step", false));
  EXPECT_EQ("interim", GetValueFromHTTPHeaders(interim, "X-Step", true));
  EXPECT_TRUE(URLProcessor::CheckRangeInResponseHeaders(interim, 100, 10, 19));
}

}  // namespace
