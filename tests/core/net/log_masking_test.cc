// What log lines carry in place of secrets, and how the system proxy list
// is read: pure text, no engine.

#include "core/net/log_masking.h"

#include <gtest/gtest.h>

#include "core/net/proxy_config.h"

namespace {

TEST(LogMaskingTest, StripUserinfo) {
  struct Case {
    const char* input;
    const char* expected;
  } const kCases[] = {
      {"http://alice:pass@proxy:3128", "http://proxy:3128"},
      {"Using system proxy: http://alice:pass@proxy:3128/", "Using system proxy: http://proxy:3128/"},
      {"alice:pass@proxy:3128", "proxy:3128"},
      {"socks5h://bob@10.0.0.1:1080", "socks5h://10.0.0.1:1080"},
      {"https://host/path@not-userinfo", "https://host/path@not-userinfo"},
      {"mail alice@example.com today", "mail alice@example.com today"},
      {"\"http://u:p@h\" and http://h2", "\"http://h\" and http://h2"},
      {"http://a:b@c:d@host/x", "http://host/x"},
      {"", ""},
      {"plain text / with ? marks", "plain text / with ? marks"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.expected, log_masking::StripUserinfo(c.input));
  }
}

TEST(LogMaskingTest, MaskUrlsHidesSecretQueryValues) {
  struct Case {
    const char* input;
    const char* expected;
  } const kCases[] = {
      {"https://m.example/v1?e=alice@example.com&iid=42&ev=start",
       "https://m.example/v1?e=<masked>&iid=<masked>&ev=start"},
      {"get \"https://h/f?access_token=abc&x=1\".", "get \"https://h/f?access_token=<masked>&x=1\"."},
      {"https://h/f?RefreshToken=abc", "https://h/f?RefreshToken=<masked>"},
      {"https://b.s3/k?X-Amz-Signature=ff&X-Amz-Credential=AK%2F1&X-Amz-Security-Token=t",
       "https://b.s3/k?X-Amz-Signature=<masked>&X-Amz-Credential=<masked>"
       "&X-Amz-Security-Token=<masked>"},
      {"https://h/?password=p&secret=s&user=u", "https://h/?password=<masked>&secret=<masked>&user=u"},
      {"https://h/?email=x&event=e", "https://h/?email=x&event=e"},
      {"https://u:p@h/?token", "https://h/?token"},
      {"https://h/a?e=1#frag?token=2", "https://h/a?e=<masked>#frag?token=<masked>"},
      {"What? Nothing.", "What? Nothing."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.expected, log_masking::MaskUrls(c.input));
  }
}

TEST(LogMaskingTest, MaskJsonSecretsHidesTokenValues) {
  struct Case {
    const char* input;
    const char* expected;
  } const kCases[] = {
      {R"({"access_token":"a+b/c=","expires_in":3600,"refresh_token":"r\"q"})",
       R"({"access_token":"<masked>","expires_in":3600,"refresh_token":"<masked>"})"},
      {R"({ "tsa_token" : "t", "error": "x", "error_code": 15 })",
       R"({ "tsa_token" : "<masked>", "error": "x", "error_code": 15 })"},
      // Not a string: masked up to the next member, a container whole.
      {R"({"AccessToken": 12345, "password": null})",
       R"({"AccessToken": <masked>, "password": <masked>})"},
      {R"({"x":{"refresh_token":["a",{"id_token":"]"}]},"y":1})",
       R"({"x":{"refresh_token":<masked>},"y":1})"},
      // A name inside a value, a value cut short, a name without a value.
      {R"({"note":"access_token","access_token":"abc)", R"({"note":"access_token","access_token":"<masked>")"},
      {R"({"access_token")", R"({"access_token")"},
      {R"({"captcha_url":"https://c.example/p?token=abc&k=1"})",
       R"({"captcha_url":"https://c.example/p?token=<masked>&k=1"})"},
      {"<html>bad gateway</html>", "<html>bad gateway</html>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.expected, log_masking::MaskJsonSecrets(c.input));
  }
}

TEST(LogMaskingTest, SecretHeadersAndTheRequestLine) {
  const std::string sent =
      "GET /v1/list?session_token=abc&n=1 HTTP/1.1\r\n"
      "Host: h\r\n"
      "authorization: AWS4-HMAC-SHA256 Credential=AK/1, Signature=ff\r\n"
      "Proxy-Authorization: Basic YWxpY2U6cGFzcw==\r\n"
      "Cookie: s=1\r\n"
      "X-Amz-Security-Token: tok\r\n"
      "X-Amz-Date: 20261211T000000Z\r\n";
  EXPECT_EQ(
      "GET /v1/list?session_token=<masked>&n=1 HTTP/1.1\r\n"
      "Host: h\r\n"
      "authorization: <masked>\r\n"
      "Proxy-Authorization: <masked>\r\n"
      "Cookie: <masked>\r\n"
      "X-Amz-Security-Token: <masked>\r\n"
      "X-Amz-Date: 20261211T000000Z\r\n",
      log_masking::MaskSecretHeaders(sent));
  EXPECT_EQ("Set-Cookie: <masked>", log_masking::MaskSecretHeaders("Set-Cookie: a=b"));
}

TEST(LogMaskingTest, CapForLog) {
  EXPECT_EQ("short", log_masking::CapForLog("short"));
  EXPECT_EQ(std::string(4096, 'x'), log_masking::CapForLog(std::string(4096, 'x')));
  EXPECT_EQ(std::string(4096, 'x') + "... (5000 bytes)",
            log_masking::CapForLog(std::string(5000, 'x')));
  EXPECT_EQ("ab... (3 bytes)", log_masking::CapForLog("abc", 2));
}

TEST(ProxyConfigTest, ChooseSystemProxy) {
  struct Case {
    const char* list;
    const char* bypass;
    const char* proxy;
    const char* libcurl_bypass;
  } const kCases[] = {
      {"", "", "", ""},
      {"proxy:3128", "", "proxy:3128", ""},
      {"https=secure:443;http=plain:80", "", "secure:443", ""},
      {"ftp=f:21 socks=s:1080", "", "", ""},
      {"ftp=f:21;fallback:8080", "", "fallback:8080", ""},
      {"http=http://u:p@p:3128", "localhost;*.corp;<local>", "http://u:p@p:3128",
       "localhost,*.corp,"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    const net_internal::SystemProxy chosen = net_internal::ChooseSystemProxy(c.list, c.bypass);
    EXPECT_EQ(c.proxy, chosen.proxy);
    EXPECT_EQ(c.libcurl_bypass, chosen.bypass);
  }
}

}  // namespace
