// The request engine against real servers on loopback: nginx over HTTP and
// HTTPS (certificates of a test CA made for the run), and HTTP and SOCKS
// proxies.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/auth_info_provider.h"
#include "core/net/dispatcher_url.h"
#include "core/net/url_processor_impl.h"
#include "tests/support/log_watch.h"
#include "tests/support/read_all.h"
#include "tests/support/shared_servers.h"
#include "tests/support/test_env.h"

namespace {

using testing_env::ReadFile;
using testing_env::ReadAll;
using testing_env::SharedServer;
using testing_env::SharedServerInfo;
using testing_env::WriteFile;

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 13 + i / 997) % 256);
  return out;
}


class RealServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(URLProcessor::GlobalOpen());
    nginx_ = &SharedServer("nginx");
    ASSERT_TRUE(nginx_->ok()) << nginx_->error;
    dir_ = &nginx_->dir;
    // The test CA, trusted the way an application adds a root.
    EXPECT_EQ(1, URLProcessorImpl::AddTrustedRootCertificates(ReadFile(nginx_->ca)));
  }

  void SetUp() override {
    ASSERT_NE(nullptr, nginx_);
    ASSERT_TRUE(nginx_->ok()) << nginx_->error;
    NetworkSettings direct;
    direct.mode = NetworkSettings::kNoProxy;
    URLProcessorImpl::SetSettings(direct);
  }

  std::shared_ptr<URLProcessor> NewProcessor(std::string* headers = nullptr) {
    auto processor = factory_.CreateUrlProcessor(false);
    processor->Open(headers);
    return processor;
  }
  static DispatcherUrl Http(const std::string& path) {
    return DispatcherUrl::FromString("http://127.0.0.1:" + std::to_string(nginx_->port(0)) + path);
  }
  // HTTPS to "localhost", pinned to 127.0.0.1 through the resolver entry.
  static DispatcherUrl Https(size_t server, const std::string& path) {
    return DispatcherUrl("https://localhost:" + std::to_string(nginx_->port(server)) + path,
                         "127.0.0.1");
  }
  static std::string Www() { return *dir_ + "/www"; }

  URLProcessor::Result Fetch(const DispatcherUrl& url, std::string* body, bool verify = true) {
    auto processor = NewProcessor();
    processor->Get(url, false, verify, URLProcessor::Range(), false, {});
    ReadAll(processor.get(), body);
    return processor->Finish();
  }

  static const std::string* dir_;
  static const SharedServerInfo* nginx_;
  URLProcessorFactoryImpl factory_{"korvo-test", "client"};
};

const std::string* RealServersTest::dir_ = nullptr;
const SharedServerInfo* RealServersTest::nginx_ = nullptr;

TEST_F(RealServersTest, TlsTrustsExactlyWhatItShould) {
  const std::string small = ReadFile(Www() + "/files/small.bin");
  std::string body;
  // Pinned resolution: "localhost" must reach 127.0.0.1 through the entry.
  ASSERT_EQ("localhost:" + std::to_string(nginx_->port(1)) + ":127.0.0.1",
            Https(1, "/").Resolver());
  EXPECT_EQ(URLProcessor::SUCCEEDED, Fetch(Https(1, "/files/small.bin"), &body));
  EXPECT_EQ(small, body);
  struct Case {
    size_t server;
    const char* what;
  } const kRefused[] = {{2, "another CA"}, {3, "expired"}, {4, "another host name"}};
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.what);
    testing_env::LogWatch watch;
    body.clear();
    EXPECT_EQ(URLProcessor::SSL_FAILED, Fetch(Https(c.server, "/files/small.bin"), &body));
    EXPECT_TRUE(body.empty());
  }
  // Without verification the foreign certificate is accepted.
  body.clear();
  EXPECT_EQ(URLProcessor::SUCCEEDED, Fetch(Https(2, "/files/small.bin"), &body, false));
  EXPECT_EQ(small, body);
}

TEST_F(RealServersTest, BodiesFromEmptyTo64MiBAndRanges) {
  WriteFile(Www() + "/files/empty.bin", "");
  const std::string big = Pattern(64 * 1024 * 1024);
  WriteFile(Www() + "/files/big.bin", big);
  std::string body;
  EXPECT_EQ(URLProcessor::SUCCEEDED, Fetch(Http("/files/empty.bin"), &body));
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(URLProcessor::SUCCEEDED, Fetch(Https(1, "/files/big.bin"), &body));
  EXPECT_TRUE(body == big);

  std::string headers;
  auto processor = NewProcessor(&headers);
  processor->Get(Http("/files/big.bin"), false, true, URLProcessor::Range(1000, 1999), false, {});
  body.clear();
  ReadAll(processor.get(), &body);
  EXPECT_EQ(URLProcessor::SUCCEEDED, processor->Finish());
  EXPECT_EQ(206, processor->LastResponseCode());
  EXPECT_EQ(big.substr(1000, 1000), body);
  EXPECT_TRUE(URLProcessor::CheckRangeInResponseHeaders(headers, big.size(), 1000, 1999));
  EXPECT_FALSE(URLProcessor::CheckRangeInResponseHeaders(headers, big.size(), 5, boost::none));
}

// A credential that puts a recognisable value into the header lines nginx
// logs: one of its own (X-Korvo-Auth) and the signing kind (X-Amz-Date).
class MarkedAuth final : public AuthInfoProvider {
 public:
  explicit MarkedAuth(std::string value) : value_(std::move(value)) {}
  std::string HttpHeader() const override { return "X-Korvo-Auth: " + value_; }
  std::vector<std::string> HttpHeaders(const std::string&, const std::string&,
                                       const std::vector<std::string>&) override {
    return {"X-Amz-Date: " + value_};
  }
  std::string UrlParams(const std::string&) const override { return std::string(); }

 private:
  std::string value_;
};

// The access log lines of requests that came in on |port| for |path| and
// carry |value| in any logged header.
size_t LinesWith(int port, const std::string& path, const std::string& value) {
  size_t count = 0;
  for (const std::string& line : testing_env::NginxAccessLogLines(" " + path + " ")) {
    if (line.rfind(std::to_string(port) + " ", 0) == 0 &&
        line.find(value) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST_F(RealServersTest, RedirectsCarryCredentialsOnlyToTheirOriginAndNeverToPlainHttp) {
  auto fetch = [&](const DispatcherUrl& url, const std::string& secret, std::string* body,
                   int* code) {
    auto processor = NewProcessor();
    processor->SetAuthInfo(std::make_shared<MarkedAuth>(secret));
    processor->Get(url, true, true, URLProcessor::Range(), true, {});
    processor->ReadResponseCode();
    *code = processor->LastResponseCode();
    ReadAll(processor.get(), body);
    return processor->Finish();
  };
  const std::string small = ReadFile(Www() + "/files/small.bin");
  std::string body;
  int code = 0;

  // To another origin (http to https on another port): followed, without
  // the credential lines.
  const std::string away = "KVSECRET-redirect-away";
  EXPECT_EQ(URLProcessor::SUCCEEDED, fetch(Http("/redirect-to-tls"), away, &body, &code));
  EXPECT_EQ(200, code);
  EXPECT_EQ(small, body);
  EXPECT_EQ(1u, LinesWith(nginx_->port(0), "/redirect-to-tls", "x_korvo_auth=\"" + away));
  EXPECT_EQ(1u, LinesWith(nginx_->port(0), "/redirect-to-tls", "x_amz_date=\"" + away));
  EXPECT_EQ(0u, LinesWith(nginx_->port(1), "/files/small.bin", away));

  // Within the origin: the credentials go along.
  const std::string same = "KVSECRET-redirect-same";
  body.clear();
  EXPECT_EQ(URLProcessor::SUCCEEDED, fetch(Https(1, "/redirect-same"), same, &body, &code));
  EXPECT_EQ(small, body);
  EXPECT_EQ(1u, LinesWith(nginx_->port(1), "/files/small.bin", "x_korvo_auth=\"" + same));

  // From https to http: not followed at all; the redirect is the answer.
  const std::string down = "KVSECRET-redirect-down";
  testing_env::LogWatch watch;
  body.clear();
  EXPECT_EQ(URLProcessor::OTHER_FAILED, fetch(Https(1, "/redirect-to-plain"), down, &body, &code));
  EXPECT_EQ(302, code);
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(watch.Contains("Redirect from https to \"http://127.0.0.1:" +
                             std::to_string(nginx_->port(0)) + "/files/small.bin\" refused."));
  EXPECT_EQ(1u, LinesWith(nginx_->port(1), "/redirect-to-plain", down));
  EXPECT_EQ(0u, LinesWith(nginx_->port(0), "/files/small.bin", down));
  // Nor without credentials.
  auto plain = NewProcessor();
  plain->Get(Https(1, "/redirect-to-plain"), false, true, URLProcessor::Range(), true, {});
  body.clear();
  ReadAll(plain.get(), &body);
  EXPECT_EQ(URLProcessor::OTHER_FAILED, plain->Finish());
}

TEST_F(RealServersTest, RedirectsStatusesAndCompression) {
  auto processor = NewProcessor();
  processor->Get(Http("/redirect"), false, true, URLProcessor::Range(), true, {});
  EXPECT_EQ(InputStream::kData, processor->ReadResponseCode());
  EXPECT_EQ(200, processor->LastResponseCode());
  std::string body;
  ReadAll(processor.get(), &body);
  EXPECT_EQ(ReadFile(Www() + "/files/small.bin"), body);
  EXPECT_EQ(URLProcessor::SUCCEEDED, processor->Finish());

  struct Case {
    const char* path;
    URLProcessor::Result result;
  } const kCases[] = {{"/forbidden", URLProcessor::FORBIDDEN},
                      {"/limited", URLProcessor::LINK_LIMIT},
                      {"/blocked", URLProcessor::BLOB_BLOCKED},
                      {"/missing", URLProcessor::NOT_FOUND}};
  for (const Case& c : kCases) {
    body.clear();
    EXPECT_EQ(c.result, Fetch(Http(c.path), &body)) << c.path;
  }

  // gzip on the wire, text in the buffer.
  const std::string text = ReadFile(Www() + "/files/text.txt");
  for (auto mode : {URLProcessor::kGzip, URLProcessor::kGzipDeflate, URLProcessor::kAnyEncoding,
                    URLProcessor::kNoDecoding}) {
    std::string headers;
    auto compressed = NewProcessor(&headers);
    compressed->SetCompressionMode(mode);
    compressed->Get(Http("/files/text.txt"), false, true, URLProcessor::Range(), false, {});
    body.clear();
    ReadAll(compressed.get(), &body);
    EXPECT_EQ(URLProcessor::SUCCEEDED, compressed->Finish());
    EXPECT_EQ(text, body) << mode;
    EXPECT_EQ(mode != URLProcessor::kNoDecoding,
              headers.find("Content-Encoding: gzip") != std::string::npos)
        << mode;
  }
}

TEST_F(RealServersTest, UploadsInManyWritesAndSlowBodies) {
  const std::string content = Pattern(5 * 1000 * 1000 + 7);
  auto processor = NewProcessor();
  processor->Put(Http("/upload/x.bin"), content.size(), false, {}, nullptr);
  for (size_t offset = 0; offset < content.size(); offset += 100000) {
    ASSERT_EQ(OutputStream::kAccepted,
              processor->Write(std::string_view(content).substr(offset, 100000)));
  }
  EXPECT_EQ(URLProcessor::CREATED, processor->Finish());
  EXPECT_TRUE(ReadFile(Www() + "/upload/x.bin") == content);

  // A body sent slowly: read whole, then stopped in the middle.
  std::string body;
  EXPECT_EQ(URLProcessor::SUCCEEDED, Fetch(Http("/slow/body.bin"), &body));
  EXPECT_EQ(300000u, body.size());
  auto slow = NewProcessor();
  slow->Get(Http("/slow/body.bin"), false, true, URLProcessor::Range(), false, {});
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    slow->Stop();
  });
  body.clear();
  EXPECT_EQ(InputStream::kStopped, ReadAll(slow.get(), &body, 4096));
  stopper.join();
  EXPECT_LT(body.size(), 300000u);
  EXPECT_EQ(URLProcessor::STOPPED, slow->Finish());
}

// ---------------------------------------------------------------- proxies

class ProxyServersTest : public RealServersTest {
 protected:
  // Fetches small.bin over plain HTTP with |settings|; |query| tells the
  // request apart in the logs of the proxies, which the run shares.
  URLProcessor::Result FetchThrough(const NetworkSettings& settings, std::string* body,
                                    const std::string& query = "") {
    URLProcessorImpl::SetSettings(settings);
    URLProcessorImpl::ResetSystemProxyCacheForTesting();
    return Fetch(Http("/files/small.bin" + query), body);
  }
};

NetworkSettings Manual(int type, int port, const std::string& user, const std::string& password) {
  NetworkSettings settings;
  settings.mode = NetworkSettings::kManualProxy;
  settings.type = type;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.auth = !user.empty();
  settings.user = user;
  settings.password = password;
  return settings;
}

TEST_F(ProxyServersTest, HttpProxyWithCredentials) {
  const SharedServerInfo& proxy = SharedServer("tinyproxy");
  ASSERT_TRUE(proxy.ok()) << proxy.error;
  const std::string& dir = proxy.dir;
  std::string body;
  EXPECT_EQ(URLProcessor::SUCCEEDED,
            FetchThrough(Manual(NetworkSettings::kHttp, proxy.port(), "korvo", "KVSECRET-proxy"),
                         &body, "?engine-manual"));
  EXPECT_EQ(1024u, body.size());
  EXPECT_NE(std::string::npos, ReadFile(dir + "/tinyproxy.log").find("/files/small.bin?engine-manual"));
  // Wrong credentials: the proxy answers 407.
  body.clear();
  EXPECT_EQ(URLProcessor::OTHER_FAILED,
            FetchThrough(Manual(NetworkSettings::kHttp, proxy.port(), "korvo", "wrong"), &body));

  // The system proxy is the environment's; mode 0 ignores it.
  const std::string via_env =
      "http://korvo:KVSECRET-proxy@127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", via_env.c_str(), 1);
  setenv("no_proxy", "", 1);
  NetworkSettings none;
  none.mode = NetworkSettings::kNoProxy;
  body.clear();
  EXPECT_EQ(URLProcessor::SUCCEEDED, FetchThrough(none, &body, "?engine-none"));
  EXPECT_EQ(std::string::npos, ReadFile(dir + "/tinyproxy.log").find("?engine-none"));
  NetworkSettings system;
  system.mode = NetworkSettings::kSystemProxy;
  body.clear();
  EXPECT_EQ(URLProcessor::SUCCEEDED, FetchThrough(system, &body, "?engine-system"));
  EXPECT_NE(std::string::npos, ReadFile(dir + "/tinyproxy.log").find("?engine-system"));
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

TEST_F(ProxyServersTest, SocksProxies) {
  const SharedServerInfo& socks5 = SharedServer("socks5");
  ASSERT_TRUE(socks5.ok()) << socks5.error;
  std::string body;
  EXPECT_EQ(URLProcessor::SUCCEEDED,
            FetchThrough(Manual(NetworkSettings::kSocks5, socks5.port(), "korvo", "KVSECRET-socks"),
                         &body));
  EXPECT_EQ(1024u, body.size());
  body.clear();
  EXPECT_EQ(URLProcessor::NETWORK_FAILED,
            FetchThrough(Manual(NetworkSettings::kSocks5, socks5.port(), "korvo", "wrong"), &body));

  const SharedServerInfo& socks4 = SharedServer("socks4");
  ASSERT_TRUE(socks4.ok()) << socks4.error;
  const std::string& dir4 = socks4.dir;
  body.clear();
  // SOCKS4 has no credentials: they are not sent even when set.
  EXPECT_EQ(URLProcessor::SUCCEEDED,
            FetchThrough(Manual(NetworkSettings::kSocks4, socks4.port(), "korvo", "x"), &body));
  EXPECT_EQ(1024u, body.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(std::string::npos, ReadFile(dir4 + "/danted.log").find("pass"));
}

}  // namespace
