#ifndef KORVO_DRIVE_DRIVE_INTERNAL_H_
#define KORVO_DRIVE_DRIVE_INTERNAL_H_

// What the drive's reads and writes share: the open file.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/drive.h"
#include "drive/file_system_pool.h"
#include "drive/write_queue.h"

namespace drive {

// A file the kernel opened: the version it was opened with, its cache entry
// and the GET that runs ahead of its reads; for writing, its queued file.
class Drive::OpenFile {
 public:
  std::mutex mutex;  // One read at a time.
  uint64_t inode = 0;
  uint64_t parent = 0;
  std::string path;  // Local form, relative to the root.
  FileSystem::FileProperties properties;
  std::shared_ptr<CacheEntry> entry;
  bool writable = false;
  std::shared_ptr<QueuedFile> queued;  // Set for writing.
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
