#ifndef KORVO_SERVICES_S3_RANGE_PREFETCH_H_
#define KORVO_SERVICES_S3_RANGE_PREFETCH_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tree/file_system.h"
#include "services/s3/remote_file_system_s3.h"

class URLProcessor;

namespace s3 {

// The bytes of a whole object fetched ahead in ranges, several at once, each
// on a request object of its own and each checked against the version the
// read expects (If-Match, and the answer's ETag); handed out in order. The
// thread that takes them does no receiving: it hashes and hands them on
// while the ranges arrive. At most a few ranges per worker wait in memory.
class RangePrefetch {
 public:
  using Result = FileSystem::Result;

  static constexpr uint64_t kRange = uint64_t{8} << 20;

  // Starts up to |transfers| workers fetching |key| (remote form) of |size|
  // bytes and ETag |etag| (quoted, as ETagForm gives it).
  RangePrefetch(RemoteFileSystemS3* fs, const std::string& key, uint64_t size,
                const std::string& etag, int transfers);
  // Stops what is in flight and waits for the workers.
  ~RangePrefetch();
  RangePrefetch(const RangePrefetch&) = delete;
  RangePrefetch& operator=(const RangePrefetch&) = delete;

  // Up to |requested| bytes, in order, into |buffer|; |*count| 0 at the
  // object's end. Waits for the range that holds them; a range that failed
  // gives its result (Conflict when the object changed).
  Result Read(uint8_t* buffer, size_t requested, size_t* count);
  // Whether the object is encrypted with a key of its own (its ETag then is
  // no digest of its bytes); known once the first bytes were read.
  bool OwnKey() const { return own_key_; }
  // What the first range that failed ran into (for the file system's last
  // error); read once Read gave the failure.
  const RemoteFileSystemS3::LastError& Error() const { return error_; }

 private:
  struct Range;

  void Work();
  // Fetches range |index| into |range| on |processor|: Succeeded, or the
  // result that ends the read.
  Result Fetch(URLProcessor* processor, std::string* headers, size_t index, Range* range,
               RemoteFileSystemS3::LastError* error);
  void End(Result result);

  RemoteFileSystemS3* const fs_;
  const std::string key_;
  const uint64_t size_;
  const std::string etag_;
  const size_t window_;  // Ranges fetched or fetching ahead of the reader.

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Range>> ranges_;
  // Buffers of ranges already read, for the next ones.
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  size_t next_fetch_ = 0;
  size_t next_read_ = 0;
  size_t read_in_range_ = 0;
  bool ending_ = false;
  Result end_result_ = FileSystem::Succeeded;
  bool own_key_ = false;
  RemoteFileSystemS3::LastError error_;
  std::vector<std::thread> workers_;
  std::vector<URLProcessor*> processors_;  // The workers' while they fetch.
};

}  // namespace s3

#endif  // KORVO_SERVICES_S3_RANGE_PREFETCH_H_
