#ifndef KORVO_TOOLS_S3_S3_CAUSES_H_
#define KORVO_TOOLS_S3_S3_CAUSES_H_

#include <string>

#include "core/local/local_disk_file_system.h"
#include "services/s3/remote_file_system_s3.h"

// The one line `korvo s3` prints before its result when a run fails: what
// happened, in English, from what the library kept of the failure.
namespace korvo {

// What the run was about, for the texts.
struct S3Context {
  std::string endpoint;  // HOST[:PORT]
  std::string bucket;
  std::string verb;  // "get", "link", ...
  std::string item;  // the remote PATH the run was about, when one
};

// The cause of a failed S3 operation that ended with |result|; |key_error|
// is the file system's GetKeyError().
std::string DescribeS3Failure(const s3::RemoteFileSystemS3::LastError& error, int key_error,
                              FileSystem::Result result, const S3Context& context);

}  // namespace korvo

#endif  // KORVO_TOOLS_S3_S3_CAUSES_H_
