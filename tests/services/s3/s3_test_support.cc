/*
 * Prepares the engine without proxies so that it trusts the test server's CA, then builds an S3
 * file system on a bucket with the server's keys or an overriding secret, connects it and starts
 * it; the destructor disconnects it.
 */
#include "tests/services/s3/s3_test_support.h"

#include "tests/support/engine_setup.h"
#include "tests/support/test_env.h"

namespace testing_env {

bool PrepareEngineFor(const S3Server& server) {
  if (!OpenEngineWithoutProxy()) return false;
  // Computed once per process from the first call's server; later calls return that same result,
  // whatever server they pass.
  static const bool trusted = [&server] {
    return URLProcessorImpl::AddTrustedRootCertificates(ReadFile(server.ca)) > 0;
  }();
  return trusted;
}

S3FileSystemOn::S3FileSystemOn(const S3Server& server, const std::string& bucket,
                               const std::string& root, const std::string& secret_override) {
  // On failure fs_ stays null and connected_ false, which the destructor's check relies on.
  if (!PrepareEngineFor(server)) return;
  processors_ = std::make_shared<URLProcessorFactoryImpl>("korvo-test", "client");
  processors_->SetAuthInfo(std::make_shared<AuthCookieS3>(
      CloudServiceId::kS3, bucket, server.access_key,
      secret_override.empty() ? server.secret_key : secret_override, server.region,
      server.endpoint));
  factory_ = std::make_unique<s3::RemoteFileSystemFactoryS3Base>(root);
  fs_.reset(static_cast<s3::RemoteFileSystemS3*>(factory_->Create()));
  connected_ = fs_->Connect(processors_);
  fs_->Start();
}

S3FileSystemOn::~S3FileSystemOn() {
  if (fs_) fs_->Disconnect();
}

}  // namespace testing_env
