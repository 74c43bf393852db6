// Keys the bucket still owes a delete: an operation moved their content
// elsewhere (a rename, a folder's move) but the delete of the old key
// failed. Each is kept in the journal and tried again until it goes, and
// listings leave it out meanwhile, so that neither the drive nor the next
// mount shows the old name again.

#include <algorithm>
#include <cstring>

#include "core/infra/logger.h"
#include "drive/bucket_moves.h"
#include "drive/file_system_pool.h"
#include "drive/queue_journal.h"
#include "drive/write_queue.h"
#include "services/s3/remote_file_system_s3.h"

namespace drive {
namespace {

using Clock = std::chrono::steady_clock;

// The key's delete: a folder's marker ("DIR/") or an object.
int DeleteKey(FileSystemPool* pool, const std::string& key) {
  if (key.empty() || key.back() != '/') return DeleteObject(pool, key);
  std::unique_ptr<FileSystemPool::Lease> lease = pool->Acquire();
  if (!lease) return EIO;
  const FileSystem::Result deleted = (*lease)->DeleteFolderMarker(key.substr(0, key.size() - 1));
  return deleted == FileSystem::Succeeded || deleted == FileSystem::ItemMissed ? 0 : EIO;
}

}  // namespace

int WriteQueue::OweDelete(const std::string& key, const std::string& what) {
  QueueRecord record;
  record.kind = QueueRecord::Kind::kDelete;
  record.id = journal_->NewId();
  record.path = key;
  if (int error = journal_->Write(record); error != 0) return error;
  std::string stale_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Owed& owed = owed_[key];
    stale_id = owed.id;  // Owed already: the new record stands for both.
    owed.id = record.id;
    owed.what = what;
    owed.running = true;
    owed.tries = 0;
  }
  if (!stale_id.empty()) journal_->Remove(stale_id);
  return 0;
}

void WriteQueue::Settle(const std::string& key, int error) {
  std::string done_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = owed_.find(key);
    if (it == owed_.end()) return;
    Owed& owed = it->second;
    owed.running = false;
    if (error == 0) {
      if (owed.tries > 0) {
        KLOG(Info) << "Deleted \"" << key << "\", left behind by " << owed.what << ".";
      }
      done_id = owed.id;
      owed_.erase(it);
      paid_[key] = Clock::now();
    } else {
      ++owed.tries;
      const auto pause = RetryPause(owed.tries);
      owed.due = Clock::now() + pause;
      if (owed.tries == 1) {
        KLOG(Fail) << "\"" << key << "\" could not be deleted after " << owed.what << " ("
                   << std::strerror(error) << "); trying again in " << PauseText(pause) << ".";
      } else {
        KLOG(Info) << "\"" << key << "\" could not be deleted yet (" << std::strerror(error)
                   << "); trying again in " << PauseText(pause) << ".";
      }
    }
  }
  if (!done_id.empty()) journal_->Remove(done_id);
  changed_.notify_all();
}

int WriteQueue::OweFailedDelete(const std::string& key, int error, const std::string& what) {
  if (int failed = OweDelete(key, what); failed != 0) return failed;
  Settle(key, error);
  return 0;
}

void WriteQueue::Claim(const std::string& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  paid_.erase(key);
  if (owed_.empty()) return;
  // A delete that runs may land after what is written now: it ends first.
  changed_.wait(lock, [&] {
    auto it = owed_.find(key);
    return it == owed_.end() || !it->second.running;
  });
  auto it = owed_.find(key);
  if (it == owed_.end()) return;
  const std::string id = it->second.id;
  owed_.erase(it);
  lock.unlock();
  journal_->Remove(id);
}

void WriteQueue::ClaimBelow(const std::string& folder) {
  const std::string prefix = folder + "/";
  std::vector<std::string> ids;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto below = [&](const std::string& key) {
      return key.compare(0, prefix.size(), prefix) == 0;
    };
    for (auto it = paid_.lower_bound(prefix); it != paid_.end() && below(it->first);) {
      it = paid_.erase(it);
    }
    if (owed_.empty()) return;
    changed_.wait(lock, [&] {
      for (auto it = owed_.lower_bound(prefix); it != owed_.end() && below(it->first); ++it) {
        if (it->second.running) return false;
      }
      return true;
    });
    for (auto it = owed_.lower_bound(prefix); it != owed_.end() && below(it->first);) {
      ids.push_back(it->second.id);
      it = owed_.erase(it);
    }
  }
  for (const std::string& id : ids) journal_->Remove(id);
}

int WriteQueue::PayBelow(const std::string& folder) {
  const std::string prefix = folder + "/";
  const auto below = [&](const std::string& key) {
    return key.compare(0, prefix.size(), prefix) == 0;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  // Each once, now: a delete that runs ends first.
  std::set<std::string> tried;
  for (;;) {
    auto it = owed_.lower_bound(prefix);
    while (it != owed_.end() && below(it->first) && tried.count(it->first) != 0) ++it;
    if (it == owed_.end() || !below(it->first)) break;
    const std::string key = it->first;
    tried.insert(key);
    if (it->second.running) {
      changed_.wait(lock, [&] { return !DeleteRunsLocked(key); });
      continue;
    }
    RunOwedLocked(key, lock);
  }
  auto left = owed_.lower_bound(prefix);
  return left != owed_.end() && below(left->first) ? EIO : 0;
}

std::set<std::string> WriteQueue::OwedIn(const std::string& folder, Clock::time_point asked) {
  std::set<std::string> names;
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  // A file directly in it, or a marker of a folder directly in it.
  const auto add = [&](const std::string& key) {
    const std::string rest = key.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash + 1 == rest.size()) names.insert(rest);
  };
  const auto below = [&](const std::string& key) {
    return key.compare(0, prefix.size(), prefix) == 0;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  if (owed_.empty() && paid_.empty()) return names;
  for (auto it = owed_.lower_bound(prefix); it != owed_.end() && below(it->first); ++it) {
    add(it->first);
  }
  // What no listing can have missed any more.
  for (auto it = paid_.begin(); it != paid_.end();) {
    it = Clock::now() - it->second > std::chrono::minutes(10) ? paid_.erase(it) : ++it;
  }
  for (auto it = paid_.lower_bound(prefix); it != paid_.end() && below(it->first); ++it) {
    if (it->second >= asked) add(it->first);
  }
  return names;
}

bool WriteQueue::DeleteRunsLocked(const std::string& path) const {
  auto it = owed_.find(path);
  return it != owed_.end() && it->second.running;
}

void WriteQueue::RunOwedLocked(const std::string& key, std::unique_lock<std::mutex>& lock) {
  owed_[key].running = true;
  lock.unlock();
  const int error = DeleteKey(pool_, key);
  Settle(key, error);
  lock.lock();
}

}  // namespace drive
