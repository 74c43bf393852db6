#ifndef KORVO_SERVICES_S3_PART_DIGESTS_H_
#define KORVO_SERVICES_S3_PART_DIGESTS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/export.h"
#include "core/hash/hashes.h"
#include "core/tree/file_system.h"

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
  // The digests of the parts fed whole so far.
  const std::vector<HashBase<16>>& done() const { return digests_; }

 private:
  const uint64_t part_size_;
  uint64_t in_part_ = 0;
  std::unique_ptr<hash_internal::Digest> digest_;
  std::vector<HashBase<16>> digests_;
};

// The digests of a file that is hashed while its upload runs: the hashing
// thread hands over each part's digest as soon as it is known, the senders
// of the parts wait for the ones they need. Thread-safe.
class KORVO_EXPORT PartDigestFeed {
 public:
  using Result = FileSystem::Result;

  // For a file of |size| bytes in parts of RemoteFileSystemS3::PartSizeFor.
  explicit PartDigestFeed(uint64_t size);
  // A feed of digests already known: |digests| of every part and |whole|.
  PartDigestFeed(uint64_t size, std::vector<HashBase<16>> digests, const SomeHash& whole);
  PartDigestFeed(const PartDigestFeed&) = delete;
  PartDigestFeed& operator=(const PartDigestFeed&) = delete;

  uint64_t size() const { return size_; }

  // The hashing side. The next part's digest.
  void Add(const HashBase<16>& digest);
  // Every part's digest was added; |whole| is the file's hash.
  void Finish(const SomeHash& whole);
  // The hashing ended without the digests: Stopped, Failed (the file could
  // not be read) or Conflict (it is no longer |size| bytes long).
  void Fail(Result result);
  // Whether the upload gave up the digests (Abandon): the hashing may end.
  bool Abandoned() const;

  // The upload side. Waits for part |number|'s digest (1-based): Succeeded
  // with it, the hashing's failure, or Stopped once |give_up| (asked every
  // 50 ms) is true.
  Result Wait(uint32_t number, HashBase<16>* digest, const std::function<bool()>& give_up);
  // Waits for every digest and the whole file's hash, as Wait.
  Result WaitAll(std::vector<HashBase<16>>* digests, SomeHash* whole,
                 const std::function<bool()>& give_up);
  // Whether every digest is known.
  bool Complete() const;
  // The upload ended: it waits for nothing more.
  void Abandon();

 private:
  Result WaitUntil(const std::function<bool()>& ready, const std::function<bool()>& give_up);

  const uint64_t size_;
  const uint64_t part_count_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HashBase<16>> digests_;
  SomeHash whole_;
  bool complete_ = false;
  Result failed_ = FileSystem::Succeeded;
  bool abandoned_ = false;
};

// The ETag text S3 gives an object uploaded in the parts of |digests|: the
// MD5 of the parts' MD5s and "-N" (lower-case hex, no quotes).
KORVO_EXPORT std::string MultipartETagText(const std::vector<HashBase<16>>& digests);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_PART_DIGESTS_H_
