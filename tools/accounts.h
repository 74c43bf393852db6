#ifndef KORVO_TOOLS_ACCOUNTS_H_
#define KORVO_TOOLS_ACCOUNTS_H_

#include <memory>
#include <string>

#include "core/auth/cloud_service_id.h"

class AuthCookieS3;

namespace korvo {

// An S3 account as `korvo account add s3` stored it, its secret in the
// clear (in memory only).
struct S3Account {
  std::shared_ptr<AuthCookieS3> credential;
  CloudServiceId service = CloudServiceId::kS3;
  std::string root;
};

// 0, or the exit status with the reason printed on standard error.
int LoadS3Account(const std::string& name, S3Account* account);

}  // namespace korvo

#endif  // KORVO_TOOLS_ACCOUNTS_H_
