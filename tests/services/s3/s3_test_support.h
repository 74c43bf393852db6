#ifndef KORVO_TESTS_SERVICES_S3_S3_TEST_SUPPORT_H_
#define KORVO_TESTS_SERVICES_S3_S3_TEST_SUPPORT_H_

#include <memory>
#include <string>

#include "core/auth/auth_cookie_s3.h"
#include "core/net/url_processor_impl.h"
#include "services/s3/remote_file_system_s3.h"
#include "tests/support/s3_servers.h"

namespace testing_env {

// One S3 file system on a bucket of a shared server, connected and
// started; the engine trusts the test CA.
class S3FileSystemOn {
 public:
  S3FileSystemOn(const S3Server& server, const std::string& bucket,
                 const std::string& root = std::string(),
                 const std::string& secret_override = std::string());
  ~S3FileSystemOn();

  s3::RemoteFileSystemS3* operator->() const { return fs_.get(); }
  s3::RemoteFileSystemS3* get() const { return fs_.get(); }
  bool connected() const { return connected_; }
  const std::shared_ptr<URLProcessorFactoryImpl>& processors() const { return processors_; }

 private:
  std::shared_ptr<URLProcessorFactoryImpl> processors_;
  std::unique_ptr<s3::RemoteFileSystemFactoryS3Base> factory_;
  std::unique_ptr<s3::RemoteFileSystemS3> fs_;
  bool connected_ = false;
};

// The engine set up without proxies and trusting |server|'s CA.
bool PrepareEngineFor(const S3Server& server);

}  // namespace testing_env

#endif  // KORVO_TESTS_SERVICES_S3_S3_TEST_SUPPORT_H_
