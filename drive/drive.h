#ifndef KORVO_DRIVE_DRIVE_H_
#define KORVO_DRIVE_DRIVE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/export.h"
#include "core/local/callback_file_system.h"
#include "core/tree/file_tree.h"

class InodeCollection;

namespace drive {

class CacheEntry;
class FileSystemPool;
class ObjectCache;

struct DriveOptions {
  // How long a folder's listing is trusted before the next look at it lists
  // the folder again.
  std::chrono::milliseconds dir_cache_time{10000};
  // The first read-ahead window and the largest it grows to while reads
  // stay sequential.
  uint64_t first_window = 1 << 20;
  uint64_t max_window = 64 << 20;
};

// The drive of one S3 account, without the kernel: the tree of what was
// listed (inode numbers are the tree's inodes, the root is 1), how fresh each
// folder's listing is, the kernel's lookup counts, and reads through the
// cache. Every operation may come from any thread and returns 0 or an errno
// value; none holds the tree's lock while it waits for the network, so a
// stalled request blocks only the operations that need its answer.
class KORVO_EXPORT Drive {
 public:
  static constexpr uint64_t kRootInode = 1;
  static constexpr size_t kMaxNameBytes = 255;
  using PathInfo = FileSystemCallbacks::PathInfo;

  Drive(FileSystemPool* pool, ObjectCache* cache, DriveOptions options);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // ---- metadata.
  // The child |name| of the folder |parent|, listing the folder first when
  // its listing is older than the dir cache time. Counts one kernel lookup.
  int Lookup(uint64_t parent, const std::string& name, PathInfo* info);
  // The kernel forgets |count| lookups of |inode|.
  void Forget(uint64_t inode, uint64_t count);
  // Counts one kernel lookup (an entry handed out by a listing with
  // attributes).
  void CountLookup(uint64_t inode);
  // From the tree, without a request.
  int GetAttr(uint64_t inode, PathInfo* info);

  struct Entry {
    std::string name;
    PathInfo info;
  };
  // The children of the folder |inode| in name order, listed again first
  // when its listing is older than the dir cache time.
  int ReadFolder(uint64_t inode, std::vector<Entry>* entries);

  // ---- reading.
  class OpenFile;
  // Opens the file |inode| for reading. Its metadata is checked with one
  // request when older than the dir cache time (close-to-open).
  // |*keep_cache|: the kernel may keep what it cached of an earlier open (the
  // version did not change).
  int Open(uint64_t inode, std::shared_ptr<OpenFile>* file, bool* keep_cache);
  // Up to |size| bytes at |offset| into |buffer|, |*count| of them (fewer
  // only at the end of the file). Every byte is of the version the file was
  // opened with: a changed object is ESTALE, and the next open sees it.
  int Read(OpenFile* file, uint64_t offset, size_t size, char* buffer, size_t* count);
  // The kernel gave up on the read running on |file|: its request stops.
  void Interrupt(OpenFile* file);
  // Forgets a pending interrupt: the next read is a new request.
  void ClearInterrupt(OpenFile* file);
  void Release(OpenFile* file);

  // Called with an inode whose content changed since the kernel saw it
  // (the kernel's cached attributes and pages of it must go), with no lock
  // of the drive held. Set before the first operation.
  void SetInvalidator(std::function<void(uint64_t)> invalidate) {
    invalidate_ = std::move(invalidate);
  }

  // For tests and statistics.
  size_t KnownInodes();

 private:
  struct Listing;
  // Lists the folder |inode| when its listing is older than the dir cache
  // time (or |force|).
  int Refresh(uint64_t inode, bool force);
  int ListFolder(uint64_t inode);
  // Checks the file |inode| of the folder |parent| with one request when
  // neither the folder's listing nor an earlier check of the file is
  // younger than the dir cache time.
  int Revalidate(uint64_t inode, uint64_t parent);
  // Applies a listing to |folder|; the tree's lock is held exclusively.
  // Returns the inodes of files whose version changed.
  std::vector<uint64_t> Apply(
      FolderNode* folder, const std::string& path, std::vector<std::string>& folders,
      std::vector<std::pair<std::string, FileSystem::FileProperties>>& files);
  bool Fresh(uint64_t inode) const;
  void MarkStale(uint64_t inode);
  // Whether the kernel can be given |name|; logs one warning per key when not.
  bool Representable(const std::string& folder_path, const std::string& name, const char** why);
  void Warn(const std::string& key, const char* why);
  FolderNode* FolderByInode(uint64_t inode) const;
  FileNode* FileByInode(uint64_t inode) const;
  void FillFile(const FileNode* file, PathInfo* info) const;
  void FillFolder(const FolderNode* folder, PathInfo* info) const;

  // Read helpers; the file's mutex is held.
  int OpenStream(OpenFile* file, uint64_t at, uint64_t end);
  void CloseStream(OpenFile* file);

  FileSystemPool* const pool_;
  ObjectCache* const cache_;
  const DriveOptions options_;
  const uint64_t start_time_;  // Unix seconds.
  std::function<void(uint64_t)> invalidate_;

  mutable std::shared_mutex tree_mutex_;
  UniqueNodePtr<FolderNode> root_;
  std::shared_ptr<InodeCollection> inodes_;
  uint64_t next_inode_ = kRootInode + 1;
  // When each folder was listed, and each file checked on its own.
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> listed_at_;

  std::mutex listing_mutex_;
  std::condition_variable listing_done_;
  std::unordered_map<uint64_t, std::shared_ptr<Listing>> listings_;

  std::mutex lookups_mutex_;
  std::unordered_map<uint64_t, uint64_t> lookups_;
  // The version each file had when it was last opened.
  std::unordered_map<uint64_t, std::string> opened_versions_;

  std::mutex warned_mutex_;
  std::unordered_set<std::string> warned_;
};

}  // namespace drive

#endif  // KORVO_DRIVE_DRIVE_H_
