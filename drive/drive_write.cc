// The drive's namespace changes: each is checked against the tree, then
// done in the bucket and in the write queue (write_queue.h), which owns the
// files changed here until their content is in the bucket.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "core/infra/logger.h"
#include "core/tree/inode_collection.h"
#include "drive/bucket_moves.h"
#include "drive/drive.h"
#include "drive/drive_internal.h"
#include "drive/errno_map.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"
#include "drive/write_queue.h"
#include "services/s3/remote_file_system_s3.h"

namespace drive {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------- content

int Drive::Create(uint64_t parent, const std::string& name, int flags, PathInfo* info,
                  std::shared_ptr<OpenFile>* out) {
  if (!options_.writable) return EROFS;
  // The length limit is checked before any lock is taken, so an overlong name costs no lookup.
  if (name.size() > kMaxNameBytes) return ENAMETOOLONG;
  const char* why = nullptr;
  uint64_t existing = 0;
  std::string path;
  // One timestamp serves both the tree node and the queue entry, so the two start with the same
  // time.
  const uint64_t now = NowSeconds();
  std::shared_ptr<QueuedFile> queued;
  {
    // The lock is exclusive: the tree may gain a node here, and next_inode_ is read and advanced
    // under it.
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const std::string folder_path = folder->CollectPath();
    if (!Representable(folder_path, name, &why)) return EINVAL;
    // A folder with the name wins over create: the kernel is told EISDIR even without O_EXCL.
    if (folder->GetFolder(name, false) != nullptr) return EISDIR;
    if (const FileNode* file = folder->GetFile(name, false)) {
      if ((flags & O_EXCL) != 0) return EEXIST;
      // An existing file is opened after the lock is released, through the normal Open path below.
      existing = file->GetInode();
    } else {
      path = Join(folder_path, name);
      // The node takes next_inode_ as its inode. The counter moves on only after CreateFile
      // succeeded, so a failed create uses up no inode number.
      if (!folder->CreateFile(std::string(name), nullptr, 0, SomeHash(), now, next_inode_,
                              false, false)) {
        return EINVAL;
      }
      const uint64_t inode = next_inode_++;
      // The node and the queue's file appear together.
      if (int error = queue_->AddNewLocked(inode, path, now, &queued); error != 0) {
        // The queue refused the new file, so its node is removed again while the same lock is
        // held; no reader ever sees it.
        ChildIter<FileNode> it = folder->FindFile(name, false);
        if (it) folder->DeleteFile(&it);
        return error;
      }
    }
  }
  // Open, lookup counting and attributes all run without the tree lock held here.
  if (existing != 0) {
    bool keep_cache = false;
    if (int error = Open(existing, flags, out, &keep_cache); error != 0) return error;
    CountLookup(existing);
    return GetAttr(existing, info);
  }
  // Begin runs outside the tree lock. If it fails, the node is removed only while the name still
  // holds this inode, because another operation may have replaced it in between.
  if (int error = queue_->Begin(queued); error != 0) {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    if (FolderNode* folder = FolderByInode(parent)) {
      ChildIter<FileNode> it = folder->FindFile(name, false);
      if (it && it->GetInode() == queued->inode) folder->DeleteFile(&it);
    }
    return error;
  }
  auto file = std::make_shared<OpenFile>();
  file->inode = queued->inode;
  file->parent = parent;
  file->path = path;
  file->writable = true;
  file->queued = queued;
  file->opened_in_queue = true;
  *out = std::move(file);
  // The lookup is counted only after attributes were filled for the kernel.
  if (int error = GetAttr(queued->inode, info); error != 0) return error;
  CountLookup(queued->inode);
  return 0;
}

int Drive::Write(OpenFile* file, uint64_t offset, const char* data, size_t size) {
  // Only a writable handle with a queue entry takes writes. The handle's interrupted flag goes
  // along so the queue can record an interruption on this handle.
  if (!file->writable || !file->queued) return EBADF;
  return queue_->Write(file->queued.get(), offset, data, size, &file->interrupted);
}

int Drive::Flush(OpenFile* file) {
  // A read-only handle, or one with no queue entry, has nothing to commit; its flush succeeds.
  if (!file->writable || !file->queued) return 0;
  return queue_->Commit(file->queued);
}

int Drive::Fsync(OpenFile* file) {
  // A handle without its own queue entry still syncs whatever the queue holds for the inode, for
  // example content written through another handle.
  std::shared_ptr<QueuedFile> queued = file->queued ? file->queued : queue_->Find(file->inode);
  if (!queued) return 0;  // Nothing here the bucket lacks.
  return queue_->Fsync(queued, &file->interrupted);
}

int Drive::SetSize(uint64_t inode, OpenFile* file, uint64_t size) {
  if (!options_.writable) return EROFS;
  // The handle's entry is used when it has one; otherwise the file is added to the queue first, as
  // a non-writer. Add is asked for a truncated entry only when the new size is 0.
  std::shared_ptr<QueuedFile> queued = file != nullptr && file->queued ? file->queued : nullptr;
  if (!queued) {
    if (int error = AddToQueue(inode, size == 0, false, &queued); error != 0) return error;
  }
  return queue_->Truncate(queued, size);
}

int Drive::SetTime(uint64_t inode, uint64_t time) {
  if (!options_.writable) return EROFS;
  // The queue entry, if any, is updated first, and then the tree under the exclusive lock.
  queue_->SetTime(inode, time);
  // The tree's too: a file closed unchanged leaves the queue.
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  if (FileNode* file = FileByInode(inode)) {
    file->SetTime(time);
    return 0;
  }
  // A folder's time is not stored anywhere here, but the call succeeds for it; only an unknown
  // inode gives ENOENT.
  return FolderByInode(inode) != nullptr ? 0 : ENOENT;
}

int Drive::State(uint64_t inode, std::string* state) {
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    // Folders have no queue state: they get ENODATA, and unknown inodes get ENOENT.
    if (FileByInode(inode) == nullptr) return FolderByInode(inode) != nullptr ? ENODATA : ENOENT;
  }
  *state = queue_->State(inode);
  return 0;
}

int Drive::AddToQueue(uint64_t inode, bool truncate, bool writer,
                      std::shared_ptr<QueuedFile>* out) {
  std::string path;
  FileSystem::FileProperties props;
  {
    // Path and properties are copied under the shared lock, so the queue's Add runs without the
    // tree lock.
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FileNode* node = FileByInode(inode);
    if (node == nullptr) return FolderByInode(inode) != nullptr ? EISDIR : ENOENT;
    path = node->CollectPath();
    props = node->GetProperties();
  }
  return queue_->Add(inode, path, props, truncate, writer, out);
}

// ---------------------------------------------------------------- folders

int Drive::MakeFolder(uint64_t parent, const std::string& name, PathInfo* info) {
  if (!options_.writable) return EROFS;
  if (name.size() > kMaxNameBytes) return ENAMETOOLONG;
  std::string path;
  {
    // The checks need only a shared lock; the tree changes later, under the exclusive lock, after
    // the bucket call.
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const char* why = nullptr;
    const std::string folder_path = folder->CollectPath();
    if (!Representable(folder_path, name, &why)) return EINVAL;
    if (folder->HasChild(name, false)) return EEXIST;
    path = Join(folder_path, name);
  }
  // The folder's marker key, the path with a trailing slash, is claimed in the queue before the
  // bucket creates it.
  queue_->Claim(path + "/");
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  FileSystem::FolderProperties props;
  // The bucket call runs with no tree lock held, so readers are not blocked during the request.
  const FileSystem::Result made = (*lease)->CreateFolderImpl(path, &props);
  if (made != FileSystem::Succeeded) return ErrnoOf(made);
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    // A folder of that name may have appeared while the lock was released, for example from a
    // listing. It is kept instead of a second one being made.
    if (folder->GetFolder(name, false) == nullptr) {
      if (!folder->CreateFolder(std::string(name), nullptr, next_inode_++, 0, false, false)) {
        return EINVAL;
      }
    }
    const FolderNode* child = folder->GetFolder(name, false);
    if (child == nullptr) return EEXIST;
    // A new folder holds nothing: its listing is known.
    listed_at_[child->GetInode()] = Clock::now();
    FillFolder(child, info);
  }
  // info->inode was filled by FillFolder under the lock just released.
  CountLookup(info->inode);
  return 0;
}

void Drive::KeepFolder(uint64_t inode) {
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FolderNode* folder = FolderByInode(inode);
    // Only a non-root folder with no files and no folders gets a marker.
    if (folder == nullptr || folder == root_.get() || folder->FileCount() != 0 ||
        folder->FolderCount() != 0) {
      return;
    }
    path = folder->CollectPath();
  }
  // A folder only its keys made would go with its last key: its marker
  // keeps it, as a local disk keeps an emptied folder.
  queue_->Claim(path + "/");
  // Without a lease, or when the create fails, the folder simply gets no marker; the caller's
  // operation has already succeeded.
  if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
    FileSystem::FolderProperties props;
    (*lease)->CreateFolderImpl(path, &props);
  }
}

int Drive::RemoveFolder(uint64_t parent, const std::string& name) {
  if (!options_.writable) return EROFS;
  uint64_t inode = 0;
  {
    // The first look only resolves the child's inode. The later checks go by inode, because the
    // name may change hands while the refresh runs.
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const FolderNode* child = folder->GetFolder(name, false);
    if (child == nullptr) return folder->GetFile(name, false) != nullptr ? ENOTDIR : ENOENT;
    inode = child->GetInode();
  }
  // What the bucket holds below it now.
  if (int error = Refresh(inode, true); error != 0) return error;
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FolderNode* child = FolderByInode(inode);
    if (child == nullptr) return ENOENT;
    // Emptiness is judged after the refresh, so keys present in the bucket but not yet in the tree
    // still block removal with ENOTEMPTY.
    if (child->FileCount() != 0 || child->FolderCount() != 0) return ENOTEMPTY;
    path = child->CollectPath();
  }
  // Keys a failed delete left there are gone for the tree, not yet for
  // the bucket.
  if (int error = queue_->PayBelow(path); error != 0) return error;
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  const FileSystem::Result deleted = (*lease)->DeleteFolderImpl(path);
  // A folder already missing in the bucket counts as removed.
  if (deleted != FileSystem::Succeeded && deleted != FileSystem::ItemMissed) {
    // The file system's last error tells a bucket-side "not empty" apart from other failures, so
    // the kernel gets ENOTEMPTY instead of a generic errno.
    if ((*lease)->GetLastError().finding == s3::RemoteFileSystemS3::LastError::kNotEmpty) {
      return ENOTEMPTY;
    }
    return ErrnoOf(deleted);
  }
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  if (FolderNode* folder = FolderByInode(parent)) {
    ChildIter<FolderNode> it = folder->FindFolder(name, false);
    // The node is removed only if the name still holds the same inode.
    if (it && it->GetInode() == inode) folder->DeleteFolder(&it);
  }
  // Its listing time goes with it, so the inode leaves no stale entry.
  listed_at_.erase(inode);
  return 0;
}

// ---------------------------------------------------------------- unlink

int Drive::Unlink(uint64_t parent, const std::string& name) {
  if (!options_.writable) return EROFS;
  uint64_t inode = 0;
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const FileNode* file = folder->GetFile(name, false);
    if (file == nullptr) return folder->GetFolder(name, false) != nullptr ? EISDIR : ENOENT;
    inode = file->GetInode();
    path = file->CollectPath();
  }
  // The tree's node goes; the tree's lock is held.
  const auto remove_locked = [this, parent, &name, inode] {
    if (FolderNode* folder = FolderByInode(parent)) {
      ChildIter<FileNode> it = folder->FindFile(name, false);
      if (it && it->GetInode() == inode) folder->DeleteFile(&it);
    }
  };
  // It starts true so that a file the queue does not hold has its object deleted below. The queue
  // sets it false when it has dealt with the file itself.
  bool left = true;
  if (std::shared_ptr<QueuedFile> queued = queue_->Find(inode)) {
    if (int error = queue_->Unlink(queued, path, remove_locked, &left); error != 0) return error;
  }
  if (left) {
    // Not in the queue (or uploaded and out of it meanwhile): the object.
    if (int error = DeleteObject(pool_, path); error != 0) return error;
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    remove_locked();
  }
  // After the removal the parent may be empty; KeepFolder gives it a marker so it stays in the
  // bucket.
  KeepFolder(parent);
  return 0;
}

// --------------------------------------------------------------- renames

int Drive::Rename(uint64_t parent, const std::string& name, uint64_t new_parent,
                  const std::string& new_name, bool no_replace) {
  if (!options_.writable) return EROFS;
  if (new_name.size() > kMaxNameBytes) return ENAMETOOLONG;
  std::string from, to;
  uint64_t inode = 0, target_inode = 0;
  bool is_folder = false, target_is_folder = false;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    FolderNode* new_folder = FolderByInode(new_parent);
    if (folder == nullptr || new_folder == nullptr) return ENOENT;
    const char* why = nullptr;
    const std::string new_folder_path = new_folder->CollectPath();
    // Only the destination name must be representable; the source already exists.
    if (!Representable(new_folder_path, new_name, &why)) return EINVAL;
    if (const FileNode* file = folder->GetFile(name, false)) {
      inode = file->GetInode();
      from = file->CollectPath();
    } else if (const FolderNode* child = folder->GetFolder(name, false)) {
      inode = child->GetInode();
      from = child->CollectPath();
      is_folder = true;
      // Not into itself.
      for (const FolderNode* up = new_folder; up != nullptr; up = up->Parent()) {
        if (up == child) return EINVAL;
      }
    } else {
      return ENOENT;
    }
    to = Join(new_folder_path, new_name);
    if (const FileNode* target = new_folder->GetFile(new_name, false)) {
      target_inode = target->GetInode();
    } else if (const FolderNode* target = new_folder->GetFolder(new_name, false)) {
      target_inode = target->GetInode();
      target_is_folder = true;
      // A file cannot replace a folder, and a folder may replace only an empty one.
      if (!is_folder) return EISDIR;
      if (target->FileCount() != 0 || target->FolderCount() != 0) return ENOTEMPTY;
    }
  }
  // Renaming a name onto the node it already names does nothing. A target_inode of 0 means no
  // target, and that never equals a real inode.
  if (target_inode == inode) return 0;
  if (target_inode != 0) {
    if (no_replace) return EEXIST;
    // A folder cannot replace a file.
    if (is_folder && !target_is_folder) return ENOTDIR;
    // The file renamed over goes once the rename succeeded (the copy
    // overwrites its object); until then it stays as it was.
    if (target_is_folder) {
      // A target folder is removed before the move. RemoveFolder refreshes it from the bucket and
      // fails with ENOTEMPTY if keys remain.
      if (int error = RemoveFolder(new_parent, new_name); error != 0) return error;
    } else if (std::shared_ptr<QueuedFile> target = queue_->Find(target_inode)) {
      // A queued target is held while the rename runs, and LetGoReplaced learns whether it
      // succeeded. An unqueued target file needs nothing here: the copy overwrites its object, and
      // MoveInTreeLocked drops its node.
      if (int error = queue_->HoldReplaced(target); error != 0) return error;
      const int error = RenameFile(parent, name, new_parent, new_name, inode, from, to);
      queue_->LetGoReplaced(target, error == 0);
      return error;
    }
  }
  if (is_folder) return RenameFolder(parent, name, new_parent, new_name, from, to);
  return RenameFile(parent, name, new_parent, new_name, inode, from, to);
}

int Drive::RenameFile(uint64_t parent, const std::string& name, uint64_t new_parent,
                      const std::string& new_name, uint64_t inode, const std::string& from,
                      const std::string& to) {
  const std::string what = "the rename to \"" + to + "\"";
  // Copies the object to |to|; a delete of |from| that fails after the copy
  // is owed, and the rename counts as done.
  const auto move_object = [&](const std::string& etag) {
    // The destination key is claimed in the queue before the copy writes it.
    queue_->Claim(to);
    std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
    if (!lease) return EIO;
    bool copied = false;
    const FileSystem::Result moved = (*lease)->MoveObject(from, to, etag, &copied);
    if (moved == FileSystem::Succeeded) return 0;
    return copied ? queue_->OweFailedDelete(from, ErrnoOf(moved), what) : ErrnoOf(moved);
  };
  std::shared_ptr<QueuedFile> queued = queue_->Find(inode);
  bool object_moved = false;
  bool left = true;
  if (queued) {
    // A non-empty result is the object version the queued file was based on, with nothing
    // committed locally yet.
    std::string object_base = queue_->UncommittedBase(queued);
    // Nothing of it committed here yet: the object itself is all there is
    // of its content, and it moves in the bucket.
    if (!object_base.empty()) {
      if (int error = move_object(object_base); error != 0) return error;
      object_moved = true;
    }
    // The queue is told whether the object already moved. It sets |left| to say whether the object
    // still needs moving in the bucket.
    if (int error = queue_->MoveFile(queued, from, to, object_moved, &left); error != 0) {
      return error;
    }
  }
  // This covers a file not in the queue, and one the queue left to be moved here.
  if (left && !object_moved) {
    std::string etag;
    {
      // The version the bucket has now (an upload may have just ended).
      std::shared_lock<std::shared_mutex> lock(tree_mutex_);
      // If the node is gone, the etag stays empty.
      if (const FileNode* node = FileByInode(inode)) etag = VersionOf(node->GetHash());
    }
    if (int error = move_object(etag); error != 0) return error;
  }
  // The tree changes only after the bucket move succeeded; MoveInTree takes the exclusive lock
  // itself.
  MoveInTree(parent, name, new_parent, new_name, false);
  // A move out of the old parent may empty it; KeepFolder gives it a marker so it stays.
  if (new_parent != parent) KeepFolder(parent);
  return 0;
}

int Drive::RenameFolder(uint64_t parent, const std::string& name, uint64_t new_parent,
                        const std::string& new_name, const std::string& from,
                        const std::string& to) {
  std::string record_id;
  std::set<std::string> queued;  // Below |from|, relative: not copied.
  // The queue opens a record for the rename and lists the files below |from| it holds, by relative
  // path, so the key copy skips them.
  if (int error = queue_->BeginFolderRename(from, to, &record_id, &queued); error != 0) {
    return error;
  }
  // Every key below the destination is claimed before any copying starts.
  queue_->ClaimBelow(to);
  const std::string what = "the rename of \"" + from + "\" to \"" + to + "\"";
  // Each key whose delete fails after its copy is recorded as owed, with this rename named in the
  // record.
  const int error = MoveFolderKeys(pool_, from, to, queued, [&](const std::string& key, int failed) {
    return queue_->OweFailedDelete(key, failed, what);
  });
  // The queue closes the record with the outcome. The tree move goes to it as a callback, and that
  // callback calls the Locked variant, which takes no lock of its own.
  queue_->EndFolderRename(from, to, record_id, error, [&] {
    MoveInTreeLocked(parent, name, new_parent, new_name, true);
  });
  if (error != 0) return error;
  if (new_parent != parent) KeepFolder(parent);
  return 0;
}

void Drive::MoveInTree(uint64_t parent, const std::string& name, uint64_t new_parent,
                       const std::string& new_name, bool is_folder) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  MoveInTreeLocked(parent, name, new_parent, new_name, is_folder);
}

void Drive::MoveInTreeLocked(uint64_t parent, const std::string& name, uint64_t new_parent,
                             const std::string& new_name, bool is_folder) {
  FolderNode* folder = FolderByInode(parent);
  FolderNode* new_folder = FolderByInode(new_parent);
  // If either folder is gone, the tree is left as it is.
  if (folder == nullptr || new_folder == nullptr) return;
  // What the target's name held is gone in the bucket.
  if (folder != new_folder || name != new_name) {
    ChildIter<FileNode> old_file = new_folder->FindFile(new_name, false);
    if (old_file) new_folder->DeleteFile(&old_file);
  }
  bool moved = false;
  if (is_folder) {
    ChildIter<FolderNode> it = folder->FindFolder(name, false);
    // Within one folder a rename is enough; between folders the node is moved and renamed in one
    // step.
    moved = it && (folder == new_folder
                       ? folder->RenameFolder(&it, std::string(new_name))
                       : FolderNode::MoveFolder(folder, new_folder, &it, std::string(new_name)));
  } else {
    ChildIter<FileNode> it = folder->FindFile(name, false);
    moved = it && (folder == new_folder
                       ? folder->RenameFile(&it, std::string(new_name))
                       : FolderNode::MoveFile(folder, new_folder, &it, std::string(new_name)));
  }
  // When the tree could not follow the bucket, both folders lose their listing time, so the next
  // look lists them again from the bucket.
  if (!moved) {
    // Listed again at the next look.
    listed_at_.erase(parent);
    listed_at_.erase(new_parent);
  }
}

// ------------------------------------------------------------ start, stop

int Drive::StartWrites(QueueJournal* journal, size_t* resumed) {
  // At least one part is uploaded at a time, even when upload_threads is 0 or negative.
  const int parts_at_once = std::max(1, options_.upload_threads);
  return StartWrites(
      journal,
      [parts_at_once, resumed_at = options_.upload_resumed](
          s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
          const std::string& precondition, const std::atomic<bool>* stop) {
        s3::UploadProgress progress;
        if (resumed_at) {
          progress.resumed = [&resumed_at, &path](uint64_t at, uint64_t total) {
            resumed_at(path, at, total);
          };
        }
        // The last error is cleared so that after the upload it describes this upload only.
        fs->ClearLastError();
        // The precondition applies to this upload alone. It is cleared afterwards so the pooled
        // file system does not carry it into its next use.
        fs->SetUploadPrecondition(precondition);
        UploadOutcome outcome =
            s3::HashAndUpload(fs, local, path, path, stop, parts_at_once, progress);
        fs->SetUploadPrecondition(std::string());
        return outcome;
      },
      resumed);
}

int Drive::StartWrites(QueueJournal* journal, Uploader uploader, size_t* resumed) {
  return queue_->Start(journal, std::move(uploader), resumed);
}

void Drive::StopWrites(std::chrono::milliseconds wait) { queue_->Stop(wait); }

size_t Drive::QueuedFiles() { return queue_->Size(); }

}  // namespace drive
