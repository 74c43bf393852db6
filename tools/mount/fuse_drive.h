#ifndef KORVO_TOOLS_MOUNT_FUSE_DRIVE_H_
#define KORVO_TOOLS_MOUNT_FUSE_DRIVE_H_

#include <chrono>
#include <string>

namespace drive {
class Drive;
class FileSystemPool;
class ObjectCache;
}  // namespace drive

namespace korvo {

struct FuseMountOptions {
  std::string mount_point;
  std::string fs_name;  // Shown by mount(8): "korvo:ACCOUNT".
  std::chrono::milliseconds dir_cache_time{10000};
  bool read_only = false;
  // At the end, how long running uploads may take to end before they are
  // stopped where the next run goes on.
  std::chrono::milliseconds exit_wait{30000};
  // Called once the kernel's requests are served.
  void (*on_ready)(void* context) = nullptr;
  void* on_ready_context = nullptr;
};

// Mounts |drive| at the mount point through libfuse's low-level API and
// serves the kernel's requests on several threads until it is unmounted
// (fusermount3 -u), or SIGINT or SIGTERM comes; then unmounts, lets the
// drive's uploads end (for at most the exit wait), stops |pool|'s running
// requests and returns 0. 1 with the cause on standard
// error when it cannot mount.
int ServeDrive(drive::Drive* drive, drive::FileSystemPool* pool, drive::ObjectCache* cache,
               const FuseMountOptions& options);

}  // namespace korvo

#endif  // KORVO_TOOLS_MOUNT_FUSE_DRIVE_H_
