#ifndef KORVO_DRIVE_FILE_SYSTEM_POOL_H_
#define KORVO_DRIVE_FILE_SYSTEM_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/export.h"

namespace s3 {
class RemoteFileSystemS3;
}

namespace drive {

// The S3 file systems of one account that a drive's threads share: a file
// system runs one request at a time, so each operation leases one of its
// own. Thread-safe.
class KORVO_EXPORT FileSystemPool {
 public:
  // Makes a connected file system, or null (logged) when it cannot.
  using Maker = std::function<std::unique_ptr<s3::RemoteFileSystemS3>()>;

  // Keeps up to |idle| file systems between leases.
  FileSystemPool(Maker maker, size_t idle);
  ~FileSystemPool();
  FileSystemPool(const FileSystemPool&) = delete;
  FileSystemPool& operator=(const FileSystemPool&) = delete;

  // A file system for one operation; it returns to the pool when the lease
  // goes. Null after StopAll, or when none could be made.
  class KORVO_EXPORT Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    s3::RemoteFileSystemS3* operator->() const { return fs_.get(); }
    s3::RemoteFileSystemS3* get() const { return fs_.get(); }

   private:
    friend class FileSystemPool;
    Lease(FileSystemPool* pool, std::unique_ptr<s3::RemoteFileSystemS3> fs);
    FileSystemPool* const pool_;
    std::unique_ptr<s3::RemoteFileSystemS3> fs_;
  };
  std::unique_ptr<Lease> Acquire();
  // Stops |fs| if it is leased (from any thread); it answers Stopped.
  void Stop(s3::RemoteFileSystemS3* fs);
  // Stops every leased file system and refuses new leases: for the end of
  // the drive.
  void StopAll();
  bool Stopping();

 private:
  void Return(std::unique_ptr<s3::RemoteFileSystemS3> fs);

  const Maker maker_;
  const size_t idle_limit_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<s3::RemoteFileSystemS3>> idle_;
  std::set<s3::RemoteFileSystemS3*> leased_;
  bool stopping_ = false;
};

}  // namespace drive

#endif  // KORVO_DRIVE_FILE_SYSTEM_POOL_H_
