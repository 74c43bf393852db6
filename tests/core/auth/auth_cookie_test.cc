// The credential kinds: states, persisted forms and loading.

#include "core/auth/auth_cookie.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <sys/stat.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/auth_cookie_processor.h"
#include "core/auth/auth_cookie_s3.h"
#include "core/auth/auth_cookie_webdav.h"
#include "core/auth/token.h"
#include "core/platform/platform.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using testing_env::LogWatch;

constexpr char kKey[] = "protection-key";

// The application's side: one class per OAuth service.
class ServiceOneToken : public AuthCookieOneToken {
 public:
  using AuthCookieOneToken::AuthCookieOneToken;
  std::string HttpHeader() const override {
    return AuthCookieHelperOAuth::BearerTokenHttpHeader(GetAccessToken());
  }
  std::shared_ptr<AuthCookieProcessor> GetProcessor(
      std::shared_ptr<URLProcessorFactory> factory) override {
    return nullptr;
  }
};

class ServiceRefresh : public AuthCookieWithRefreshToken {
 public:
  using AuthCookieWithRefreshToken::AuthCookieWithRefreshToken;
  std::string HttpHeader() const override {
    return AuthCookieHelperOAuth::BearerTokenHttpHeader(GetAccessToken().token);
  }
  std::shared_ptr<AuthCookieProcessor> GetProcessor(
      std::shared_ptr<URLProcessorFactory> factory) override {
    return nullptr;
  }
};

QByteArray Bytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<int>(text.size()));
}

std::string BytesOf(const QVariant& value) { return value.toByteArray().toStdString(); }

// |stored| is |plain| as Token protects it: it reads back, and shows
// nothing of the plain text.
void ExpectProtected(const std::string& plain, const std::string& stored) {
  EXPECT_EQ(plain, Token::Decrypt(stored, kKey));
  EXPECT_EQ(std::string::npos, stored.find(plain));
  EXPECT_EQ(std::string::npos, stored.find("KVSECRET"));
}

TEST(AuthCookieTest, BearerHeader) {
  EXPECT_EQ("", AuthCookieHelperOAuth::BearerTokenHttpHeader(""));
  EXPECT_EQ("Authorization: Bearer abc", AuthCookieHelperOAuth::BearerTokenHttpHeader("abc"));
}

TEST(AuthCookieTest, TokenTimed) {
  TokenTimed token{"t", 42};
  EXPECT_FALSE(token.Empty());
  token.Clear();
  EXPECT_TRUE(token.Empty());
  EXPECT_EQ(0, token.expire_time);
  EXPECT_TRUE((TokenTimed{"", 7}.Empty()));
}

TEST(AuthCookieTest, OneTokenStatesAndPersistedForm) {
  ServiceOneToken cookie(CloudServiceId::kYandex);
  EXPECT_EQ(CloudServiceId::kYandex, cookie.ServiceId());
  EXPECT_FALSE(cookie.HasAccess());
  EXPECT_EQ("", cookie.HttpHeader());
  cookie.SetAccessToken("KVSECRET-one-token");
  EXPECT_TRUE(cookie.HasAccess());
  EXPECT_TRUE(cookie.IsAuthorized());
  EXPECT_EQ(0, cookie.TimeNeedsRefresh());
  EXPECT_EQ("", cookie.UrlParams("client"));
  EXPECT_EQ("Authorization: Bearer KVSECRET-one-token", cookie.HttpHeader());

  const QVariant stored = cookie.Serialize(kKey);
  ASSERT_EQ(QMetaType::QByteArray, stored.userType());
  ExpectProtected("KVSECRET-one-token", BytesOf(stored));
  EXPECT_EQ(std::string::npos, BytesOf(stored).find("KVSECRET"));
  ServiceOneToken loaded(stored, kKey, CloudServiceId::kYandex);
  EXPECT_EQ("KVSECRET-one-token", loaded.GetAccessToken());
  EXPECT_TRUE(loaded.IsSameAccount(cookie));

  cookie.Expire();
  EXPECT_FALSE(cookie.HasAccess());
  EXPECT_FALSE(loaded.IsSameAccount(cookie));
}

TEST(AuthCookieTest, OneTokenLoadFailures) {
  struct Case {
    QVariant stored;
    const char* message;
  } const kCases[] = {
      {QVariant(), "Empty OAuth token in config."},
      {QVariant(QByteArray()), "Empty OAuth token in config."},
      {QVariant(QVariantMap{{"t_refresh", Bytes("x")}}), "Empty OAuth token in config."},
      // A protected text that does not decrypt.
      {QVariant(Bytes("tokuio-0")), "Failed to decrypt token."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    LogWatch watch;
    ServiceOneToken cookie(c.stored, kKey, CloudServiceId::kDropbox);
    EXPECT_FALSE(cookie.HasAccess());
    EXPECT_EQ("", cookie.GetAccessToken());
    EXPECT_EQ(1u, watch.fails());
    EXPECT_TRUE(watch.Contains(c.message));
  }
  // A value stored before protection existed reads as it is.
  ServiceOneToken old(QVariant(Bytes("plain-old-token")), kKey, CloudServiceId::kDropbox);
  EXPECT_EQ("plain-old-token", old.GetAccessToken());
}

TEST(AuthCookieTest, RefreshTokenKeepsOnlyTheRefreshToken) {
  ServiceRefresh cookie(CloudServiceId::kVeltra);
  EXPECT_FALSE(cookie.IsAuthorized());
  cookie.SetRefreshToken("KVSECRET-refresh");
  cookie.SetAccessToken("KVSECRET-access", 1900000000);
  EXPECT_TRUE(cookie.HasAccess());
  EXPECT_EQ(1900000000, cookie.TimeNeedsRefresh());

  const QVariant stored = cookie.Serialize(kKey);
  const QVariantMap map = stored.toMap();
  ASSERT_EQ(1, map.size());
  ExpectProtected("KVSECRET-refresh", BytesOf(map.value("t_refresh")));
  ServiceRefresh loaded(stored, kKey, CloudServiceId::kVeltra);
  EXPECT_FALSE(loaded.HasAccess());
  EXPECT_TRUE(loaded.IsAuthorized());
  EXPECT_EQ(0, loaded.TimeNeedsRefresh());
  EXPECT_EQ("KVSECRET-refresh", loaded.GetRefreshToken());
  EXPECT_TRUE(loaded.IsSameAccount(cookie));

  cookie.ExpireAccess();
  EXPECT_FALSE(cookie.HasAccess());
  EXPECT_TRUE(cookie.IsAuthorized());
  EXPECT_EQ(0, cookie.TimeNeedsRefresh());
  cookie.SetAccessToken(TokenTimed{"again", 5});
  EXPECT_EQ(5, cookie.TimeNeedsRefresh());
  cookie.Expire();
  EXPECT_FALSE(cookie.HasAccess());
  EXPECT_FALSE(cookie.IsAuthorized());
  EXPECT_EQ("", cookie.GetAccessToken().token);
  EXPECT_EQ(0, cookie.GetAccessToken().expire_time);

  // Nothing to load: no message, not authorized.
  LogWatch watch;
  ServiceRefresh empty(QVariant(), kKey, CloudServiceId::kVeltra);
  EXPECT_FALSE(empty.IsAuthorized());
  EXPECT_EQ(0u, watch.fails());
}

TEST(AuthCookieTest, S3PersistedForm) {
  AuthCookieS3 cookie(CloudServiceId::kS3Skiff, "bucket-1", "AKID", "KVSECRET-s3", "ru-1",
                      "s3.example.com");
  EXPECT_TRUE(cookie.IsAuthorized());
  EXPECT_TRUE(cookie.HasAccess());
  EXPECT_EQ("", cookie.HttpHeader());
  cookie.Expire();
  cookie.ExpireAccess();
  EXPECT_TRUE(cookie.IsAuthorized());

  const QVariantMap map = cookie.Serialize(kKey).toMap();
  ASSERT_EQ(5, map.size());
  ExpectProtected("KVSECRET-s3", BytesOf(map.value("secret")));
  EXPECT_EQ(QMetaType::QByteArray, map.value("bucket").userType());
  EXPECT_EQ("bucket-1", BytesOf(map.value("bucket")));
  EXPECT_EQ("AKID", BytesOf(map.value("access")));
  EXPECT_EQ("ru-1", BytesOf(map.value("region")));
  EXPECT_EQ("s3.example.com", BytesOf(map.value("domain")));
  EXPECT_EQ("s3.example.com/bucket-1", AuthCookieS3::PlaceOf(map));

  AuthCookieS3 loaded(CloudServiceId::kS3Skiff, map, kKey);
  EXPECT_TRUE(loaded.IsSameAccount(cookie));
  EXPECT_EQ("bucket-1", loaded.Bucket());
  EXPECT_EQ("ru-1", loaded.Region());
  EXPECT_EQ("s3.example.com", loaded.Domain());

  AuthCookieS3 empty(CloudServiceId::kS3);
  EXPECT_FALSE(empty.IsAuthorized());
  EXPECT_FALSE(empty.HasAccess());
  AuthCookieS3 none(CloudServiceId::kS3, QVariant(), kKey);
  EXPECT_FALSE(none.IsAuthorized());
  EXPECT_TRUE(none.IsSameAccount(empty));
}

TEST(AuthCookieTest, S3SameAccountNeedsEveryField) {
  const AuthCookieS3 base(CloudServiceId::kS3, "b", "a", "s", "r", "d");
  struct Case {
    const char *bucket, *access, *secret, *region, *domain;
    bool same;
  } const kCases[] = {
      {"b", "a", "s", "r", "d", true},  {"x", "a", "s", "r", "d", false},
      {"b", "x", "s", "r", "d", false}, {"b", "a", "x", "r", "d", false},
      {"b", "a", "s", "x", "d", false}, {"b", "a", "s", "r", "x", false},
  };
  for (const Case& c : kCases) {
    const AuthCookieS3 other(CloudServiceId::kS3Amazon, c.bucket, c.access, c.secret, c.region,
                             c.domain);
    EXPECT_EQ(c.same, base.IsSameAccount(other));
  }
}

TEST(AuthCookieTest, SameAccountNeedsTheSameClass) {
  const AuthCookieS3 s3(CloudServiceId::kS3);
  const AuthCookieWebDAVBase webdav(CloudServiceId::kWebDAV, "", "", "", "");
  ServiceOneToken one(CloudServiceId::kGoogle);
  ServiceRefresh refresh(CloudServiceId::kGoogle);
  const AuthCookie* all[] = {&s3, &webdav, &one, &refresh};
  for (const AuthCookie* a : all) {
    for (const AuthCookie* b : all) EXPECT_EQ(a == b, a->IsSameAccount(*b));
  }
}

TEST(AuthCookieTest, WebDAVBasicHeaderAndPersistedForm) {
  struct Case {
    const char* login;
    const char* password;
    const char* header;
  } const kCases[] = {
      {"alice", "KVSECRET-pw", "Authorization: Basic YWxpY2U6S1ZTRUNSRVQtcHc="},
      // UTF-8 bytes of "Вася" and "пароль" go into Base64 as they are.
      {"\xd0\x92\xd0\xb0\xd1\x81\xd1\x8f", "KVSECRET-\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",
       "Authorization: Basic 0JLQsNGB0Y86S1ZTRUNSRVQt0L/QsNGA0L7Qu9GM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    AuthCookieWebDAVBase cookie(CloudServiceId::kWebDAV, "https://dav.example/", c.login,
                                c.password, "https://backup.example/");
    EXPECT_EQ(c.header, cookie.HttpHeader());
    EXPECT_TRUE(cookie.HasAccess());
    EXPECT_TRUE(cookie.IsAuthorized());
    EXPECT_EQ("https://dav.example/", cookie.GetServer());
    EXPECT_EQ(c.login, cookie.GetLogin());

    const QVariantMap map = cookie.Serialize(kKey).toMap();
    ASSERT_EQ(3, map.size());
    EXPECT_EQ(QMetaType::QString, map.value("login").userType());
    EXPECT_EQ(QString::fromUtf8(c.login), map.value("login").toString());
    ExpectProtected(c.header, BytesOf(map.value("pwd")));
    EXPECT_EQ(QString("https://dav.example/"), map.value("srv").toString());
    EXPECT_EQ("https://dav.example/", AuthCookieWebDAVBase::ServerOf(map));

    AuthCookieWebDAVBase loaded(CloudServiceId::kWebDAV, map, kKey);
    EXPECT_EQ(c.header, loaded.HttpHeader());
    EXPECT_EQ(c.login, loaded.GetLogin());
    EXPECT_EQ("https://dav.example/", loaded.GetServer());
    EXPECT_TRUE(loaded.IsSameAccount(cookie));

    cookie.ExpireAccess();
    EXPECT_FALSE(cookie.HasAccess());
    EXPECT_EQ("", cookie.GetLogin());
    EXPECT_EQ("", cookie.HttpHeader());
  }
}

TEST(AuthCookieTest, WebDAVLoadFailures) {
  const QByteArray header = Bytes(Token::Encrypt("Authorization: Basic eDp5", kKey));
  const QVariantMap kCases[] = {
      {{"login", QString("alice")}, {"srv", QString("https://dav.example/")}},
      {{"pwd", header}, {"srv", QString("https://dav.example/")}},
      {{"login", QString("alice")}, {"pwd", Bytes("tokuio-0")}},
  };
  for (const QVariantMap& map : kCases) {
    LogWatch watch;
    AuthCookieWebDAVBase cookie(CloudServiceId::kWebDAV, map, kKey);
    EXPECT_FALSE(cookie.HasAccess());
    EXPECT_FALSE(cookie.IsAuthorized());
    EXPECT_EQ("", cookie.GetLogin());
    EXPECT_EQ("", cookie.HttpHeader());
    EXPECT_EQ(1u, watch.fails());
    EXPECT_TRUE(watch.Contains("Failed to load cookie from config."));
  }
}

TEST(AuthCookieTest, S3AndWebDAVGetTheDummyProcessor) {
  auto s3 = std::make_shared<AuthCookieS3>(CloudServiceId::kS3);
  AuthCookieWebDAVBase webdav(CloudServiceId::kWebDAV, "", "", "", "");
  for (const std::shared_ptr<AuthCookieProcessor>& processor :
       {s3->GetProcessor(nullptr), webdav.GetProcessor(nullptr)}) {
    ASSERT_NE(nullptr, dynamic_cast<AuthCookieProcessorDummy*>(processor.get()));
    processor->Start();
    processor->Stop();
    {
      LogWatch watch;
      EXPECT_EQ(AuthCookieProcessor::kFailed, processor->RefreshAccess());
      EXPECT_EQ(1u, watch.fatals());
      EXPECT_TRUE(watch.Contains("Not supported."));
    }
    {
      LogWatch watch;
      EXPECT_EQ(AuthCookieProcessor::kSucceeded, processor->Revoke());
      EXPECT_EQ(1u, watch.fails());
      EXPECT_TRUE(watch.Contains("Revoke is not supported."));
    }
  }
  std::ostringstream names;
  names << AuthCookieProcessor::kSucceeded << " " << AuthCookieProcessor::kNotAuthorized;
  EXPECT_EQ("Succeeded NotAuthorized", names.str());
}

// A key file others may read is not trusted, so nothing can be sealed with
// it: no kind then gives a persisted form, rather than one without its
// secret that a caller would store as if it were whole.
TEST(AuthCookieTest, NoPersistedFormWhenASecretCannotBeProtected) {
  const std::string data_home = testing_env::MakeTempDir("cookie-key");
  ASSERT_EQ(0, mkdir((data_home + "/korvo").c_str(), 0700));
  const std::string key_file = data_home + "/korvo/master.key";
  testing_env::WriteFile(key_file, std::string(32, 'k'));
  ASSERT_EQ(0, chmod(key_file.c_str(), 0644));
  const auto platform =
      Platform::NewForTesting(data_home, Platform::SecretKeySource::kKeyFile);
  Platform* const previous = Platform::SetDefaultForTesting(platform.get());

  ServiceOneToken one(CloudServiceId::kYandex);
  one.SetAccessToken("KVSECRET-one-token");
  ServiceRefresh refresh(CloudServiceId::kVeltra);
  refresh.SetRefreshToken("KVSECRET-refresh");
  AuthCookieS3 s3(CloudServiceId::kS3, "b", "a", "KVSECRET-s3", "r", "h.example");
  AuthCookieWebDAVBase webdav(CloudServiceId::kWebDAV, "https://dav.example/", "u",
                              "KVSECRET-dav", "");
  struct Case {
    const char* name;
    AuthCookie* cookie;
  } const kCases[] = {
      {"one token", &one}, {"refresh token", &refresh}, {"s3", &s3}, {"webdav", &webdav}};
  LogWatch watch;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.cookie->Serialize(kKey).isValid());
  }
  EXPECT_EQ(std::size(kCases), watch.fatals());
  EXPECT_TRUE(watch.Contains(key_file + " is open to other users"));
  EXPECT_FALSE(watch.Contains("KVSECRET"));
  Platform::SetDefaultForTesting(previous);
}

}  // namespace

namespace {

// Request threads read headers while a refresh writes tokens and the
// account is saved: each kind's own lock keeps that safe.
TEST(AuthCookieTest, ReadersWritersAndSaversShareACredential) {
  ServiceRefresh refresh(CloudServiceId::kVeltra);
  AuthCookieWebDAVBase webdav(CloudServiceId::kWebDAV, "https://dav.example/", "u",
                              "KVSECRET-threads", "");
  auto s3 = std::make_shared<AuthCookieS3>(CloudServiceId::kS3, "b", "a", "KVSECRET-threads",
                                           "r", "h.example");
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      refresh.SetAccessToken("access-" + std::to_string(i), i);
      refresh.SetRefreshToken("refresh-" + std::to_string(i));
      if (i % 100 == 0) {
        refresh.Expire();
        webdav.Expire();
      }
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        (void)refresh.HasAccess();
        (void)refresh.TimeNeedsRefresh();
        (void)refresh.Serialize(kKey);
        (void)webdav.HttpHeader();
        (void)webdav.Serialize(kKey);
        (void)s3->HttpHeaders("https://h.example/b/k", "GET", {});
        (void)s3->Serialize(kKey);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ("refresh-1999", refresh.GetRefreshToken());
  EXPECT_EQ(1999, refresh.TimeNeedsRefresh());
}

}  // namespace
