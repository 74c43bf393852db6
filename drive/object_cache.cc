/*
 * Keeps downloaded byte ranges of bucket objects in local files, one file per key and version,
 * under one byte limit for all of them. ObjectCache maps an id, the SHA-256 hex of key and
 * version, to a shared CacheEntry. An entry records in memory which ranges its file holds and
 * reads back only runs that are present. Each write reserves space from the cache before it
 * touches the file. When the limit would be passed, Reserve drops whole entries, least recently
 * used first, under the cache mutex. That mutex is always taken before an entry's mutex, both in
 * Reserve and in the destructor.
 */
#include "drive/object_cache.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/hash/digest.h"
#include "core/infra/logger.h"
#include "core/platform/platform.h"

namespace drive {
namespace {

std::string HexSha256(const std::string& text) {
  hash_internal::Digest digest(hash_internal::DigestKind::kSha256);
  digest.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // A SHA-256 digest is 32 bytes, so the hex text is 64 lowercase characters, the form Open
  // recognises as a cache file name.
  uint8_t out[32];
  digest.Final(out);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : out) {
    // The high nibble comes first: a byte 0x3c gives "3" then "c".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

}  // namespace

CacheEntry::CacheEntry(ObjectCache* cache, NativePath path)
    : cache_(cache), path_(std::move(path)) {}

CacheEntry::~CacheEntry() = default;

uint64_t CacheEntry::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ranges_.Bytes();
}

int CacheEntry::ReadRun(uint64_t at, uint64_t end, char* out, uint64_t* count) {
  *count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // The run is how many bytes from |at| toward |end| are present. A run of 0 means the byte at
  // |at| is missing, and the call returns 0 with *count 0; callers tell hit from miss by *count.
  const uint64_t run = ranges_.PresentRun(at, end);
  if (run == 0 || !file_) return 0;
  // The use tick moves only on a read that finds data, so misses do not keep an entry alive
  // against eviction.
  last_use_.store(cache_->Tick(), std::memory_order_relaxed);
  if (int failed = file_->Seek(at); failed != 0) return failed;
  size_t done = 0;
  if (int failed = file_->Read(out, run, &done); failed != 0) return failed;
  // The recorded ranges claim these bytes, so a short read means the file and the record disagree;
  // that is reported as EIO.
  if (done != run) {
    KLOG(Fail) << "The cache file " << path_ << " ended before its recorded ranges.";
    return EIO;
  }
  *count = run;
  return 0;
}

int CacheEntry::Write(uint64_t at, const char* data, size_t size) {
  if (size == 0) return 0;
  // Space is reserved before the entry's mutex is taken, because Reserve may lock this same entry
  // to drop it.
  if (!cache_->Reserve(size)) return ENOSPC;
  std::lock_guard<std::mutex> lock(mutex_);
  last_use_.store(cache_->Tick(), std::memory_order_relaxed);
  LocalDisk* disk = LocalDisk::Default();
  int failed = 0;
  if (!file_) {
    // The file is created with mode 0600 on the first write. The handle from CreateNew is closed
    // and the file reopened for read and write, and that second handle is kept.
    std::unique_ptr<LocalDisk::File> made;
    failed = disk->CreateNew(path_, 0600, &made);
    if (failed == 0) {
      made.reset();
      failed = disk->Open(path_, LocalDisk::OpenMode::kReadWriteExclusive, &file_);
    }
  }
  if (failed == 0) failed = file_->Seek(at);
  if (failed == 0) failed = file_->Write(data, size);
  if (failed != 0) {
    KLOG(Fail) << "Failed to write the cache file " << path_ << ": "
               << Platform::Default()->ErrorText(failed);
    // On any failure the whole reservation goes back, because nothing was recorded.
    cache_->Unreserve(size);
    return failed;
  }
  // Add returns only the bytes new to the ranges, and what overlapped is given back. For example,
  // with [0,100) held, writing 100 bytes at 50 adds 50, so 50 of the 100 reserved are released.
  const uint64_t added = ranges_.Add(at, at + size);
  cache_->Unreserve(size - added);
  return 0;
}

// The caller holds the entry's mutex. It returns the bytes freed so the caller can lower the
// cache's count. The entry stays usable: a later Write creates the file again.
uint64_t CacheEntry::DropLocked() {
  const uint64_t bytes = ranges_.Bytes();
  ranges_.Clear();
  if (file_) {
    file_.reset();
    LocalDisk::Default()->RemoveFile(path_);
  }
  return bytes;
}

ObjectCache::ObjectCache(NativePath folder, uint64_t limit)
    : folder_(std::move(folder)), objects_(folder_ + "/objects"), limit_(limit) {}

ObjectCache::~ObjectCache() {
  // Every entry's file is removed, so cache files do not outlive the cache; entries still held
  // elsewhere are left empty.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, entry] : entries_) {
    std::lock_guard<std::mutex> entry_lock(entry->mutex_);
    entry->DropLocked();
  }
}

int ObjectCache::Open() {
  LocalDisk* disk = LocalDisk::Default();
  // The objects folder is made with mode 0700 before anything is written.
  if (int failed = disk->MakeDirectories(objects_, 0700); failed != 0) {
    KLOG(Fail) << "Failed to make the cache folder " << objects_ << ": "
               << Platform::Default()->ErrorText(failed);
    return failed;
  }
  // Ranges are recorded in memory only: what an earlier run left cannot be
  // trusted.
  std::vector<LocalDisk::DirEntry> old;
  if (int failed = disk->ReadDirectory(objects_, &old); failed != 0) {
    KLOG(Fail) << "Failed to read the cache folder " << objects_ << ": "
               << Platform::Default()->ErrorText(failed);
    return failed;
  }
  // Only files named as this cache names them go: a cache folder given by
  // mistake keeps whatever else is in it.
  const auto ours = [](const std::string& name) {
    // A name is ours only if it is exactly 64 characters of 0-9 and a-f, as HexSha256 writes them.
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  for (const LocalDisk::DirEntry& entry : old) {
    if (entry.info.is_regular && ours(entry.name)) disk->RemoveFile(objects_ + "/" + entry.name);
  }
  return 0;
}

std::shared_ptr<CacheEntry> ObjectCache::Get(const std::string& key, const std::string& version) {
  // The newline between key and version keeps pairs such as key "ab" with version "c" apart from
  // key "a" with version "bc".
  const std::string id = HexSha256(key + '\n' + version);
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts an empty slot for a new id, which is filled at once. Every caller asking
  // for the same key and version shares one entry.
  std::shared_ptr<CacheEntry>& entry = entries_[id];
  if (!entry) entry = std::make_shared<CacheEntry>(this, objects_ + "/" + id);
  return entry;
}

size_t ObjectCache::EntryCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool ObjectCache::Reserve(uint64_t bytes) {
  // A request larger than the whole limit fails at once, and nothing is evicted for it.
  if (bytes > limit_) return false;
  // Counting and evicting under one lock: an entry dropped early in a pass
  // cannot grow back through another writer before the pass ends.
  std::lock_guard<std::mutex> lock(mutex_);
  if (used_.load() + bytes <= limit_) {
    used_.fetch_add(bytes);
    return true;
  }
  std::vector<std::pair<uint64_t, std::string>> by_use;
  // Ids are sorted by last-use tick, oldest first, with ties ordered by id.
  for (const auto& [id, entry] : entries_) by_use.emplace_back(entry->LastUse(), id);
  std::sort(by_use.begin(), by_use.end());
  for (const auto& [use, id] : by_use) {
    // Eviction stops as soon as the request fits, so younger entries survive.
    if (used_.load() + bytes <= limit_) break;
    auto it = entries_.find(id);
    CacheEntry* entry = it->second.get();
    uint64_t dropped = 0;
    {
      std::lock_guard<std::mutex> entry_lock(entry->mutex_);
      dropped = entry->DropLocked();
    }
    if (dropped > 0) {
      used_.fetch_sub(dropped);
      KLOG(Info) << "Cache: dropped " << dropped << " bytes of " << id << " to make room.";
    }
    // No one else holds it: it is gone for good.
    if (it->second.use_count() == 1) entries_.erase(it);
  }
  // What is left is reserved by writes under way.
  if (used_.load() + bytes <= limit_) {
    used_.fetch_add(bytes);
    return true;
  }
  KLOG(Fail) << "The cache cannot make room for " << bytes << " bytes (limit " << limit_ << ").";
  return false;
}

}  // namespace drive
