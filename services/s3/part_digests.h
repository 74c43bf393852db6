#ifndef KORVO_SERVICES_S3_PART_DIGESTS_H_
#define KORVO_SERVICES_S3_PART_DIGESTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/export.h"
#include "core/hash/hashes.h"

namespace hash_internal {
class Digest;
}

namespace s3 {

// The MD5 of each |part_size| range of a file fed in order, in pieces of any
// size: what RemoteFileSystemS3::SetUploadPartDigests takes.
class KORVO_EXPORT PartDigests {
 public:
  explicit PartDigests(uint64_t part_size);
  ~PartDigests();
  PartDigests(const PartDigests&) = delete;
  PartDigests& operator=(const PartDigests&) = delete;

  void Feed(const uint8_t* data, size_t size);
  // The digests of every part (the last one may be short); ends the feed.
  std::vector<HashBase<16>> Finish();

 private:
  const uint64_t part_size_;
  uint64_t in_part_ = 0;
  std::unique_ptr<hash_internal::Digest> digest_;
  std::vector<HashBase<16>> digests_;
};

// The ETag text S3 gives an object uploaded in the parts of |digests|: the
// MD5 of the parts' MD5s and "-N" (lower-case hex, no quotes).
KORVO_EXPORT std::string MultipartETagText(const std::vector<HashBase<16>>& digests);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_PART_DIGESTS_H_
