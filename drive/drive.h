#ifndef KORVO_DRIVE_DRIVE_H_
#define KORVO_DRIVE_DRIVE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/export.h"
#include "core/local/callback_file_system.h"
#include "core/tree/file_tree.h"
#include "services/s3/file_upload.h"

class InodeCollection;

namespace s3 {
class RemoteFileSystemS3;
}

namespace drive {

class CacheEntry;
class FileSystemPool;
class ObjectCache;
class QueueJournal;
struct QueueRecord;
struct QueuedFile;
class WriteQueue;

struct DriveOptions {
  // How long a folder's listing is trusted before the next look at it lists
  // the folder again.
  std::chrono::milliseconds dir_cache_time{10000};
  // The first read-ahead window and the largest it grows to while reads
  // stay sequential.
  uint64_t first_window = 1 << 20;
  uint64_t max_window = 64 << 20;

  // ---- the write side (off: every change is EROFS).
  bool writable = false;
  // How long after its last commit (close or fsync) a file waits before its
  // upload starts.
  std::chrono::milliseconds write_back{5000};
  // Uploads at a time.
  int upload_threads = 4;
  // How long a write waits for uploads to make room in a cache full of
  // content not in the bucket yet, before it fails with ENOSPC.
  std::chrono::milliseconds space_wait{30000};
  // The pause before a failed upload (or an owed delete) is tried again; it
  // doubles with each try, up to 32 times this.
  std::chrono::milliseconds retry_pause{2000};
  // An upload the server refused this many times in a row (it answered,
  // with an error each time) is tried no more in this run: its state says
  // "failed: " and the server's words. With the pauses above, about four
  // minutes.
  int answered_tries = 8;
  // Told when the upload of the queued file |path| goes on with an
  // interrupted multipart upload of the same bytes, at byte |at| of |total|;
  // called on an upload thread. May be empty.
  std::function<void(const std::string& path, uint64_t at, uint64_t total)> upload_resumed;
};

// How one committed file's upload ended.
using UploadOutcome = s3::UploadOutcome;
// Uploads one committed file. The drive's own hashes and sends the file as
// `korvo s3 put` does (s3::HashAndUpload), resuming an interrupted multipart
// upload of the same bytes; tests give others.
// |local| is a native path, |path| the object's (relative to the root);
// |precondition| a header line the replacing request carries
// (RemoteFileSystemS3::SetUploadPrecondition), empty for none; stops soon
// after |*stop| is set.
using Uploader = std::function<UploadOutcome(
    s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
    const std::string& precondition, const std::atomic<bool>* stop)>;

// The drive of one S3 account, without the kernel: the tree of what was
// listed (inode numbers are the tree's inodes, the root is 1), how fresh each
// folder's listing is, the kernel's lookup counts, reads through the cache,
// and writes through the write queue (write_queue.h; the namespace changes
// are drive_write.cc). Every operation may come from any thread and returns
// 0 or an errno value; none holds the tree's lock while it waits for the
// network, so a stalled request blocks only the operations that need its
// answer.
//
// Lock order, pair by pair (the first is taken before the second, never
// the other way round):
//   an OpenFile's mutex        before  tree_mutex_
//   an OpenFile's mutex        before  its lease_mutex
//   the queue's journal lock   before  tree_mutex_ (the queue's hooks)
//   tree_mutex_                before  the queue's own lock
//   tree_mutex_                before  warned_mutex_
// listing_mutex_ and lookups_mutex_ are taken alone; listing_done_ is waited
// on with listing_mutex_ only.
class KORVO_EXPORT Drive {
 public:
  static constexpr uint64_t kRootInode = 1;
  static constexpr size_t kMaxNameBytes = 255;
  using PathInfo = FileSystemCallbacks::PathInfo;
  class OpenFile;  // A kernel handle (below).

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
  // From the tree, without a request; a file no longer in it (unlinked
  // while open) from |open|, the kernel's handle of it, when given.
  int GetAttr(uint64_t inode, PathInfo* info, OpenFile* open = nullptr);

  struct Entry {
    std::string name;
    PathInfo info;
  };
  // The children of the folder |inode| in name order, listed again first
  // when its listing is older than the dir cache time.
  int ReadFolder(uint64_t inode, std::vector<Entry>* entries);

  // ---- reading.
  // Opens the file |inode| with the open(2) |flags|. Its metadata is checked
  // with one request when older than the dir cache time (close-to-open).
  // |*keep_cache|: the kernel may keep what it cached of an earlier open (the
  // version did not change). For writing (or O_TRUNC) the file joins the
  // queue; an object is fetched whole at its first change.
  int Open(uint64_t inode, int flags, std::shared_ptr<OpenFile>* file, bool* keep_cache);
  // Up to |size| bytes at |offset| into |buffer|, |*count| of them (fewer
  // only at the end of the file). Every byte is of the version the file was
  // opened with: a changed object is ESTALE, and the next open sees it.
  int Read(OpenFile* file, uint64_t offset, size_t size, char* buffer, size_t* count);
  // The kernel gave up on the read running on |file|: its request stops.
  void Interrupt(OpenFile* file);
  // Forgets a pending interrupt: the next read is a new request.
  void ClearInterrupt(OpenFile* file);
  // The kernel's handle goes; a file written through it is committed.
  void Release(OpenFile* file);

  // ---- writing. Each is 0 or an errno value; EROFS unless writable.
  // Finds what the last run left in |journal| and takes it up: files to
  // upload (|*resumed| counts them), folder renames to finish; then starts
  // the uploads. Before the first operation.
  int StartWrites(QueueJournal* journal, size_t* resumed);
  // As above, each file sent by |uploader| instead (for tests).
  int StartWrites(QueueJournal* journal, Uploader uploader, size_t* resumed);
  // Refuses every change from now on, lets running uploads end (for at most
  // |wait|), then stops them where they can go on: whatever is left stays
  // in the queue for the next run.
  void StopWrites(std::chrono::milliseconds wait);
  // A new empty file |name| in |parent|, open as |flags| say.
  int Create(uint64_t parent, const std::string& name, int flags, PathInfo* info,
             std::shared_ptr<OpenFile>* file);
  int Write(OpenFile* file, uint64_t offset, const char* data, size_t size);
  // close(2) of one of the handle's descriptors: what was written through
  // it is committed (in the queue, durably) before it returns.
  int Flush(OpenFile* file);
  // Commits and waits until the content is in the bucket: EIO once its
  // upload failed twice meanwhile (or was refused for good), EINTR on
  // Interrupt(file); the file stays queued either way.
  int Fsync(OpenFile* file);
  // Size (truncate) and modification time of |inode|; |file| is the handle
  // the kernel gave, if any.
  int SetSize(uint64_t inode, OpenFile* file, uint64_t size);
  int SetTime(uint64_t inode, uint64_t time);
  int MakeFolder(uint64_t parent, const std::string& name, PathInfo* info);
  int Unlink(uint64_t parent, const std::string& name);
  int RemoveFolder(uint64_t parent, const std::string& name);
  // Rename as rename(2) (over an existing file, which goes); |no_replace|:
  // EEXIST when the target exists.
  int Rename(uint64_t parent, const std::string& name, uint64_t new_parent,
             const std::string& new_name, bool no_replace);
  // "synced", "pending", "uploading" or "failed: <cause>".
  int State(uint64_t inode, std::string* state);
  // Files in the queue, for tests and statistics.
  size_t QueuedFiles();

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
  // Applies a listing asked for at |asked| to |folder|; the tree's lock is
  // held exclusively. Returns the inodes of files whose version changed.
  std::vector<uint64_t> Apply(
      FolderNode* folder, const std::string& path, std::vector<std::string>& folders,
      std::vector<std::pair<std::string, FileSystem::FileProperties>>& files,
      std::chrono::steady_clock::time_point asked);
  bool Fresh(uint64_t inode) const;
  void MarkStale(uint64_t inode);
  // Whether the kernel can be given |name|; logs one warning per key when not.
  bool Representable(const std::string& folder_path, const std::string& name, const char** why);
  void Warn(const std::string& key, const char* why);
  FolderNode* FolderByInode(uint64_t inode) const;
  FileNode* FileByInode(uint64_t inode) const;
  void FillFile(const FileNode* file, PathInfo* info) const;
  void FillFolder(const FolderNode* folder, PathInfo* info) const;

  // ---- the write side (drive_write.cc; the queue is write_queue.h).
  // The queue's file of |inode|, added when it is not in the queue yet (the
  // object's content fetched at the first change, unless |truncate|); with
  // |writer| one more handle writes it.
  int AddToQueue(uint64_t inode, bool truncate, bool writer, std::shared_ptr<QueuedFile>* out);
  // A file's rename once Rename checked it.
  int RenameFile(uint64_t parent, const std::string& name, uint64_t new_parent,
                 const std::string& new_name, uint64_t inode, const std::string& from,
                 const std::string& to);
  // A folder's: the bucket's keys below |from|, the queue's files, the tree.
  int RenameFolder(uint64_t parent, const std::string& name, uint64_t new_parent,
                   const std::string& new_name, const std::string& from, const std::string& to);
  // The tree follows a rename done in the bucket.
  void MoveInTree(uint64_t parent, const std::string& name, uint64_t new_parent,
                  const std::string& new_name, bool is_folder);
  void MoveInTreeLocked(uint64_t parent, const std::string& name, uint64_t new_parent,
                        const std::string& new_name, bool is_folder);
  // Writes the marker of the folder |inode| when the tree shows it empty.
  void KeepFolder(uint64_t inode);
  // Read helpers; the file's mutex is held.
  int OpenStream(OpenFile* file, uint64_t at, uint64_t end);
  void CloseStream(OpenFile* file);

  FileSystemPool* const pool_;
  ObjectCache* const cache_;
  const DriveOptions options_;
  const uint64_t start_time_;  // Unix seconds.
  std::function<void(uint64_t)> invalidate_;

  mutable std::shared_mutex tree_mutex_;
  UniqueNodePtr<FolderNode> root_;            // tree_mutex_
  std::shared_ptr<InodeCollection> inodes_;   // tree_mutex_
  uint64_t next_inode_ = kRootInode + 1;      // tree_mutex_
  // When each folder was listed, and each file checked on its own.
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> listed_at_;  // tree_mutex_

  std::mutex listing_mutex_;
  std::condition_variable listing_done_;
  std::unordered_map<uint64_t, std::shared_ptr<Listing>> listings_;  // listing_mutex_

  std::mutex lookups_mutex_;
  std::unordered_map<uint64_t, uint64_t> lookups_;  // lookups_mutex_
  // The version each file had when it was last opened.
  std::unordered_map<uint64_t, std::string> opened_versions_;  // lookups_mutex_

  std::mutex warned_mutex_;
  std::unordered_set<std::string> warned_;  // warned_mutex_

  // The files changed here until their content is in the bucket. Its
  // hooks take tree_mutex_ after the queue's journal lock and before its
  // own: see write_queue.h.
  std::unique_ptr<WriteQueue> queue_;
};

}  // namespace drive

#endif  // KORVO_DRIVE_DRIVE_H_
