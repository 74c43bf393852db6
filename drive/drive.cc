// The drive's metadata (tree, inodes, listings) and its reads (cache,
// streams with read-ahead).

#include "drive/drive.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#include <unistd.h>
#endif
#include <set>
#include <utility>

#include "core/infra/logger.h"
#include "core/tree/inode_collection.h"
#include "drive/drive_internal.h"
#include "drive/errno_map.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"
#include "drive/queue_journal.h"
#include "services/s3/remote_file_system_s3.h"

namespace {

// Listings of at least this many entries give their memory back.
constexpr size_t kTrimAfterEntries = 1000;

// On glibc, `malloc_trim(0)` hands free heap pages back to the system. On other libraries this
// does nothing.
void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

namespace drive {
namespace {

using Clock = std::chrono::steady_clock;
// Bytes taken from a stream at a time.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

// The version string is the ETag form of an S3 hash and empty for any other hash type. It keys the
// object cache and the keep-cache decision in `Open`.
std::string VersionOf(const SomeHash& hash) {
  return hash.Type() == SomeHash::S3 ? s3::RemoteFileSystemS3::ETagForm(hash.GetHashS3())
                                     : std::string();
}

// An empty folder means the root, so `Join("", "a")` gives `"a"` and `Join("x", "a")` gives
// `"x/a"`.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// One record per listing in flight, shared with the callers waiting on it. `error` is valid once
// `done` is set under `listing_mutex_`.
struct Drive::Listing {
  bool done = false;
  int error = 0;
};

// `start_time_` is wall-clock seconds since the epoch. `FillFolder` shows it for folders that have
// no time of their own.
Drive::Drive(FileSystemPool* pool, ObjectCache* cache, DriveOptions options)
    : pool_(pool),
      cache_(cache),
      options_(options),
      start_time_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count())) {
  root_ = FolderNode::MakeRoot();
  // The root takes the fixed root inode. `FolderByInode` answers it directly instead of asking the
  // collection.
  root_->SetInode(kRootInode);
  inodes_ = std::make_shared<InodeCollection>();
  // Lookups by inode below go through this collection, which is handed to the root.
  root_->SetControlledInodeCollection(inodes_);
  WriteQueue::Hooks hooks;
  // The queue gets the tree's mutex. `uploaded_locked` takes no lock itself and relies on that
  // mutex being held when it runs.
  hooks.tree_mutex = &tree_mutex_;
  hooks.uploaded_locked = [this](uint64_t inode, const FileSystem::FileProperties& props) {
    if (FileNode* node = FileByInode(inode)) {
      // Only hash, size and time are replaced; the node keeps its inode, so kernel handles to it
      // stay valid.
      node->SetProperties(props.hash, props.size, props.time, node->GetInode());
    }
  };
  // Forgetting the parent's listing time makes the next `Refresh` of that folder list it again. An
  // empty parent path means the root.
  hooks.relist = [this](const std::string& path) {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    const std::string folder_path = ParentPath(path);
    if (folder_path.empty()) {
      listed_at_.erase(kRootInode);
    } else if (FolderNode* folder = root_->GetFolderAtPath(folder_path, false)) {
      listed_at_.erase(folder->GetInode());
    }
  };
  // The queue is built last, once the tree, inode collection and hooks it refers to exist.
  queue_ = std::make_unique<WriteQueue>(pool_, cache_, options_, std::move(hooks));
}

// The queue's uploads end before the tree they report to goes.
Drive::~Drive() { queue_.reset(); }

// ---------------------------------------------------------------- the tree

FolderNode* Drive::FolderByInode(uint64_t inode) const {
  // The root is answered directly instead of being looked up in the collection.
  if (inode == kRootInode) return root_.get();
  return inodes_->GetFolderByInode(inode);
}

FileNode* Drive::FileByInode(uint64_t inode) const { return inodes_->GetFileByInode(inode); }

// Any overwrite by the queue wins over the tree's size and time, so a file being written shows its
// local state.
void Drive::FillFile(const FileNode* file, PathInfo* info) const {
  *info = PathInfo();
  info->inode = file->GetInode();
  info->size = file->GetSize();
  info->time = file->GetTime();
  // A file of the queue is what was written here.
  queue_->Shown(info->inode, &info->size, &info->time);
}

void Drive::FillFolder(const FolderNode* folder, PathInfo* info) const {
  *info = PathInfo();
  // The root's own inode field is not used; the fixed root inode is reported instead.
  info->inode = folder == root_.get() ? kRootInode : folder->GetInode();
  // A bucket keeps no times of folders: they show when the drive started.
  info->time = folder->GetTime() != 0 ? folder->GetTime() : start_time_;
  info->is_directory = true;
  info->is_root = folder == root_.get();
}

// An inode never listed is never fresh. It reads `listed_at_`, so callers hold `tree_mutex_` at
// least shared.
bool Drive::Fresh(uint64_t inode) const {
  auto it = listed_at_.find(inode);
  return it != listed_at_.end() && Clock::now() - it->second < options_.dir_cache_time;
}

void Drive::MarkStale(uint64_t inode) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  listed_at_.erase(inode);
}

// Each key is logged once for the life of the drive, since `warned_` only grows.
void Drive::Warn(const std::string& key, const char* why) {
  std::lock_guard<std::mutex> lock(warned_mutex_);
  if (!warned_.insert(key).second) return;
  KLOG(Fail) << "Left out of the drive: the key \"" << key << "\" (" << why << ").";
}

// Returns false with `*why` set for names the kernel cannot show: empty, `.` or `..`, over
// `kMaxNameBytes`, or holding NUL or `/`. Such keys are logged once and left out.
bool Drive::Representable(const std::string& folder_path, const std::string& name,
                          const char** why) {
  if (name.empty()) {
    *why = "an empty name";
  } else if (name == "." || name == "..") {
    *why = "a name the kernel reserves";
  } else if (name.size() > kMaxNameBytes) {
    *why = "a name longer than 255 bytes";
  } else if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
    *why = "a name no file system can hold";
  } else {
    return true;
  }
  Warn(Join(folder_path, name), *why);
  return false;
}

// Merges one listing into `folder` under the exclusive tree lock. It returns the inodes of files
// whose properties changed, so the caller can invalidate kernel caches.
std::vector<uint64_t> Drive::Apply(
    FolderNode* folder, const std::string& path, std::vector<std::string>& folders,
    std::vector<std::pair<std::string, FileSystem::FileProperties>>& files,
    Clock::time_point asked) {
  // Every child starts as missing. Those confirmed below are set back, and the rest are deleted at
  // the end.
  folder->MarkChildrenNotExist();
  std::unordered_set<std::string> folder_names;
  const char* why = nullptr;
  // Keys whose content moved elsewhere, their delete still to come.
  const std::set<std::string> owed = queue_->OwedIn(path, asked);
  for (std::string& name : folders) {
    if (!Representable(path, name, &why)) continue;
    if (owed.count(name + "/") != 0) continue;
    folder_names.insert(name);
    // A folder already known keeps its node and inode.
    if (FolderNode* existing = folder->GetFolder(name, false)) {
      existing->SetExists(true);
      continue;
    }
    // The post-increment spends an inode number even when the tree refuses the folder.
    if (!folder->CreateFolder(std::string(name), nullptr, next_inode_++, 0, false, false)) {
      Warn(Join(path, name), "the tree refused it");
    }
  }
  // Files of the queue stay as written here, listed or not.
  std::unordered_set<std::string> queued;
  for (const std::shared_ptr<QueuedFile>& file : queue_->Children(path)) {
    // Strips the folder path and its slash. With path `a/b`, the queued `a/b/c.txt` gives `c.txt`;
    // at the root the whole path stays.
    const std::string name = file->path.substr(path.empty() ? 0 : path.size() + 1);
    const uint64_t known = queue_->InodeOf(file);
    // The queued file still has its node, so it is kept as written here whatever the listing says.
    if (known != 0 && FileByInode(known) != nullptr) {
      FileByInode(known)->SetExists(true);
      queued.insert(name);
      continue;
    }
    // A listed folder of the same name takes precedence over the queued file.
    if (folder_names.count(name) != 0) continue;
    FileNode* node = folder->GetFile(name, false);
    if (node == nullptr &&
        folder->CreateFile(std::string(name), nullptr, file->size.load(), SomeHash(),
                           file->mtime.load(), next_inode_, false, false)) {
      node = folder->GetFile(name, false);
      ++next_inode_;
    }
    if (node == nullptr) continue;
    node->SetExists(true);
    // (Uploaded and out of the queue meanwhile: a file as any other.)
    if (queue_->SetInode(file, node->GetInode())) queued.insert(name);
  }
  std::vector<uint64_t> changed;
  for (auto& [name, props] : files) {
    if (!Representable(path, name, &why)) continue;
    // The folder keeps the name and the file key is left out.
    if (folder_names.count(name) != 0) {
      Warn(Join(path, name), "a file named as a folder beside it");
      continue;
    }
    // Queued content stands above the bucket's, and owed keys are old content still waiting for
    // their delete.
    if (queued.count(name) != 0 || owed.count(name) != 0) continue;
    if (FileNode* existing = folder->GetFile(name, false)) {
      // Already marked existing in this pass means an earlier key mapped to the same local name.
      if (existing->Exists()) {
        // Two keys that give one local name.
        Warn(Join(path, name), "a name that clashes with another key's");
        continue;
      }
      existing->SetExists(true);
      // Only a real difference counts as a change, so unchanged files keep their kernel caches.
      if (existing->GetHash() != props.hash || existing->GetSize() != props.size ||
          existing->GetTime() != props.time) {
        existing->SetProperties(props.hash, props.size, props.time, existing->GetInode());
        changed.push_back(existing->GetInode());
      }
      continue;
    }
    if (!folder->CreateFile(std::string(name), nullptr, props.size, props.hash, props.time,
                            next_inode_++, false, false)) {
      Warn(Join(path, name), "the tree refused it");
    }
  }
  // What the listing no longer has goes; the kernel's inodes of it answer
  // ENOENT from now on.
  std::vector<std::string> gone_files, gone_folders;
  // Files uploaded from the queue after the listing was asked for: as
  // uploaded, listed or not.
  for (const auto& [name, props] : queue_->SyncedSince(path, asked)) {
    if (folder_names.count(name) != 0 || queued.count(name) != 0) continue;
    FileNode* node = folder->GetFile(name, false);
    if (node == nullptr &&
        folder->CreateFile(std::string(name), nullptr, props.size, props.hash, props.time,
                           next_inode_, false, false)) {
      node = folder->GetFile(name, false);
      ++next_inode_;
    }
    if (node == nullptr) continue;
    node->SetExists(true);
    node->SetProperties(props.hash, props.size, props.time, node->GetInode());
  }
  // Names are gathered first and deleted afterwards, so the iterations never run over a child set
  // they change.
  for (const FileNode* file : folder->IterFiles()) {
    if (!file->Exists()) gone_files.emplace_back(file->GetName());
  }

  for (const FolderNode* child : folder->IterFolders()) {
    if (!child->Exists()) gone_folders.emplace_back(child->GetName());
  }
  for (const std::string& name : gone_files) {
    ChildIter<FileNode> it = folder->FindFile(name, false);
    if (it) folder->DeleteFile(&it);
  }
  for (const std::string& name : gone_folders) {
    ChildIter<FolderNode> it = folder->FindFolder(name, false);
    if (it) folder->DeleteFolder(&it);
  }
  return changed;
}

// Lists a folder at most once at a time. Concurrent callers for the same inode wait and receive
// the same error.
int Drive::ListFolder(uint64_t inode) {
  // One listing of a folder at a time; the others wait for its outcome.
  std::shared_ptr<Listing> listing;
  {
    std::unique_lock<std::mutex> lock(listing_mutex_);
    auto it = listings_.find(inode);
    if (it != listings_.end()) {
      std::shared_ptr<Listing> running = it->second;
      // `running` keeps the record alive after the lister erases it from `listings_`.
      listing_done_.wait(lock, [&] { return running->done; });
      return running->error;
    }
    listing = std::make_shared<Listing>();
    listings_[inode] = listing;
  }
  int error = 0;
  std::string path;
  {
    // The path is taken under a shared lock. The bucket request below runs with no tree lock held.
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(inode);
    if (folder == nullptr) {
      error = ENOENT;
    } else {
      path = folder->CollectPath();
    }
  }
  if (error == 0) {
    // Taken before the request, so uploads and owed deletes that happen during it are caught by
    // `Apply`.
    const Clock::time_point asked = Clock::now();
    RemoteFileSystem::FolderListing result;
    std::vector<s3::RemoteFileSystemS3::SkippedKey> skipped;
    // Stays `Stopped` when no lease is available because the pool is stopping, and becomes
    // `Failed` otherwise.
    FileSystem::Result listed = FileSystem::Stopped;
    if (std::unique_ptr<FileSystemPool::Lease> fs = pool_->Acquire()) {
      listed = (*fs)->GetFolderListing(path, &result, &skipped);
    } else if (!pool_->Stopping()) {
      listed = FileSystem::Failed;
    }
    error = ErrnoOf(listed);
    if (listed == FileSystem::Conflict) error = ENOENT;  // The bucket answered 404.
    std::vector<uint64_t> changed;
    if (error == 0) {
      std::unique_lock<std::shared_mutex> lock(tree_mutex_);
      // The folder may have been deleted while the request ran; then the listing is dropped and
      // ENOENT returned.
      if (FolderNode* folder = FolderByInode(inode)) {
        changed = Apply(folder, path, result.folders, result.files, asked);
        listed_at_[inode] = Clock::now();
      } else {
        error = ENOENT;
      }
    }
    // Invalidation runs after the tree lock is released.
    if (invalidate_) {
      for (uint64_t changed_inode : changed) invalidate_(changed_inode);
    }
    // A large listing's pages and records are gone now; the heap they took
    // goes back to the system rather than stay with the drive for good.
    if (result.files.size() + result.folders.size() >= kTrimAfterEntries) {
      // Assigning a fresh listing, plus `shrink_to_fit` on `skipped`, frees the large buffers
      // before the trim.
      result = RemoteFileSystem::FolderListing();
      skipped.clear();
      skipped.shrink_to_fit();
      ReturnFreedMemory();
    }
  }
  std::lock_guard<std::mutex> lock(listing_mutex_);
  // `done` is set before the notify, and all waiters re-check their own record, since one
  // condition variable serves every inode.
  listing->done = true;
  listing->error = error;
  listings_.erase(inode);
  listing_done_.notify_all();
  return error;
}

int Drive::Refresh(uint64_t inode, bool force) {
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    // A file's inode answers ENOTDIR and an unknown inode ENOENT. `force` bypasses the freshness
    // test.
    if (FolderByInode(inode) == nullptr) return inodes_->GetFileByInode(inode) ? ENOTDIR : ENOENT;
    if (!force && Fresh(inode)) return 0;
  }
  return ListFolder(inode);
}

int Drive::Revalidate(uint64_t inode, uint64_t parent) {
  std::string path;
  // A queued file is not checked against the bucket.
  if (queue_->Find(inode)) return 0;  // The queue's file is the truth.
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    // A recent listing of the parent, or a recent check of this file, makes another request
    // unnecessary.
    if (Fresh(parent) || Fresh(inode)) return 0;
    const FileNode* node = FileByInode(inode);
    if (node == nullptr) return ENOENT;
    path = node->CollectPath();
  }
  // One request for the one file, however large its folder.
  utils::ValueOrError<FileSystem::FileProperties, FileSystem::Result> read =
      utils::ValueOrError<FileSystem::FileProperties, FileSystem::Result>::Error(
          FileSystem::Stopped);
  if (std::unique_ptr<FileSystemPool::Lease> fs = pool_->Acquire()) {
    read = (*fs)->ReadObjectProps(path);
  } else if (!pool_->Stopping()) {
    // With the pool stopping, `read` keeps its `Stopped` error and the check below maps it.
    return EIO;
  }
  // A missing object is not an error here; it leads to removing the file below.
  if (!read.HasValue() && read.GetError() != FileSystem::ItemMissed) {
    return ErrnoOf(read.GetError());
  }
  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    FileNode* node = FileByInode(inode);
    if (node == nullptr) return ENOENT;
    // Checked again under the exclusive lock, since the file may have been opened for writing
    // after the first check.
    if (queue_->Find(inode)) return 0;  // Written here meanwhile.
    if (!read.HasValue()) {
      // Gone from the bucket: gone from the drive.
      FolderNode* folder = node->Parent();
      ChildIter<FileNode> it = folder->FindFile(node->GetName(), false);
      if (it) folder->DeleteFile(&it);
      return ENOENT;
    }
    const FileSystem::FileProperties& props = read.GetValue();
    if (node->GetHash() != props.hash || node->GetSize() != props.size ||
        node->GetTime() != props.time) {
      node->SetProperties(props.hash, props.size, props.time, node->GetInode());
      changed = true;
    }
    // The file's own inode is recorded, so `Fresh(inode)` spares the next revalidation within the
    // cache time.
    listed_at_[inode] = Clock::now();
  }
  if (changed && invalidate_) invalidate_(inode);
  return 0;
}

int Drive::Lookup(uint64_t parent, const std::string& name, PathInfo* info) {
  // Rejected before any request, since such a name can never exist.
  if (name.size() > kMaxNameBytes) return ENAMETOOLONG;
  // The kernel looks a name up again once its entry is older than the dir
  // cache time: a file the tree knows is checked with one request, not with
  // a listing of its whole folder.
  uint64_t known_file = 0;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FolderNode* folder = FolderByInode(parent);
    // Only a parent that was listed before but is now stale, and that already knows the file, gets
    // the single-file check. Every other case goes through `Refresh`, which returns at once for a
    // fresh parent.
    if (folder != nullptr && !Fresh(parent) && listed_at_.count(parent) != 0) {
      if (const FileNode* file = folder->GetFile(name, false)) known_file = file->GetInode();
    }
  }
  const int error = known_file != 0 ? Revalidate(known_file, parent) : Refresh(parent, false);
  if (error != 0) return error;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    // A folder wins over a file of the same name, matching what `Apply` keeps.
    if (const FolderNode* child = folder->GetFolder(name, false)) {
      FillFolder(child, info);
    } else if (const FileNode* file = folder->GetFile(name, false)) {
      FillFile(file, info);
    } else {
      return ENOENT;
    }
  }
  // Counted only on success; each count is matched by the kernel's later `Forget`.
  CountLookup(info->inode);
  return 0;
}

void Drive::CountLookup(uint64_t inode) {
  std::lock_guard<std::mutex> lock(lookups_mutex_);
  ++lookups_[inode];
}

void Drive::Forget(uint64_t inode, uint64_t count) {
  std::lock_guard<std::mutex> lock(lookups_mutex_);
  auto it = lookups_.find(inode);
  if (it == lookups_.end()) return;
  // A stored count of 3 forgotten by 2 leaves 1. Forgetting 3 or more erases the entry.
  if (it->second > count) {
    it->second -= count;
    return;
  }
  lookups_.erase(it);
  // With the inode forgotten, its last opened version goes too, so the next open does not keep the
  // page cache.
  opened_versions_.erase(inode);
}

size_t Drive::KnownInodes() {
  std::lock_guard<std::mutex> lock(lookups_mutex_);
  return lookups_.size();
}

int Drive::GetAttr(uint64_t inode, PathInfo* info, OpenFile* open) {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  if (const FolderNode* folder = FolderByInode(inode)) {
    FillFolder(folder, info);
    return 0;
  }
  if (const FileNode* file = FileByInode(inode)) {
    FillFile(file, info);
    return 0;
  }
  // Unlinked, or renamed over, and still open: what the handle writes.
  if (open != nullptr && open->inode == inode && open->queued) {
    *info = PathInfo();
    info->inode = inode;
    info->size = open->queued->size.load();
    info->time = open->queued->mtime.load();
    return 0;
  }
  return ENOENT;
}

int Drive::ReadFolder(uint64_t inode, std::vector<Entry>* entries) {
  // `Refresh` drops the tree lock, so the folder is looked up again below; it may be gone.
  if (int error = Refresh(inode, false); error != 0) return error;
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  const FolderNode* folder = FolderByInode(inode);
  if (folder == nullptr) return ENOENT;
  entries->clear();
  entries->reserve(folder->FolderCount() + folder->FileCount());
  for (const FolderNode* child : folder->IterFolders()) {
    Entry entry;
    entry.name = std::string(child->GetName());
    FillFolder(child, &entry.info);
    entries->push_back(std::move(entry));
  }
  for (const FileNode* file : folder->IterFiles()) {
    Entry entry;
    entry.name = std::string(file->GetName());
    FillFile(file, &entry.info);
    entries->push_back(std::move(entry));
  }
  return 0;
}

// ------------------------------------------------------------------ reads

int Drive::Open(uint64_t inode, int flags, std::shared_ptr<OpenFile>* out, bool* keep_cache) {
  // `O_TRUNC` with a read-only mode still counts as writable, because it changes the file.
  const bool writable = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
  if (writable && !options_.writable) return EROFS;
  uint64_t parent = 0;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FileNode* file = FileByInode(inode);
    // An inode that is a folder gives EISDIR; an unknown one gives ENOENT.
    if (file == nullptr) return FolderByInode(inode) != nullptr ? EISDIR : ENOENT;
    const FolderNode* folder = file->Parent();
    parent = folder == root_.get() ? kRootInode : folder->GetInode();
  }
  // Close-to-open: metadata older than the dir cache time is checked.
  if (int error = Revalidate(inode, parent); error != 0) return error;
  auto file = std::make_shared<OpenFile>();
  if (writable) {
    // Found and counted as a writer at once: an upload that ends meanwhile
    // cannot let it go.
    std::shared_ptr<QueuedFile> queued;
    if (int error = AddToQueue(inode, (flags & O_TRUNC) != 0, true, &queued); error != 0) {
      return error;
    }
    if ((flags & O_TRUNC) != 0) {
      // On a failed truncate, the writer registered by `AddToQueue` is dropped again before
      // returning.
      if (int error = queue_->Truncate(queued, 0); error != 0) {
        queue_->DropWriter(queued);
        return error;
      }
    }
    file->writable = true;
    file->queued = std::move(queued);
  }
  // Records whether the file was in the queue at open time. `Read` reloads the tree's properties
  // once the file has left it.
  file->opened_in_queue = file->queued != nullptr || queue_->Find(inode) != nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FileNode* node = FileByInode(inode);
    // Revalidation may have removed the file since the first lookup.
    if (node == nullptr) return ENOENT;  // Gone from the bucket.
    file->inode = inode;
    file->parent = parent;
    file->path = node->CollectPath();
    file->properties = node->GetProperties();
  }
  const std::string version = VersionOf(file->properties.hash);
  {
    std::lock_guard<std::mutex> lock(lookups_mutex_);
    // The page cache is kept only when this open sees the same version as the previous open of the
    // inode. The new version is recorded either way.
    std::string& last = opened_versions_[inode];
    *keep_cache = last == version;
    last = version;
  }
  // The cache entry is keyed by path and version, so a changed object never serves old bytes.
  file->entry = cache_->Get(file->path, version);
  file->window = options_.first_window;
  *out = std::move(file);
  return 0;
}

int Drive::OpenStream(OpenFile* file, uint64_t at, uint64_t end) {
  // An interrupt that arrived before the stream opens ends the read at once.
  if (file->interrupted.load()) return EINTR;
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return pool_->Stopping() ? EINTR : EIO;
  const FileSystem::Result opened =
      (*lease)->OpenFileForReadImpl(file->path, at, end, file->properties.size, &file->properties);
  if (opened != FileSystem::Succeeded) return ErrnoOf(opened);
  file->stream_pos = at;
  file->stream_end = end;
  // `Interrupt` reads the lease from another thread, so it is stored under `lease_mutex`.
  std::lock_guard<std::mutex> lock(file->lease_mutex);
  file->lease = std::move(lease);
  // An interrupt that came before the lease was there.
  if (file->interrupted.load()) pool_->Stop(file->lease->get());
  return 0;
}

void Drive::CloseStream(OpenFile* file) {
  std::unique_ptr<FileSystemPool::Lease> lease;
  {
    std::lock_guard<std::mutex> lock(file->lease_mutex);
    // The lease is moved out under the lock and used outside it, so `Interrupt` never sees a lease
    // being torn down.
    lease = std::move(file->lease);
  }
  if (!lease) return;
  // A transfer still reading is interrupted rather than drained to its end.
  if ((*lease)->GetTransferState() == s3::RemoteFileSystemS3::kReading) (*lease)->InterruptImpl();
  // The last position read is remembered, so a read starting there still counts as sequential
  // after the stream closes.
  file->last_stream_end = file->stream_pos;
  file->stream_pos = file->stream_end = 0;
}

int Drive::Read(OpenFile* file, uint64_t offset, size_t size, char* buffer, size_t* count) {
  *count = 0;
  // What was written here, from any handle.
  if (std::shared_ptr<QueuedFile> queued = file->queued ? file->queued : queue_->Find(file->inode)) {
    bool served = false;
    // `served` false means the queue does not hold those bytes, and the read falls through to the
    // cache and bucket.
    const int error = queue_->Read(queued.get(), offset, size, buffer, count, &served);
    if (served) return error;
  }
  // One read per handle at a time: the stream, window and chunk buffer belong to the handle.
  std::lock_guard<std::mutex> lock(file->mutex);
  if (file->opened_in_queue) {
    // Opened while in the queue, read now that it left it: the version is
    // the one uploaded, not the one the open saw.
    std::shared_lock<std::shared_mutex> tree_lock(tree_mutex_);
    const FileNode* node = FileByInode(file->inode);
    if (node == nullptr) return ENOENT;
    file->properties = node->GetProperties();
    file->path = node->CollectPath();
    file->entry = cache_->Get(file->path, VersionOf(file->properties.hash));
    if (file->window == 0) file->window = options_.first_window;
    file->opened_in_queue = false;
  }
  const uint64_t file_size = file->properties.size;
  if (offset >= file_size || size == 0) return 0;
  // The request is clipped to the file. For example, size 100 at offset 90 asking 20 gives end 100
  // and a count of 10.
  const uint64_t end = std::min<uint64_t>(file_size, offset + size);
  uint64_t pos = offset;
  while (pos < end) {
    uint64_t got = 0;
    // The cache serves the run it holds from `pos`. A result of 0 means a gap that must come from
    // the stream.
    if (int error = file->entry->ReadRun(pos, end, buffer + (pos - offset), &got); error != 0) {
      return error;
    }
    if (got > 0) {
      pos += got;
      continue;
    }
    const bool streaming = file->lease != nullptr;
    // A new stream is needed when none is open or `pos` lies outside the range the current stream
    // still covers.
    if (!streaming || pos < file->stream_pos || pos >= file->stream_end) {
      const bool sequential = streaming ? pos == file->stream_end : pos == file->last_stream_end;
      CloseStream(file);
      // The cap is at least `first_window` and otherwise the smaller of `max_window` and a quarter
      // of the cache. For example, with 1 MiB first, 64 MiB max and an 8 MiB cache, the cap is 2
      // MiB.
      const uint64_t cap = std::max<uint64_t>(
          options_.first_window, std::min<uint64_t>(options_.max_window, cache_->Limit() / 4));
      // Sequential reads double the window up to the cap, for example 1 to 2 to 4 MiB. A jump, or
      // a read from offset 0, starts over at `first_window`.
      file->window =
          sequential && pos != 0 ? std::min(file->window * 2, cap) : options_.first_window;
      // The stream covers at least the rest of the request and at most the file.
      const uint64_t stream_end = std::min(file_size, std::max(end, pos + file->window));
      if (int error = OpenStream(file, pos, stream_end); error != 0) {
        CloseStream(file);
        return error;
      }
    }
    // One chunk of the stream into the cache, and what of it was asked for
    // into |buffer|.
    if (file->chunk.size() < kChunk) file->chunk.resize(kChunk);
    // At most one chunk, and never beyond the stream's end.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kChunk, file->stream_end - file->stream_pos));
    size_t read = 0;
    const FileSystem::Result result =
        (*file->lease)->ReadFileImpl(reinterpret_cast<uint8_t*>(file->chunk.data()), want, &read);
    if (result != FileSystem::Succeeded || read == 0) {
      int error = ErrnoOf(result);
      // Success with no bytes means the stream ended before its range did.
      if (result == FileSystem::Succeeded) error = EIO;  // Ended early.
      // An interrupt turns the error into EINTR, except for `Conflict`, whose own error is kept.
      if (file->interrupted.load() && result != FileSystem::Conflict) error = EINTR;
      if (error == ESTALE) {
        KLOG(Fail) << "\"" << file->path << "\" changed while it was read.";
        // Both the parent and the file are marked stale, so the next lookup or open asks the
        // bucket again.
        MarkStale(file->parent);
        MarkStale(file->inode);
      }
      CloseStream(file);
      return error;
    }
    const uint64_t chunk_at = file->stream_pos;
    file->stream_pos += read;
    if (int error = file->entry->Write(chunk_at, file->chunk.data(), read); error != 0) {
      // The bytes are still served; only keeping them failed.
      if (error != ENOSPC) {
        CloseStream(file);
        return error;
      }
    }
    // Copies the part of the chunk that overlaps the request. For example, a chunk at 0 of 256
    // KiB, with `pos` at 100 KiB and `end` at 150 KiB, copies 50 KiB.
    if (chunk_at <= pos && file->stream_pos > pos) {
      const uint64_t copy_end = std::min(file->stream_pos, end);
      std::copy(file->chunk.data() + (pos - chunk_at), file->chunk.data() + (copy_end - chunk_at),
                buffer + (pos - offset));
      pos = copy_end;
    }
    // The stream is used up. Its lease is taken out under the lock and finished outside it.
    if (file->stream_pos >= file->stream_end) {
      std::unique_ptr<FileSystemPool::Lease> lease;
      {
        std::lock_guard<std::mutex> lease_lock(file->lease_mutex);
        lease = std::move(file->lease);
      }
      const FileSystem::Result finished = (*lease)->FinishFileImpl(nullptr);
      file->last_stream_end = file->stream_end;
      if (finished != FileSystem::Succeeded) {
        KLOG(Fail) << "The read of \"" << file->path << "\" ended with " << finished << ".";
        // Once the request is fully served, a failed finish is only logged.
        if (pos < end) return ErrnoOf(finished);
      }
    }
  }
  *count = static_cast<size_t>(end - offset);
  return 0;
}

void Drive::Interrupt(OpenFile* file) {
  file->interrupted = true;
  // An fsync waiting for the upload sees it, and a write's fetch stops.
  queue_->Wake();
  if (file->queued) queue_->InterruptFetch(file->queued.get());
  std::lock_guard<std::mutex> lock(file->lease_mutex);
  // Checked under `lease_mutex`, so a lease set by `OpenStream` after the flag is stopped there
  // instead.
  if (file->lease) pool_->Stop(file->lease->get());
}

void Drive::ClearInterrupt(OpenFile* file) { file->interrupted = false; }

void Drive::Release(OpenFile* file) {
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    // Under the handle's mutex, so the stream is not closed while a read is using it.
    CloseStream(file);
  }
  // Only handles opened for writing registered as writers of the queued file, so only they release
  // it.
  if (file->writable && file->queued) queue_->Release(file->queued);
}

}  // namespace drive
