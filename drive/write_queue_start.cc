// What a run of the write queue takes up from the last one, and its end.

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

// ------------------------------------------------------------ start, stop

int WriteQueue::FinishStoredRename(const QueueRecord& rename, std::vector<QueueRecord>* files) {
  KLOG(Info) << "Finishing the rename of \"" << rename.from << "\" to \"" << rename.to << "\".";
  const std::string prefix = rename.from + "/";
  const auto below = [&prefix](const QueueRecord& file) {
    return file.kind == QueueRecord::Kind::kFile && file.path.compare(0, prefix.size(), prefix) == 0;
  };
  // Files of the queue below it with content of their own go up under the
  // new name: their old objects are not copied there.
  std::set<std::string> queued;
  for (const QueueRecord& file : *files) {
    if (!below(file)) continue;
    struct stat st;
    if (file.deleted ||
        (file.generation > 0 && stat(journal_->DataPath(file.id).c_str(), &st) == 0)) {
      queued.insert(file.path.substr(prefix.size()));
    }
  }
  ClaimBelow(rename.to);
  const std::string what = "the rename of \"" + rename.from + "\" to \"" + rename.to + "\"";
  const int error = MoveFolderKeys(
      pool_, rename.from, rename.to, queued,
      [this, &what](const std::string& key, int failed) { return OweFailedDelete(key, failed, what); });
  if (error != 0) return error;
  // The moved files' records name where they went before the rename's goes.
  for (QueueRecord& file : *files) {
    if (!below(file)) continue;
    file.path = rename.to + file.path.substr(rename.from.size());
    if (int error = journal_->Write(file); error != 0) return error;
  }
  journal_->Remove(rename.id);
  return 0;
}

int WriteQueue::Resume(const QueueRecord& record) {
  if (record.deleted) {
    if (!record.base.empty() || record.replace) {
      if (int error = DeleteObject(pool_, record.path); error != 0) return error;
    } else if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
      (*lease)->DiscardStoredUpload(record.path);
    }
    journal_->Remove(record.id);
    return 0;
  }
  if (record.generation == 0) {
    // Opened for writing and never committed: nothing of it was promised.
    journal_->Remove(record.id);
    return 0;
  }
  const std::string data = journal_->DataPath(record.id);
  struct stat st;
  if (stat(data.c_str(), &st) != 0) {
    const int error = errno;
    // Kept for a later run unless its content is gone for good.
    if (error != ENOENT) return error;
    KLOG(Fail) << "The queued content of \"" << record.path << "\" (" << data
               << ") is missing; its record is dropped.";
    journal_->Remove(record.id);
    return 0;
  }
  auto file = std::make_shared<QueuedFile>();
  file->id = record.id;
  file->path = record.path;
  file->base = record.base;
  file->replace = record.replace;
  file->conflict = record.conflict;
  file->generation = record.generation;
  file->mtime = record.mtime;
  file->has_data = true;
  file->data_size = static_cast<uint64_t>(st.st_size);
  file->size = file->data_size;
  file->due = Clock::now();
  file->charged = file->data_size;
  // Counted even beyond the limit: it is kept whatever the cache's size.
  if (!cache_->ReservePinned(file->charged)) file->charged = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  by_path_[file->path] = file;
  return 0;
}

int WriteQueue::Start(QueueJournal* journal, Uploader uploader, size_t* resumed) {
  journal_ = journal;
  uploader_ = std::move(uploader);
  std::vector<QueueRecord> records;
  if (int error = journal_->Open(&records); error != 0) return error;
  // Folder renames first, each moving the files' records below it.
  std::vector<QueueRecord> renames;
  std::vector<QueueRecord> files;
  for (QueueRecord& record : records) {
    if (record.kind == QueueRecord::Kind::kDelete) {
      // Tried again on the upload threads, once they start.
      std::lock_guard<std::mutex> lock(mutex_);
      Owed& owed = owed_[record.path];
      if (!owed.id.empty()) journal_->Remove(owed.id);
      owed.id = record.id;
      owed.what = "an earlier run";
      owed.due = Clock::now();
      continue;
    }
    (record.kind == QueueRecord::Kind::kRename ? renames : files).push_back(std::move(record));
  }
  for (const QueueRecord& rename : renames) {
    if (int error = FinishStoredRename(rename, &files); error != 0) {
      KLOG(Fail) << "The rename of \"" << rename.from << "\" to \"" << rename.to
                 << "\" cannot be finished now: " << std::strerror(error)
                 << "; it is kept for the next run.";
    }
  }
  for (const QueueRecord& record : files) {
    if (int error = Resume(record); error != 0) {
      KLOG(Fail) << "The queue record " << record.id << " cannot be taken up now: "
                 << std::strerror(error) << "; it is kept for the next run.";
    }
  }
  *resumed = Size();
  const int threads = std::max(1, options_.upload_threads);
  for (int i = 0; i < threads; ++i) uploaders_.emplace_back([this] { UploadLoop(); });
  return 0;
}

void WriteQueue::Stop(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_ = true;
  // Running uploads may end; no new one starts.
  const auto deadline = Clock::now() + wait;
  uploads_ending_ = true;
  changed_.notify_all();
  changed_.wait_until(lock, deadline, [&] {
    for (const auto& [path, file] : by_path_) {
      if (file->uploading) return false;
    }
    return true;
  });
  // The rest stop where the next run goes on.
  for (const auto& [path, file] : by_path_) {
    if (file->uploading) StopUploadLocked(file.get());
  }
  lock.unlock();
  for (std::thread& thread : uploaders_) thread.join();
  uploaders_.clear();
}

}  // namespace drive
