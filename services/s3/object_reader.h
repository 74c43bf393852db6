#ifndef KORVO_SERVICES_S3_OBJECT_READER_H_
#define KORVO_SERVICES_S3_OBJECT_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/hash/hashes.h"
#include "core/net/streams.h"
#include "core/tree/file_system.h"

namespace hash_internal {
class Digest;
}

namespace s3 {

class RangePrefetch;
class RemoteFileSystemS3;

// The read of one object through its file system's request object: a GET,
// ranged when part of the object is asked for, whose answer must be the
// version the caller expects (its ETag) and, for a whole object with a plain
// MD5 ETag, bytes of that digest. A large whole object may come in ranges
// fetched at once (RangePrefetch), so that the reading thread only hashes
// and hands the bytes on. Owns what a read keeps between the calls of the
// transfer; the file system owns the request and the transfer state.
class ObjectReader {
 public:
  using Result = FileSystem::Result;

  explicit ObjectReader(RemoteFileSystemS3* fs);
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Starts the GET of |key| (remote form) for the bytes |offset| to |end|
  // (exclusive) of an object of |file_size| bytes; |properties|' hash (may
  // be null) is the version expected.
  void Open(const std::string& key, uint64_t offset, uint64_t end, uint64_t file_size,
            const FileSystem::FileProperties* properties);
  // Up to |requested| bytes of the answer into |buffer|; |*count| receives
  // how many (0 at the end of the body).
  Result Read(uint8_t* buffer, size_t requested, size_t* count);
  // Ends the read (the transfer state is already idle): the request's
  // outcome, and for a checked read whether the bytes had the digest.
  Result Finish();

 private:
  // Whether the bytes of the read are checked against |etag| (the answer's).
  void ChooseCheck(const std::string& etag);
  // Read() of an object fetched in ranges.
  Result ReadAhead(uint8_t* buffer, size_t requested, size_t* count);
  // A read that got no bytes: the request's outcome as a result.
  Result Failure(InputStream::Result stream);

  RemoteFileSystemS3* const fs_;
  HashS3 expected_hash_;
  bool check_etag_pending_ = false;
  // A whole object with a plain MD5 ETag: its bytes are checked against it.
  bool verify_ = false;
  HashBase<16> verify_md5_;
  std::unique_ptr<hash_internal::Digest> digest_;
  uint64_t expected_size_ = 0;
  // The bytes asked for, when not the whole object: the answer must be a 206
  // naming exactly them.
  bool ranged_ = false;
  uint64_t range_begin_ = 0;
  uint64_t range_end_ = 0;
  uint64_t wanted_ = 0;  // The bytes the answer must hold.
  uint64_t bytes_ = 0;
  int status_ = 0;  // The answer's status, once it came.
  // A whole object read in ranges at once, instead of the one GET.
  std::unique_ptr<RangePrefetch> prefetch_;
};

}  // namespace s3

#endif  // KORVO_SERVICES_S3_OBJECT_READER_H_
