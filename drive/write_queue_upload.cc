// The write queue's uploads: threads that pick the file due first, check
// the bucket's version, send the committed content, and keep both versions
// when another client changed the object meanwhile.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/infra/logger.h"
#include "drive/file_system_pool.h"
#include "drive/queue_journal.h"
#include "drive/write_queue.h"
#include "services/s3/remote_file_system_s3.h"

namespace drive {
namespace {

using Clock = std::chrono::steady_clock;

// "a/NAME (conflict 2026-12-14 101500).EXT", "… 101500 2).EXT" for |n| 2:
// where the local version of a file goes when another client changed the
// object meanwhile.
std::string ConflictPath(const std::string& path, int n) {
  const std::string folder = ParentPath(path);
  const std::string name = folder.empty() ? path : path.substr(folder.size() + 1);
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  const time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H%M%S", &local);
  const std::string count = n > 1 ? " " + std::to_string(n) : std::string();
  return Join(folder, stem + " (conflict " + stamp + count + ")" + ext);
}

// Why an upload failed: the uploader's own cause, else what the server
// said, else the result.
std::string CauseOf(const UploadOutcome& outcome,
                    const s3::RemoteFileSystemS3::LastError& answer) {
  if (!outcome.cause.empty()) return outcome.cause;
  if (answer.http_status != 0) {
    std::string cause = "the server answered " + std::to_string(answer.http_status);
    if (!answer.code.empty()) cause += " " + answer.code;
    if (!answer.message.empty()) cause += ": " + answer.message;
    return cause;
  }
  return FileSystem::ResultToString(outcome.result);
}

// Results an upload does not get past by trying again.
bool RefusedForGood(FileSystem::Result result) {
  switch (result) {
    case FileSystem::Forbidden:
    case FileSystem::AuthorizationInvalid:
    case FileSystem::AccessDenied:
    case FileSystem::BadName:
    case FileSystem::NameTooLong:
    case FileSystem::TooLargeFile: return true;
    default: return false;
  }
}

// An ETag without its quotes.
std::string Unquoted(std::string version) {
  if (version.size() >= 2 && version.front() == '"' && version.back() == '"') {
    version = version.substr(1, version.size() - 2);
  }
  return version;
}

// Whether the object of |remote| holds the content of the local file
// |local|: its ETag is the one an upload of that content makes.
bool IsThisContent(const std::string& local, const FileSystem::FileProperties& remote,
                          const std::atomic<bool>* stop) {
  if (remote.hash.Type() != SomeHash::S3) return false;
  const std::string version = Unquoted(VersionOf(remote.hash));
  s3::UploadSource source;
  if (s3::HashForUpload(local, local, stop, s3::UploadProgress(), &source).result !=
      FileSystem::Succeeded) {
    return false;
  }
  // The ETag of an upload in parts, or the content's MD5 (as some servers
  // make the ETag of any object).
  return source.size == remote.size && !version.empty() &&
         (version == s3::UploadETagText(source) ||
          version == source.hash.GetHashS3().md5.ToHexString(/*lowercase=*/true));
}

// The first conflict name of |path| no object holds (or one holding the
// content of |local|); "" when the bucket cannot tell.
std::string FreeConflictPath(s3::RemoteFileSystemS3* fs, const std::string& local,
                                    const std::string& path, const std::atomic<bool>* stop) {
  for (int n = 1; n <= 20 && !stop->load(); ++n) {
    const std::string candidate = ConflictPath(path, n);
    auto there = fs->ReadObjectProps(candidate);
    if (!there.HasValue()) {
      if (there.GetError() == FileSystem::ItemMissed) return candidate;
      return std::string();  // Asked again at the next try.
    }
    // An earlier try of this copy, whose answer was lost.
    if (IsThisContent(local, there.GetValue(), stop)) return candidate;
  }
  return std::string();
}

}  // namespace

void WriteQueue::UploadOne(const std::shared_ptr<QueuedFile>& file) {
  uint64_t generation = 0;
  uint64_t size = 0;  // Of the content uploaded.
  const std::string up = journal_->UploadPath(file->id);
  int linked = 0;
  {
    // The data as it is now, under a name no commit replaces.
    std::lock_guard<std::mutex> io(file->io);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generation = file->generation;
    }
    size = file->data_size;
    unlink(up.c_str());
    if (link(journal_->DataPath(file->id).c_str(), up.c_str()) != 0) linked = errno;
  }
  std::string path, base;
  bool replace = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = file->path;
    base = file->base;
    // Over a key still to be deleted: what is there is the drive's own.
    replace = file->replace || owed_.count(path) != 0;
  }
  UploadOutcome outcome;
  bool conflict = false;
  std::string target = path;
  std::string other_version;
  std::unique_ptr<FileSystemPool::Lease> lease = linked == 0 ? pool_->Acquire() : nullptr;
  if (linked != 0) {
    outcome.cause = std::string("the queued file cannot be read: ") + std::strerror(linked);
  } else if (!lease) {
    outcome.result = FileSystem::Stopped;
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      file->upload_fs = lease->get();
      file->sending = size;  // What a stop judges by, whatever the file grew to.
      if (file->stop) pool_->Stop(lease->get());
    }
    // Another client's change since the file was opened keeps both.
    bool checked = true;
    FileSystem::FileProperties remote_props;
    if (!replace) {
      auto remote = (*lease)->ReadObjectProps(path);
      if (remote.HasValue()) {
        remote_props = remote.GetValue();
        other_version = VersionOf(remote_props.hash);
        conflict = base.empty() || other_version != base;
        if (conflict) {
          // An earlier upload of this file whose answer was lost (an older
          // content, changed since): the version is its own.
          std::lock_guard<std::mutex> lock(mutex_);
          if (file->unanswered.count(Unquoted(other_version)) != 0) {
            base = other_version;
            conflict = false;
          }
        }
      } else if (remote.GetError() != FileSystem::ItemMissed) {
        outcome.result = remote.GetError();
        outcome.cause = "the bucket could not be asked for the object's version";
        checked = false;
      }
    }
    if (checked && !conflict) {
      // The check above leaves a moment for another client's change; a
      // server that honours the precondition closes it.
      const std::string precondition = replace        ? std::string()
                                        : base.empty() ? "If-None-Match: *"
                                                       : "If-Match: " + base;
      outcome = uploader_(lease->get(), up, target, precondition, &file->stop);
      if (outcome.precondition_failed) {
        // What it sent of a multipart upload goes nowhere now.
        (*lease)->DiscardStoredUpload(path);
        if (auto remote = (*lease)->ReadObjectProps(path); remote.HasValue()) {
          remote_props = remote.GetValue();
          other_version = VersionOf(remote_props.hash);
        }
        conflict = true;
      }
    }
    // The version found may be this very content: an earlier upload whose
    // answer was lost, or a run that ended before it noted the answer.
    if (checked && conflict && !file->stop.load() && IsThisContent(up, remote_props, &file->stop)) {
      KLOG(Info) << "\"" << path << "\" is in the bucket already, from an earlier upload.";
      conflict = false;
      outcome = UploadOutcome();
      outcome.result = FileSystem::Succeeded;
      outcome.properties = remote_props;
    }
    if (checked && conflict && !file->stop.load()) {
      outcome = UploadConflictCopy(file, lease->get(), up, path, &target);
    }
  }
  // Sent, and no answer said how it went: the object may be this content.
  // Its tags, to know it again should the bucket show it later.
  const s3::RemoteFileSystemS3::LastError answer =
      lease ? (*lease)->GetLastError() : s3::RemoteFileSystemS3::LastError();
  if (lease && outcome.result != FileSystem::Succeeded && !outcome.precondition_failed &&
      (answer.http_status == 0 || answer.http_status >= 500)) {
    s3::UploadSource source;
    if (s3::HashForUpload(up, up, &file->stop, s3::UploadProgress(), &source).result ==
        FileSystem::Succeeded) {
      std::lock_guard<std::mutex> lock(mutex_);
      file->unanswered.insert(s3::UploadETagText(source));
      file->unanswered.insert(source.hash.GetHashS3().md5.ToHexString(/*lowercase=*/true));
    }
  }
  unlink(up.c_str());
  const bool stopped = file->stop.load();
  if (stopped && outcome.result != FileSystem::Succeeded && lease) {
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled = file->deleted || file->path != path;
    }
    // Sent parts of content no one will send again under that name.
    if (cancelled) (*lease)->DiscardStoredUpload(target);
  }
  {
    // A stop from now on must not reach whoever leases the file system next.
    std::lock_guard<std::mutex> lock(mutex_);
    file->upload_fs = nullptr;
  }
  lease.reset();
  const bool succeeded = outcome.result == FileSystem::Succeeded;
  if (succeeded && conflict) {
    KLOG(Fail) << "\"" << path << "\" was changed by another client; this version is kept as \""
               << target << "\".";
  }
  // The key is written anew: nothing of it is to be deleted any more.
  if (succeeded && !conflict) Claim(path);
  if (succeeded && !conflict) {
    std::unique_lock<std::shared_mutex> tree_lock(*hooks_.tree_mutex);
    std::lock_guard<std::mutex> lock(mutex_);
    if (file->path == path && file->inode != 0) {
      FileSystem::FileProperties props = outcome.properties;
      props.size = size;
      props.time = file->mtime.load();
      hooks_.uploaded_locked(file->inode, props);
    }
  }
  // The next look at the folder shows both versions.
  if (succeeded && conflict) hooks_.relist(path);

  std::lock_guard<std::mutex> journal_lock(journal_mutex_);
  bool forget = false, rewrite = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file->uploading = false;
    file->upload_fs = nullptr;
    if (succeeded && !conflict) file->uploaded = std::max(file->uploaded, generation);
    if (file->deleted || stopped) {
      // Unlinked or renamed meanwhile: that operation goes on with it (it
      // reset the stop); or the drive is ending.
      if (!succeeded && !file->deleted && file->path == path) file->due = Clock::now();
    } else if (succeeded) {
      file->uploaded = generation;
      file->base = conflict ? other_version : VersionOf(outcome.properties.hash);
      file->conflict.clear();
      if (!conflict) {
        file->uploaded_hash = outcome.properties.hash;
        file->uploaded_size = size;
      }
      file->replace = false;
      file->tries = 0;
      file->answered = 0;
      file->unanswered.clear();
      file->forced = file->generation > generation && file->forced;
      forget = ForgetIfSyncedLocked(file);
      rewrite = !forget;
    } else {
      const std::string cause = CauseOf(outcome, answer);
      // Only a server that answers can refuse; a network that fails is
      // waited out however long it takes.
      if (outcome.result != FileSystem::Stopped) {
        file->answered = answer.http_status != 0 ? file->answered + 1 : 0;
      }
      if (RefusedForGood(outcome.result) || file->answered >= options_.answered_tries) {
        file->failed = cause;
        KLOG(Fail) << "The upload of \"" << path << "\" was refused (" << cause
                   << "); it stays in the queue, and the next mount tries again.";
      } else {
        ++file->tries;
        const auto pause = RetryPause(file->tries);
        file->due = Clock::now() + pause;
        KLOG(Info) << "The upload of \"" << path << "\" failed (" << cause
                   << "); trying again in " << PauseText(pause) << ".";
      }
    }
  }
  // The new base, so that a crash does not take this upload for a conflict.
  if (rewrite) WriteRecord(file.get());
  changed_.notify_all();
}


UploadOutcome WriteQueue::UploadConflictCopy(const std::shared_ptr<QueuedFile>& file,
                                        s3::RemoteFileSystemS3* fs, const std::string& local,
                                        const std::string& path, std::string* target) {
  UploadOutcome outcome;
  // The name is chosen once and kept in the record: every try, in this run
  // or the next, goes to the same key and resumes what an earlier one sent.
  std::string chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chosen = file->conflict;
  }
  for (int attempt = 0; attempt < 5 && !file->stop.load(); ++attempt) {
    if (chosen.empty()) {
      chosen = FreeConflictPath(fs, local, path, &file->stop);
      if (chosen.empty()) {
        outcome.cause = "no free name for the conflict copy";
        break;
      }
      std::lock_guard<std::mutex> journal_lock(journal_mutex_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        file->conflict = chosen;
      }
      if (int error = WriteRecord(file.get()); error != 0) {
        outcome.cause = std::string("the queue record cannot be written: ") + std::strerror(error);
        break;
      }
    }
    *target = chosen;
    // Never over a key someone else made meanwhile.
    outcome = uploader_(fs, local, chosen, "If-None-Match: *", &file->stop);
    if (!outcome.precondition_failed) break;
    if (auto there = fs->ReadObjectProps(chosen);
        there.HasValue() && IsThisContent(local, there.GetValue(), &file->stop)) {
      outcome = UploadOutcome();
      outcome.result = FileSystem::Succeeded;
      outcome.properties = there.GetValue();
      break;
    }
    // Taken: what was sent under it goes, and the next free name is tried.
    fs->DiscardStoredUpload(chosen);
    chosen.clear();
  }
  return outcome;
}


void WriteQueue::UploadLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!uploads_ending_) {
    std::shared_ptr<QueuedFile> chosen;
    // In the bucket already, but not let go when its upload ended (a read
    // held its content then): it goes now.
    std::vector<std::shared_ptr<QueuedFile>> synced;
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    const Clock::time_point now = Clock::now();
    for (const auto& [path, file] : by_path_) {
      if (!file->uploading && !file->deleted && !file->stop && file->writers == 0 &&
          file->generation <= file->uploaded && !UnderRenameLocked(path)) {
        synced.push_back(file);
      }
      // A stop holds it for the rename or unlink that asked for it.
      // So does an owed delete of its key that runs.
      if (file->uploading || file->deleted || file->stop || !file->failed.empty() ||
          file->generation <= file->uploaded || (file->writers > 0 && !file->forced) ||
          UnderRenameLocked(path) || DeleteRunsLocked(path)) {
        continue;
      }
      if (file->due > now) {
        next = std::min(next, file->due);
        continue;
      }
      if (!chosen || file->forced || file->due < chosen->due) chosen = file;
      if (file->forced) break;
    }
    if (!chosen) {
      // A key still to be deleted, unless the queue writes it anew.
      std::string owed_key;
      for (const auto& [key, owed] : owed_) {
        if (owed.running || UnderRenameLocked(key) || by_path_.count(key) != 0) continue;
        if (owed.due > now) {
          next = std::min(next, owed.due);
        } else {
          owed_key = key;
          break;
        }
      }
      if (!owed_key.empty()) {
        RunOwedLocked(owed_key, lock);
        continue;
      }
      if (!synced.empty()) {
        // (The journal's lock comes first: the record goes.)
        lock.unlock();
        {
          std::lock_guard<std::mutex> journal_lock(journal_mutex_);
          std::lock_guard<std::mutex> relock(mutex_);
          for (const std::shared_ptr<QueuedFile>& file : synced) ForgetIfSyncedLocked(file);
        }
        lock.lock();
      }
      changed_.wait_until(lock, next);
      continue;
    }
    chosen->uploading = true;
    chosen->attempted = true;
    lock.unlock();
    changed_.notify_all();  // "uploading" can be seen.
    UploadOne(chosen);
    lock.lock();
  }
}

}  // namespace drive
