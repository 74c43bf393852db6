#ifndef KORVO_DRIVE_OBJECT_CACHE_H_
#define KORVO_DRIVE_OBJECT_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/export.h"
#include "core/platform/local_disk.h"
#include "drive/range_set.h"

namespace drive {

class ObjectCache;

// Lock order of the cache, pair by pair:
//   ObjectCache::mutex_ before CacheEntry::mutex_: Reserve holds the cache's
//     mutex while it drops least recently used entries, each under its own
//     mutex, and so does ~ObjectCache; never the reverse: Write reserves room
//     before it takes its entry's mutex, and under an entry's mutex only the
//     atomic counters are touched (Tick, Unreserve).
// Two entries' mutexes are never held together. Under either lock only the
// local disk and the log are called: no lock of the drive's or of the request
// engine is ever taken under them, and nothing waits under them but the disk
// and Reserve, for an entry's mutex that a read or a write holds.

// The cached bytes of one version of one object: a sparse file in the
// cache's folder and the record of the ranges it holds. Any thread; each
// call locks the entry. Bytes are only ever read from ranges the record
// holds, so an entry evicted meanwhile reads as missing, never as zeros.
class KORVO_EXPORT CacheEntry {
 public:
  CacheEntry(ObjectCache* cache, NativePath path);
  ~CacheEntry();
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;

  // Copies into |out| the bytes present from |at| on without a gap, up to
  // |end|; |*count| receives how many (0: the byte at |at| is missing).
  // 0 or an errno value.
  int ReadRun(uint64_t at, uint64_t end, char* out, uint64_t* count);
  // Stores |size| bytes at |at|, making room first (least recently used
  // data goes). 0, ENOSPC when the cache cannot hold them, or the disk's
  // errno.
  int Write(uint64_t at, const char* data, size_t size);
  uint64_t Bytes();
  uint64_t LastUse() const { return last_use_.load(std::memory_order_relaxed); }

 private:
  friend class ObjectCache;
  // Drops every byte (the file goes); the entry's mutex is held.
  uint64_t DropLocked();

  ObjectCache* const cache_;
  const NativePath path_;
  std::mutex mutex_;  // Taken after the cache's, never before.
  // Under mutex_:
  std::unique_ptr<LocalDisk::File> file_;
  RangeSet ranges_;

  std::atomic<uint64_t> last_use_{0};  // No lock: a hint for eviction.
};

// The read cache of a drive: one CacheEntry per (key, version) below
// FOLDER/objects, at most |limit| bytes in all. When a write needs room the
// least recently used entries are dropped whole (their data is clean: the
// bucket has it). Thread-safe.
class KORVO_EXPORT ObjectCache {
 public:
  ObjectCache(NativePath folder, uint64_t limit);
  ~ObjectCache();
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;

  // Makes the folder (and its parents) and empties FOLDER/objects of what an
  // earlier run left there. 0 or an errno value (logged).
  int Open();
  // The entry of |key| at |version| (its ETag), made on first use.
  std::shared_ptr<CacheEntry> Get(const std::string& key, const std::string& version);

  // Room for |bytes| of the queue's files (content not in the bucket yet),
  // which are never dropped: clean entries go to make it. False when even
  // without them it does not fit. Release gives the room back.
  bool ReservePinned(uint64_t bytes) { return Reserve(bytes); }
  void ReleasePinned(uint64_t bytes) { Unreserve(bytes); }

  uint64_t Used() const { return used_.load(); }
  uint64_t Limit() const { return limit_; }
  size_t EntryCount();
  const NativePath& Folder() const { return folder_; }

 private:
  friend class CacheEntry;
  // Counts |bytes| as used, dropping least recently used entries until they
  // fit. False when they cannot fit. Never called with an entry's mutex held.
  bool Reserve(uint64_t bytes);
  void Unreserve(uint64_t bytes) { used_.fetch_sub(bytes); }
  uint64_t Tick() { return ++clock_; }

  const NativePath folder_;
  const NativePath objects_;
  const uint64_t limit_;
  std::mutex mutex_;  // Taken before any entry's, never after.
  std::map<std::string, std::shared_ptr<CacheEntry>> entries_;  // Guarded by mutex_.
  // Raised only under mutex_ (Reserve), so that a pass counts and evicts at
  // once; lowered without it (Unreserve).
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> clock_{0};  // No lock.
};

}  // namespace drive

#endif  // KORVO_DRIVE_OBJECT_CACHE_H_
