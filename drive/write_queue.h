#ifndef KORVO_DRIVE_WRITE_QUEUE_H_
#define KORVO_DRIVE_WRITE_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drive/drive.h"

namespace drive {

class FileSystemPool;
class ObjectCache;
class QueueJournal;
struct QueueRecord;

// A file in the queue: changed here, its content not in the bucket yet.
// The content being written (work) and the last committed content (data)
// are files of the queue journal.
struct QueuedFile {
  std::string id;

  // Guarded by the queue's mutex_.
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
  int answered = 0;         // Failed tries in a row the server answered.
  // The ETags of contents sent whose answer never came (5xx, cut off): the
  // bucket may hold one, and it is this file's own, not another client's.
  std::set<std::string> unanswered;
  std::string failed;       // Refused for good: why.
  s3::RemoteFileSystemS3* upload_fs = nullptr;
  s3::RemoteFileSystemS3* fetch_fs = nullptr;  // Of a running fetch.
  uint64_t sending = 0;     // Bytes of the running upload.
  // Set with mutex_ held; read by the running upload without it.
  std::atomic<bool> stop{false};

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

  // What is shown: written with io held, read anywhere.
  std::atomic<uint64_t> size{0};
  std::atomic<uint64_t> mtime{0};

  ~QueuedFile();
};

// The drive's write queue: the files changed here, from the first change
// until their content is in the bucket. A close or an fsync commits what
// was written: the content becomes the queue's data file and the record is
// stored durably (QueueJournal), so that a crash at any later moment
// uploads it on the next mount. Uploads run on threads of their own, a
// while after the last close. The namespace operations (the drive's
// drive_write.cc) change the queue through the methods below; the tree
// stays the drive's.
//
// Lock order, pair by pair (the first is taken before the second, never
// the other way round):
//   a file's io      before  journal_mutex_
//   a file's io      before  mutex_
//   journal_mutex_   before  the drive's tree lock (Hooks::tree_mutex)
//   journal_mutex_   before  mutex_
//   the tree lock    before  mutex_
// Every wait on |changed_| holds mutex_ and nothing else. No lock is held
// across a request to the bucket, except a file's io across the fetch of
// its object (the first change of a file waits for its content).
class WriteQueue {
 public:
  // What the queue needs of the drive's tree.
  struct Hooks {
    // The tree's lock: after journal_mutex_, before mutex_.
    std::shared_mutex* tree_mutex = nullptr;
    // The file |inode| is |props| in the bucket now; the tree's lock is
    // held exclusively.
    std::function<void(uint64_t inode, const FileSystem::FileProperties& props)> uploaded_locked;
    // Another version appeared beside |path|: its folder is listed again at
    // the next look. No lock held.
    std::function<void(const std::string& path)> relist;
  };

  WriteQueue(FileSystemPool* pool, ObjectCache* cache, const DriveOptions& options, Hooks hooks);
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // ---- start, stop.
  // Takes up what the last run left in |journal| (|*resumed| files to
  // upload; folder renames finished first), then starts the uploads.
  int Start(QueueJournal* journal, Uploader uploader, size_t* resumed);
  // Refuses every change from now on, lets running uploads end for at most
  // |wait|, then stops them where the next run goes on.
  void Stop(std::chrono::milliseconds wait);
  bool Running() const { return !uploaders_.empty(); }

  // ---- the files.
  std::shared_ptr<QueuedFile> Find(uint64_t inode);
  size_t Size();
  // The queue's file of |inode| at |path|, added when it is not there yet:
  // the object |props| is its content, fetched at the first change unless
  // |truncate|. With |writer| one more handle writes it. EROFS once the
  // queue is stopped, ENOENT when it was unlinked.
  int Add(uint64_t inode, const std::string& path, const FileSystem::FileProperties& props,
          bool truncate, bool writer, std::shared_ptr<QueuedFile>* out);
  // A new empty file for the tree's new node |inode|, written by one
  // handle; the tree's lock is held (the file and its node appear
  // together). EROFS once stopped.
  int AddNewLocked(uint64_t inode, const std::string& path, uint64_t mtime,
                   std::shared_ptr<QueuedFile>* out);
  // Makes the new file's work file; on failure the file leaves the queue.
  int Begin(const std::shared_ptr<QueuedFile>& file);
  // One handle fewer writes |file| (a failed open).
  void DropWriter(const std::shared_ptr<QueuedFile>& file);
  // The last close of a handle that wrote |file|: commits, and lets it go
  // when it is in the bucket already or was unlinked.
  void Release(const std::shared_ptr<QueuedFile>& file);
  // The queue's files directly in the folder |path|.
  std::vector<std::shared_ptr<QueuedFile>> Children(const std::string& path);
  // A listing made the tree's node |inode| for |file|; false when the file
  // left the queue meanwhile.
  bool SetInode(const std::shared_ptr<QueuedFile>& file, uint64_t inode);
  // The tree's node of |file|, 0 for none yet.
  uint64_t InodeOf(const std::shared_ptr<QueuedFile>& file);
  // The ETag |file| was opened from while nothing of it is committed here
  // (its object is all its content), "" otherwise.
  std::string UncommittedBase(const std::shared_ptr<QueuedFile>& file);
  // Files directly in |path| that left the queue for the bucket after
  // |asked|, as uploaded: a listing asked for before may lack them.
  std::vector<std::pair<std::string, FileSystem::FileProperties>> SyncedSince(
      const std::string& path, std::chrono::steady_clock::time_point asked);
  // The size and time shown for |inode| when it is in the queue.
  bool Shown(uint64_t inode, uint64_t* size, uint64_t* mtime);
  void SetTime(uint64_t inode, uint64_t time);
  // "synced" (not in the queue), "pending", "uploading", "failed: CAUSE".
  std::string State(uint64_t inode);

  // ---- content. Each is 0 or an errno value.
  // The first change of a file fetches its object; |interrupted| (the
  // handle's flag) ends that fetch with EINTR, as InterruptFetch does.
  int Write(QueuedFile* file, uint64_t offset, const char* data, size_t size,
            const std::atomic<bool>* interrupted = nullptr);
  // Stops the fetch of |file| that runs, if one does.
  void InterruptFetch(QueuedFile* file);
  // Size |size|; committed at once when no handle writes it.
  int Truncate(const std::shared_ptr<QueuedFile>& file, uint64_t size);
  // |*served|: false when the file's content is still only the object's
  // (the caller reads that).
  int Read(QueuedFile* file, uint64_t offset, size_t size, char* buffer, size_t* count,
           bool* served);
  // What was written since the last commit becomes the data to upload and
  // the record is stored, durably, before it returns.
  int Commit(const std::shared_ptr<QueuedFile>& file);
  // Commits and waits until the content is in the bucket: EIO once its
  // upload failed twice meanwhile (or was refused for good), EINTR once
  // |*interrupted|; the file stays queued either way.
  int Fsync(const std::shared_ptr<QueuedFile>& file, const std::atomic<bool>* interrupted);
  // Waits look again (an interrupt came).
  void Wake();

  // ---- namespace changes.
  // Unlinks the queued |file| at |path|: its record says so first, then the
  // object goes when an upload may have made it, then |remove_locked| takes
  // the tree's node (the tree's lock held) and the file leaves the queue.
  // On a failed delete it goes on as it was. |*left|: the file had left the
  // queue already (the caller deletes the object).
  int Unlink(std::shared_ptr<QueuedFile> file, const std::string& path,
             const std::function<void()>& remove_locked, bool* left);
  // The rename of the queued |file| from |from| to |to|; |object_moved|:
  // the drive moved its object (nothing committed here yet). Its upload
  // stops, its path and record change, the old name's object goes when an
  // upload may have made it. |*left|: it had left the queue already.
  int MoveFile(const std::shared_ptr<QueuedFile>& file, const std::string& from,
               const std::string& to, bool object_moved, bool* left);
  // A rename over the queued |target| is about to run: no upload of it
  // runs, and its record says a crash drops it.
  int HoldReplaced(const std::shared_ptr<QueuedFile>& target);
  // After that rename: |target| leaves the queue (|renamed|), or goes on as
  // it was.
  void LetGoReplaced(const std::shared_ptr<QueuedFile>& target, bool renamed);
  // A folder rename from |from| starts: recorded (a crash finishes it on
  // the next mount), the uploads below it end and none starts. |*queued|:
  // the files below it (relative) whose content the bucket lacks; the queue
  // writes them under the new name, so their old objects are only deleted.
  int BeginFolderRename(const std::string& from, const std::string& to, std::string* record_id,
                        std::set<std::string>* queued);
  // The bucket's keys moved (|error| 0) or not: the queue's files below
  // |from| move to |to| together with the tree (|move_tree_locked|, called
  // with the tree's lock held), or stay. The record goes once done.
  void EndFolderRename(const std::string& from, const std::string& to,
                       const std::string& record_id, int error,
                       const std::function<void()>& move_tree_locked);

  // ---- keys the bucket still owes a delete (write_queue_deletes.cc).
  // The key |key| (a file's, or "DIR/" for a folder's marker) must go: the
  // operation |what| (for the log) moved its content elsewhere. Stored in
  // the journal first, held by the caller, who tries the delete and says
  // how it went with Settle. 0 or an errno value (nothing stored).
  int OweDelete(const std::string& key, const std::string& what);
  // How the caller's delete of |key| went: done (0), or tried again and
  // again on the upload threads until it is, named in the log meanwhile.
  void Settle(const std::string& key, int error);
  // Something is written at |key| now, or below the folder |folder|: what
  // was owed there is forgotten (once a delete of it that runs has ended).
  void Claim(const std::string& key);
  void ClaimBelow(const std::string& folder);
  // Tries now, once each, the deletes owed below the folder |folder| (a
  // folder about to go must be empty in the bucket): 0 once none is left,
  // EIO when one failed again (it stays owed).
  int PayBelow(const std::string& folder);
  // The names directly in the folder |folder| whose keys are owed, or were
  // deleted after |asked| (a listing asked for before may still hold them):
  // a file "name", a folder's marker "name/". Listings leave them out.
  std::set<std::string> OwedIn(const std::string& folder,
                               std::chrono::steady_clock::time_point asked);
  // Owes the delete of |key| that failed with |error| after the operation
  // |what|: OweDelete and Settle in one. 0 or OweDelete's errno value.
  int OweFailedDelete(const std::string& key, int error, const std::string& what);

 private:
  int WriteRecord(QueuedFile* file);
  // The pause after the |tries|-th failure in a row (options' retry_pause,
  // doubled each time, up to 32 times), and how the log says it.
  std::chrono::milliseconds RetryPause(int tries) const;
  static std::string PauseText(std::chrono::milliseconds pause);
  // Drops |file| from the queue (its record and files); journal_mutex_ and
  // mutex_ held.
  void ForgetLocked(const std::shared_ptr<QueuedFile>& file);
  // Drops |file| when the bucket has its last commit and nothing holds it;
  // journal_mutex_ and mutex_ held. Whether it went.
  bool ForgetIfSyncedLocked(const std::shared_ptr<QueuedFile>& file);
  // Stops the running upload of |file|; mutex_ held.
  void StopUploadLocked(QueuedFile* file);
  // Stops |file|'s upload and waits for it to end; false when the file
  // left the queue meanwhile. |lock| holds mutex_.
  bool StopAndWaitLocked(const std::shared_ptr<QueuedFile>& file,
                         std::unique_lock<std::mutex>& lock);
  // Gives back the cache's room |file| held.
  void ReleaseRoom(QueuedFile* file);
  // Charges the cache for the bytes |file| keeps now, waiting for room when
  // it has none; io held.
  int Charge(QueuedFile* file, uint64_t bytes);
  // The content of |file| being written exists (copied from its data or
  // fetched); io held.
  // |interrupted|, when given, stops a fetch once set (EINTR).
  int EnsureWork(QueuedFile* file, const std::atomic<bool>* interrupted = nullptr);
  // A file about to leave the queue while handles still write it (unlinked,
  // renamed over): its content stays theirs in its work file. No lock held.
  void KeepForOpenHandles(QueuedFile* file);
  // The object's content into the (empty) work file; io held. EINTR once
  // |*interrupted| is set (InterruptFetch).
  int Fetch(QueuedFile* file, const std::atomic<bool>* interrupted);
  // When the last commit of |file| is in the bucket, makes its data file
  // the work file (its record goes); io held. Whether it did.
  bool TakeUploadedData(QueuedFile* file);
  // The version |props| of |path| into |fd| from the read cache, when the
  // cache holds it whole.
  bool FetchFromCache(const std::string& path, const FileSystem::FileProperties& props, int fd);
  bool UnderRenameLocked(const std::string& path) const;

  // Uploads (write_queue_upload.cc).
  void UploadLoop();
  void UploadOne(const std::shared_ptr<QueuedFile>& file);
  // The conflict copy of |file| (content |local|, of the object |path|),
  // under the name its record keeps, or the first free one; |*target| is
  // where it went.
  UploadOutcome UploadConflictCopy(const std::shared_ptr<QueuedFile>& file,
                                   s3::RemoteFileSystemS3* fs, const std::string& local,
                                   const std::string& path, std::string* target);

  // Runs the owed delete of |key| on an upload thread; mutex_ held by
  // |lock|, let go meanwhile.
  void RunOwedLocked(const std::string& key, std::unique_lock<std::mutex>& lock);
  // Whether an owed delete of |path| runs now; mutex_ held.
  bool DeleteRunsLocked(const std::string& path) const;

  // Resume.
  int Resume(const QueueRecord& record);
  // Finishes a folder rename a run before left in the journal, moving the
  // records of |files| below it.
  int FinishStoredRename(const QueueRecord& rename, std::vector<QueueRecord>* files);

  FileSystemPool* const pool_;
  ObjectCache* const cache_;
  const DriveOptions options_;
  const Hooks hooks_;

  QueueJournal* journal_ = nullptr;  // Set by Start.
  Uploader uploader_;                // Set by Start.
  // Serialises record writes, so that the last state of a file is the one
  // stored.
  std::mutex journal_mutex_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // Waited on with mutex_ only.
  std::map<std::string, std::shared_ptr<QueuedFile>> by_path_;           // mutex_
  std::unordered_map<uint64_t, std::shared_ptr<QueuedFile>> by_inode_;  // mutex_
  // Files that left the queue after their upload, when and as what, for
  // listings asked for before.
  struct Synced {
    std::chrono::steady_clock::time_point at;
    FileSystem::FileProperties properties;
  };
  std::map<std::string, Synced> synced_;  // mutex_
  // Folders whose rename runs: the files below them upload nothing.
  std::vector<std::string> renaming_;  // mutex_
  // Keys still to be deleted, by key.
  struct Owed {
    std::string id;  // Its record's.
    std::string what;
    bool running = false;
    int tries = 0;
    std::chrono::steady_clock::time_point due;
  };
  std::map<std::string, Owed> owed_;  // mutex_
  // Owed keys deleted since, and when.
  std::map<std::string, std::chrono::steady_clock::time_point> paid_;  // mutex_
  bool stopped_ = false;               // mutex_: changes are refused.
  bool uploads_ending_ = false;        // mutex_
  std::vector<std::thread> uploaders_;  // Start and Stop only.
};

// The version of an object as its ETag ("\"md5\"" or the tag), "" when the
// hash is not an S3 one.
std::string VersionOf(const SomeHash& hash);
// "folder/name", or "name" in the root ("").
std::string Join(const std::string& folder, const std::string& name);
// "folder" of "folder/name"; "" in the root.
std::string ParentPath(const std::string& path);
// The time now, in Unix seconds.
uint64_t NowSeconds();

}  // namespace drive

#endif  // KORVO_DRIVE_WRITE_QUEUE_H_
