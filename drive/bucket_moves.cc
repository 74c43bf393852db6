/*
 * Performs bucket-level deletes and folder renames on top of leased file systems from the pool.
 * `DeleteObject` removes one key and treats a missing key as success. `MoveFolderKeys` first lists
 * the whole subtree on one lease, then copies files on up to eight threads, each with its own
 * lease. After that it creates the folder markers under the new name and removes the old markers.
 * Deletes that cannot be done now are handed to the `owe` callback. If that callback refuses one,
 * the move stops and can later be resumed.
 */
#include "drive/bucket_moves.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "core/infra/logger.h"
#include "drive/errno_map.h"
#include "drive/file_system_pool.h"
#include "drive/write_queue.h"
#include "services/s3/remote_file_system_s3.h"

namespace drive {

int DeleteObject(FileSystemPool* pool, const std::string& path) {
  std::unique_ptr<FileSystemPool::Lease> lease = pool->Acquire();
  // No lease can be had, so the delete is reported as an I/O error.
  if (!lease) return EIO;
  (*lease)->DiscardStoredUpload(path);
  const FileSystem::Result deleted =
      (*lease)->DeleteFileImpl(FileSystem::OverwriteControl(), path);
  // A key already absent counts as deleted, so repeated deletes return 0.
  if (deleted == FileSystem::Succeeded || deleted == FileSystem::ItemMissed) return 0;
  return ErrnoOf(deleted);
}

int MoveFolderKeys(FileSystemPool* pool, const std::string& from, const std::string& to,
                   const std::set<std::string>& queued, const OweDeleteFn& owe) {
  // Every folder below |from|, breadth first, and the files of each.
  std::vector<std::string> folders = {std::string()};
  std::vector<std::pair<std::string, std::string>> files;  // (relative path, etag)
  {
    std::unique_ptr<FileSystemPool::Lease> lease = pool->Acquire();
    if (!lease) return EIO;
    for (size_t i = 0; i < folders.size(); ++i) {
      // A copy, not a reference, because the `push_back` calls below can reallocate `folders` and
      // invalidate a reference into it.
      const std::string relative = folders[i];
      RemoteFileSystem::FolderListing listing;
      std::vector<s3::RemoteFileSystemS3::SkippedKey> skipped;
      const FileSystem::Result listed =
          (*lease)->GetFolderListing(Join(from, relative), &listing, &skipped);
      // A folder that vanished between listings is skipped rather than failing the whole move.
      if (listed == FileSystem::Conflict || listed == FileSystem::ItemMissed) continue;
      if (listed != FileSystem::Succeeded) return ErrnoOf(listed);
      for (const std::string& name : listing.folders) folders.push_back(Join(relative, name));
      for (const auto& [name, props] : listing.files) {
        // The etag is empty unless the listed hash is an S3 hash; `MoveObject` receives it as the
        // expected version.
        files.emplace_back(Join(relative, name), VersionOf(props.hash));
      }
    }
  }
  // Several copies at once, each on a file system of its own.
  std::atomic<size_t> next{0};
  std::atomic<int> failure{0};
  // Between one and eight threads, one per file at most. For example, 3 files start 3 threads, and
  // 0 files start a single thread that finds nothing to do.
  const size_t workers = std::min<size_t>(8, std::max<size_t>(1, files.size()));
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // Each worker needs a lease of its own. If one cannot be had, the recorded EIO also makes
      // the other workers stop taking files.
      std::unique_ptr<FileSystemPool::Lease> lease = pool->Acquire();
      if (!lease) {
        failure = EIO;
        return;
      }
      // The atomic `next++` hands each index to exactly one worker. A worker stops claiming new
      // files once any failure is stored, but finishes the file it holds.
      for (size_t i = next++; i < files.size() && failure.load() == 0; i = next++) {
        const std::string old_key = Join(from, files[i].first);
        // The queue writes its own content under the new name: a copy
        // there could land after it.
        if (queued.count(files[i].first) != 0) {
          const FileSystem::Result deleted =
              (*lease)->DeleteFileImpl(FileSystem::OverwriteControl(), old_key);
          if (deleted != FileSystem::Succeeded && deleted != FileSystem::ItemMissed) {
            // The delete is forwarded to `owe`, which answers 0 when it keeps the delete for
            // later. Any other answer becomes the failure.
            if (int error = owe(old_key, ErrnoOf(deleted)); error != 0) failure = error;
          }
          continue;
        }
        bool copied = false;
        const FileSystem::Result moved =
            (*lease)->MoveObject(old_key, Join(to, files[i].first), files[i].second, &copied);
        // A source key gone meanwhile is skipped, as the header promises.
        if (moved == FileSystem::Succeeded || moved == FileSystem::ItemMissed) continue;
        // Moved but for the delete of the old key: that is owed.
        const int error = copied ? owe(old_key, ErrnoOf(moved)) : ErrnoOf(moved);
        if (error != 0) failure = error;
      }
    });
  }
  // All workers must finish before `failure` is read and before `files` and `folders` go out of
  // scope.
  for (std::thread& thread : threads) thread.join();
  if (failure.load() != 0) {
    // Markers are left untouched on failure. Keys already moved stay moved, so a second call
    // resumes from the remaining ones.
    KLOG(Fail) << "The rename of \"" << from << "\" to \"" << to << "\" stopped; it goes on later.";
    return failure.load();
  }
  std::unique_ptr<FileSystemPool::Lease> lease = pool->Acquire();
  if (!lease) return EIO;
  // The folders' markers: made under the new name, gone from the old, the
  // deepest first.
  for (const std::string& relative : folders) {
    FileSystem::FolderProperties props;
    const FileSystem::Result made = (*lease)->CreateFolderImpl(Join(to, relative), &props);
    if (made != FileSystem::Succeeded) return ErrnoOf(made);
  }
  // Walking the breadth-first list backwards removes the deepest markers first.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const std::string marker = Join(from, *it);
    const FileSystem::Result deleted = (*lease)->DeleteFolderMarker(marker);
    if (deleted != FileSystem::Succeeded && deleted != FileSystem::ItemMissed) {
      // A marker's key is handed to `owe` with a trailing slash, and EIO stands in for the failed
      // result. If `owe` refuses it, the rename ends with that error.
      if (int error = owe(marker + "/", EIO); error != 0) return error;
    }
  }
  KLOG(Info) << "Renamed the folder \"" << from << "\" to \"" << to << "\" (" << files.size()
             << " files).";
  return 0;
}

}  // namespace drive
