#ifndef KORVO_DRIVE_DRIVE_INTERNAL_H_
#define KORVO_DRIVE_DRIVE_INTERNAL_H_

// What the drive's reads and writes share: the open file and the queue's
// file.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/drive.h"
#include "drive/file_system_pool.h"

namespace drive {

// The version of an object as its ETag ("\"md5\"" or the tag), "" when the
// hash is not an S3 one.
std::string VersionOf(const SomeHash& hash);
// "folder/name", or "name" in the root ("").
std::string Join(const std::string& folder, const std::string& name);

// A file in the queue: modified here, its content not in the bucket yet.
// The content being written (work) and the last committed content (data)
// are files of the queue journal.
struct Drive::Dirty {
  std::string id;

  // Guarded by the drive's dirty_mutex_.
  uint64_t inode = 0;     // 0 until the tree has a node for it.
  std::string path;       // Relative to the root, local form.
  std::string base;       // The ETag it was opened from; "" for a new file.
  bool replace = false;   // Overwrites whatever the bucket holds.
  std::string conflict;   // Where its conflict copy goes, once chosen.
  bool deleted = false;   // Unlinked.
  bool replaced = false;  // A rename over it runs.
  int writers = 0;        // Handles open for writing.
  uint64_t generation = 0;  // Commits so far (changed with io held too).
  uint64_t uploaded = 0;    // The generation in the bucket.
  SomeHash uploaded_hash;   // Its version there,
  uint64_t uploaded_size = 0;  // and its size.
  bool uploading = false;
  bool attempted = false;   // An upload to |path| started: the object may be there.
  bool forced = false;      // fsync: upload now, writers or not.
  std::chrono::steady_clock::time_point due;
  int tries = 0;
  std::string failed;       // Refused for good: why.
  std::atomic<bool> stop{false};
  s3::RemoteFileSystemS3* upload_fs = nullptr;
  uint64_t sending = 0;  // Bytes of the running upload.

  // Guarded by |io|.
  std::mutex io;
  int work_fd = -1;
  bool has_data = false;  // The data file holds a commit (opened when read).
  uint64_t data_size = 0;
  bool modified = false;  // Work differs from data.
  // The object's content is not here yet: fetched whole at the first
  // change (a file opened for writing and closed unchanged never is).
  bool fetch_pending = false;
  FileSystem::FileProperties remote;  // The object's version to fetch.
  uint64_t charged = 0;   // Bytes the cache counts for it.

  std::atomic<uint64_t> size{0};
  std::atomic<uint64_t> mtime{0};

  ~Dirty();
};

// A file the kernel opened: the version it was opened with, its cache entry
// and the GET that runs ahead of its reads; for writing, its queue file.
class Drive::OpenFile {
 public:
  std::mutex mutex;  // One read at a time.
  uint64_t inode = 0;
  uint64_t parent = 0;
  std::string path;  // Local form, relative to the root.
  FileSystem::FileProperties properties;
  std::shared_ptr<CacheEntry> entry;
  bool writable = false;
  std::shared_ptr<Dirty> dirty;  // Set for writing.
  bool opened_in_queue = false;  // Its properties are not the object's.

  // The stream: a leased file system reading [stream_pos, stream_end).
  std::mutex lease_mutex;  // Guards |lease| for Interrupt.
  std::unique_ptr<FileSystemPool::Lease> lease;
  uint64_t stream_pos = 0;
  uint64_t stream_end = 0;
  uint64_t last_stream_end = 0;  // Where the previous stream stopped.
  uint64_t window = 0;
  std::atomic<bool> interrupted{false};
  std::vector<char> chunk;
};

}  // namespace drive

#endif  // KORVO_DRIVE_DRIVE_INTERNAL_H_
