// The write queue's part in unlinks and renames: the drive checks each
// against the tree and calls these; the tree moves with the queue.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/infra/logger.h"
#include "drive/bucket_moves.h"
#include "drive/file_system_pool.h"
#include "drive/queue_journal.h"
#include "drive/object_cache.h"
#include "drive/write_queue.h"
#include "services/s3/remote_file_system_s3.h"

namespace drive {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------ namespace changes

int WriteQueue::Unlink(std::shared_ptr<QueuedFile> file, const std::string& path,
                       const std::function<void()>& remove_locked, bool* left) {
  *left = false;
  bool in_bucket = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    file->deleted = true;
    if (!StopAndWaitLocked(file, lock)) {
      *left = true;  // Uploaded and out of the queue before the stop.
      return 0;
    }
    // An upload that ended meanwhile may have made the object.
    in_bucket = !file->base.empty() || file->attempted || file->replace;
  }
  KeepForOpenHandles(file.get());
  {
    // A crash from here on finishes the deletion instead of uploading.
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    if (int error = WriteRecord(file.get()); error != 0) return error;
  }
  if (in_bucket) {
    if (int error = DeleteObject(pool_, path); error != 0) {
      // Still here: it goes on as it was.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        file->deleted = false;
        file->stop = false;
      }
      std::lock_guard<std::mutex> journal_lock(journal_mutex_);
      WriteRecord(file.get());
      changed_.notify_all();
      return error;
    }
  } else if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
    (*lease)->DiscardStoredUpload(path);
  }
  {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    std::unique_lock<std::shared_mutex> tree_lock(*hooks_.tree_mutex);
    remove_locked();
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetLocked(file);
  }
  ReleaseRoom(file.get());
  changed_.notify_all();
  return 0;
}

void WriteQueue::KeepForOpenHandles(QueuedFile* file) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file->writers == 0) return;
  }
  // Its record, data and object go; the handles still open on it read and
  // write its work file, whose name goes with them.
  std::lock_guard<std::mutex> io(file->io);
  if (int error = EnsureWork(file); error != 0) {
    KLOG(Fail) << "The content of \"" << file->path
               << "\" could not be kept for the handles still open on it: "
               << std::strerror(error);
  }
}

int WriteQueue::MoveFile(const std::shared_ptr<QueuedFile>& file, const std::string& from,
                         const std::string& to, bool object_moved, bool* left) {
  *left = false;
  bool in_bucket = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!StopAndWaitLocked(file, lock)) {
      *left = true;  // Uploaded and out of the queue before the stop.
      return 0;
    }
    by_path_.erase(file->path);
    file->path = to;
    // Its name may hold an object it was to overwrite: the object of a
    // file it was renamed over. That goes with the name.
    const bool replacing = file->replace;
    file->replace = true;
    file->stop = false;
    if (object_moved) {
      file->remote.hash = SomeHash();  // Fetched from its new name.
    } else {
      // A stopped PUT may leave an object on a server that does not write
      // atomically: the old name is deleted whenever an upload began.
      in_bucket = !file->base.empty() || file->attempted || replacing;
      file->base.clear();
      file->uploaded = 0;
      file->attempted = false;
      file->due = Clock::now() + options_.write_back;
    }
    by_path_[to] = file;
  }
  // The old name's object goes; the queue uploads the new one. Owed before
  // the record names the new path: a crash in between still deletes it.
  const bool owe = in_bucket && from != to;
  if (owe) {
    if (int error = OweDelete(from, "the rename to \"" + to + "\""); error != 0) return error;
  }
  {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    if (int error = WriteRecord(file.get()); error != 0) {
      if (owe) Settle(from, error);
      return error;
    }
  }
  if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
    (*lease)->DiscardStoredUpload(from);
  }
  if (owe) Settle(from, DeleteObject(pool_, from));
  changed_.notify_all();
  return 0;
}

int WriteQueue::HoldReplaced(const std::shared_ptr<QueuedFile>& target) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // No upload of it may land after the rename's copy.
    StopAndWaitLocked(target, lock);
    target->replaced = true;
  }
  KeepForOpenHandles(target.get());
  // A crash from here on drops it (the rename replaced it), and deletes
  // nothing: the bucket keeps either the object the rename copied there or
  // the one it had.
  int error = 0;
  {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    error = WriteRecord(target.get());
  }
  // Not held after all: it goes on as it was.
  if (error != 0) LetGoReplaced(target, false);
  return error;
}

void WriteQueue::LetGoReplaced(const std::shared_ptr<QueuedFile>& target, bool renamed) {
  {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    if (!renamed) {
      // A failed rename leaves the file it would have replaced as it was.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        target->replaced = false;
        target->stop = false;
      }
      WriteRecord(target.get());
    } else {
      // Its content goes nowhere.
      std::lock_guard<std::mutex> lock(mutex_);
      target->deleted = true;
      ForgetLocked(target);
    }
  }
  if (renamed) ReleaseRoom(target.get());
  changed_.notify_all();
}

int WriteQueue::BeginFolderRename(const std::string& from, const std::string& to,
                                  std::string* record_id, std::set<std::string>* queued) {
  // Recorded first: a crash from here on finishes it on the next mount,
  // which moves the queue's files below it too.
  QueueRecord record;
  record.kind = QueueRecord::Kind::kRename;
  record.id = journal_->NewId();
  record.from = from;
  record.to = to;
  if (int error = journal_->Write(record); error != 0) return error;
  *record_id = record.id;
  const std::string prefix = from + "/";
  const auto below = [this, &prefix] {
    std::vector<std::shared_ptr<QueuedFile>> found;
    for (auto it = by_path_.lower_bound(prefix);
         it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      found.push_back(it->second);
    }
    return found;
  };
  // The queue's files below it upload nothing while the bucket's keys move,
  // and keep their paths until the move succeeded: an upload to the new
  // name could be overwritten by the copy of the old object, and a failed
  // rename leaves them where they were. Running uploads end first.
  std::unique_lock<std::mutex> lock(mutex_);
  renaming_.push_back(from);
  for (const std::shared_ptr<QueuedFile>& file : below()) {
    if (file->uploading) StopUploadLocked(file.get());
  }
  changed_.wait(lock, [&] {
    for (const std::shared_ptr<QueuedFile>& file : below()) {
      if (file->uploading) return false;
    }
    return true;
  });
  // Files with content the bucket lacks (or unlinked): the queue writes
  // them under the new name, so their old objects are deleted, not
  // copied. One whose content is there already is copied, as any key: it
  // may leave the queue meanwhile.
  for (const std::shared_ptr<QueuedFile>& file : below()) {
    if (file->generation > file->uploaded || file->deleted) {
      queued->insert(file->path.substr(prefix.size()));
    }
  }
  return 0;
}

void WriteQueue::EndFolderRename(const std::string& from, const std::string& to,
                                 const std::string& record_id, int error,
                                 const std::function<void()>& move_tree_locked) {
  const std::string prefix = from + "/";
  std::vector<std::shared_ptr<QueuedFile>> moved;
  std::vector<std::string> old_paths;
  {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    {
      // The tree and the queue's paths change together: a file made in the
      // folder meanwhile moves with it.
      std::unique_lock<std::shared_mutex> tree_lock(*hooks_.tree_mutex);
      std::lock_guard<std::mutex> lock(mutex_);
      renaming_.erase(std::find(renaming_.begin(), renaming_.end(), from));
      for (auto it = by_path_.lower_bound(prefix);
           it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        it->second->stop = false;
        if (error != 0) {
          ++it;
          continue;
        }
        moved.push_back(it->second);
        it = by_path_.erase(it);
      }
      for (const std::shared_ptr<QueuedFile>& file : moved) {
        old_paths.push_back(file->path);
        file->path = to + file->path.substr(from.size());
        file->replace = true;
        file->uploaded = 0;
        file->due = Clock::now() + options_.write_back;
        by_path_[file->path] = file;
      }
      if (error == 0) move_tree_locked();
    }
    for (const std::shared_ptr<QueuedFile>& file : moved) WriteRecord(file.get());
  }
  changed_.notify_all();
  if (error != 0) return;  // The record stays: the next mount goes on.
  if (!old_paths.empty()) {
    // What they had sent under the old names goes.
    if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
      for (const std::string& old_path : old_paths) (*lease)->DiscardStoredUpload(old_path);
    }
  }
  journal_->Remove(record_id);
}

}  // namespace drive
