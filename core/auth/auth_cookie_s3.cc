/*
 * Holds an S3 credential: bucket, access key id, secret, region and domain. It signs each request
 * by parsing the URL into host, path and query and passing them, with the method and headers, to
 * s3_utils::GenerateHTTPHeaders. Only the secret is persisted through Token and decides
 * IsAuthorized; the other four fields are stored as plain bytes. There is nothing to refresh or
 * revoke, so GetProcessor hands out the dummy processor.
 */
#include "core/auth/auth_cookie_s3.h"

#include "core/auth/cookie_lock.h"
#include <QVariantMap>

#include "core/auth/auth_cookie_processor.h"
#include "core/auth/persisted.h"
#include "core/auth/s3_utils.h"
#include "core/auth/token.h"
#include "core/infra/logger.h"
#include "core/net/curl_url.h"

namespace {

// These five keys are shared by the restoring constructor, Serialize and PlaceOf.
constexpr char kSecretKey[] = "secret";
constexpr char kBucketKey[] = "bucket";
constexpr char kAccessKey[] = "access";
constexpr char kRegionKey[] = "region";
constexpr char kDomainKey[] = "domain";

}  // namespace

AuthCookieS3::AuthCookieS3(CloudServiceId service_id) : AuthCookie(service_id) {}

AuthCookieS3::AuthCookieS3(CloudServiceId service_id, const std::string& bucket,
                           const std::string& access, const std::string& secret,
                           const std::string& region, const std::string& domain)
    : AuthCookie(service_id),
      bucket_(bucket),
      access_(access),
      secret_(secret),
      region_(region),
      domain_(domain) {}

AuthCookieS3::AuthCookieS3(CloudServiceId service_id, const QVariant& stored,
                           const std::string& key)
    : AuthCookie(service_id) {
  using auth_persisted::BytesOf;
  using auth_persisted::Entry;
  // Only the secret is decrypted; the other four fields are read back as plain bytes.
  secret_ = Token::Decrypt(BytesOf(Entry(stored, kSecretKey)), key);
  bucket_ = BytesOf(Entry(stored, kBucketKey));
  access_ = BytesOf(Entry(stored, kAccessKey));
  region_ = BytesOf(Entry(stored, kRegionKey));
  domain_ = BytesOf(Entry(stored, kDomainKey));
}

std::vector<std::string> AuthCookieS3::HttpHeaders(const std::string& url,
                                                   const std::string& method,
                                                   const std::vector<std::string>& headers) {
  CurlUrl parsed;
  // Checked before Set, so a failed parser allocation is logged apart from a bad URL.
  if (!parsed.valid()) {
    KLOG(Fatal) << "Failed to create instance of curl_url";
    return {};
  }
  if (!parsed.Set(url)) {
    KLOG(Fatal) << "Failed to set url";
    return {};
  }
  std::string host, path, query;
  if (!parsed.Get(CurlUrl::Part::kHost, &host)) {
    KLOG(Fatal) << "Failed to get host";
    return {};
  }
  if (!parsed.Get(CurlUrl::Part::kPath, &path)) {
    KLOG(Fatal) << "Failed to get path";
    return {};
  }
  // No query is no error.
  if (!parsed.Get(CurlUrl::Part::kQuery, &query)) query.clear();
  // Copied under the lock, so signing runs without holding mutex_.
  std::string access, secret;
  {
    CookieLock lock(&mutex_);
    access = access_;
    secret = secret_;
  }
  return s3_utils::GenerateHTTPHeaders(host, path, query, method, region_, access, secret,
                                       headers);
}

std::shared_ptr<AuthCookieProcessor> AuthCookieS3::GetProcessor(
    std::shared_ptr<URLProcessorFactory> factory) {
  // The dummy processor never reads its credential, so it gets none. RefreshAccess gives kFailed,
  // and Revoke gives kSucceeded without a request.
  return std::make_shared<AuthCookieProcessorDummy>(nullptr, std::move(factory));
}

std::string AuthCookieS3::PlaceOf(const QVariant& stored) {
  using auth_persisted::BytesOf;
  using auth_persisted::Entry;
  // Reads the stored form without any key, since domain and bucket are stored unprotected; a
  // domain "d" and a bucket "b" give "d/b".
  return BytesOf(Entry(stored, kDomainKey)) + "/" + BytesOf(Entry(stored, kBucketKey));
}

std::string AuthCookieS3::AccessKeyId() const {
  CookieLock lock(&mutex_);
  return access_;
}

bool AuthCookieS3::IsAuthorized() const {
  CookieLock lock(&mutex_);
  // Authorized exactly while a secret is held, whatever the other four fields hold.
  return !secret_.empty();
}

QVariant AuthCookieS3::Serialize(const std::string& key) {
  using auth_persisted::Bytes;
  CookieLock lock(&mutex_);
  QVariantMap map;
  // The secret goes in first; when it cannot be protected, the method returns before any other
  // field is added.
  if (!auth_persisted::InsertProtected(&map, kSecretKey, secret_, key)) return QVariant();
  map.insert(kBucketKey, Bytes(bucket_));
  map.insert(kAccessKey, Bytes(access_));
  map.insert(kRegionKey, Bytes(region_));
  map.insert(kDomainKey, Bytes(domain_));
  return map;
}

bool AuthCookieS3::IsSameAccount(const AuthCookie& other) const {
  const auto* same = dynamic_cast<const AuthCookieS3*>(&other);
  // All five fields must match, the secret included, so the same bucket under another key pair
  // counts as a different account.
  return same != nullptr && same->bucket_ == bucket_ && same->domain_ == domain_ &&
         same->region_ == region_ && same->access_ == access_ && same->secret_ == secret_;
}
