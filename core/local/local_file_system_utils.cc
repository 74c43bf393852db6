#include "core/local/local_file_system_utils.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/hash/hash_calculator.h"
#include "core/infra/logger.h"
#include "core/platform/platform.h"

namespace {

InvalidSymbolsMapping::Mapping MakeLocalMapping() {
  const char kSpecial[] = {'\\', '/', ':', '*', '?', '"', '<', '>', '|'};
  InvalidSymbolsMapping::Mapping mapping;
  char32_t stub = 0x088E;
  for (const char c : kSpecial) mapping.emplace_back(c, InvalidSymbolsMapping::MakeStub(stub++));
  for (char32_t code = 0x00; code <= 0x1F; ++code) {
    mapping.emplace_back(static_cast<char>(code), InvalidSymbolsMapping::MakeStub(0x086F + code));
  }
  return mapping;
}

constexpr uint64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01, seconds
constexpr uint64_t kTicksPerSecond = 10000000;

// Below this many blocks the calculator is fed on the calling thread.
constexpr uint64_t kFeedAsideFromBlocks = 8;

// Feeds the calculator on a thread of its own while the caller reads the
// next blocks, through a ring of buffers. Handing blocks over one at a time
// costs two thread wake-ups per block, more than reading it from the page
// cache, and halves the speed; so each side sleeps only when the ring is
// full (the reader) or empty (the feeder), and is woken once half the ring
// is free or filled again.
class BlockFeeder {
 public:
  static constexpr size_t kRingBlocks = 16;

  BlockFeeder(HashCalculator* calculator, size_t block_size)
      : calculator_(calculator), block_size_(block_size) {}
  ~BlockFeeder() { Finish(); }

  // False when no thread could be started; the caller then feeds itself.
  bool Start() {
    try {
      ring_.resize(kRingBlocks * block_size_);
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The buffer to read the next block into; waits while the ring is full.
  uint8_t* NextBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (handed_ - fed_ == kRingBlocks) {
      reader_waits_ = true;
      room_.wait(lock, [this] { return handed_ - fed_ <= kRingBlocks / 2; });
      reader_waits_ = false;
    }
    return ring_.data() + (handed_ % kRingBlocks) * block_size_;
  }

  // Hands over the buffer NextBuffer gave, holding |size| bytes.
  void Hand(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    sizes_[handed_ % kRingBlocks] = size;
    ++handed_;
    if (feeder_waits_ && handed_ - fed_ >= kRingBlocks / 2) {
      lock.unlock();
      blocks_.notify_one();
    }
  }

  // Waits until every block handed over has been fed and ends the thread.
  // False when feeding threw.
  bool Finish() {
    if (!thread_.joinable()) return !failed_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    blocks_.notify_one();
    thread_.join();
    return !failed_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (fed_ == handed_) {
        feeder_waits_ = true;
        blocks_.wait(lock, [this] { return done_ || handed_ - fed_ >= kRingBlocks / 2; });
        feeder_waits_ = false;
        if (fed_ == handed_) return;  // Done, and nothing left.
      }
      // The blocks waiting side by side in the ring (only the file's last
      // one can be short) go in one piece, up to half the ring so that the
      // reader has the other half meanwhile. Fewer, larger pieces let a
      // calculator that splits its work across threads hand over less often.
      const size_t first = fed_ % kRingBlocks;
      const size_t count = static_cast<size_t>(
          std::min<uint64_t>({handed_ - fed_, kRingBlocks - first, kRingBlocks / 2}));
      size_t size = 0;
      for (size_t i = first; i < first + count; ++i) size += sizes_[i];
      const uint8_t* data = ring_.data() + first * block_size_;
      lock.unlock();
      bool failed = false;
      try {
        calculator_->Feed(data, size);
      } catch (const std::exception& e) {
        KLOG(Fatal) << "Failed to calculate hash: " << e.what();
        failed = true;
      }
      lock.lock();
      failed_ = failed_ || failed;
      fed_ += count;
      if (reader_waits_ && handed_ - fed_ <= kRingBlocks / 2) room_.notify_one();
    }
  }

  HashCalculator* const calculator_;
  const size_t block_size_;
  std::vector<uint8_t> ring_;
  size_t sizes_[kRingBlocks] = {};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable blocks_;  // Half the ring filled, or done_.
  std::condition_variable room_;    // Half the ring free.
  uint64_t handed_ = 0;             // Blocks handed over so far.
  uint64_t fed_ = 0;                // Blocks fed so far.
  bool feeder_waits_ = false;
  bool reader_waits_ = false;
  bool done_ = false;
  bool failed_ = false;
};

std::string ErrorText(int code) { return Platform::Default()->ErrorText(code); }

// What a failure to look at or open a file to hash means to the caller.
FileSystem::Result HashOpenResultOf(int error) {
  switch (LocalDisk::Classify(error)) {
    case LocalDisk::Error::kBlockedByScanner: return FileSystem::VirusInfected;
    case LocalDisk::Error::kInUse: return FileSystem::Blocked;
    case LocalDisk::Error::kAccessDenied:
    case LocalDisk::Error::kReadOnly: return FileSystem::AccessDenied;
    case LocalDisk::Error::kNotFound:
    case LocalDisk::Error::kNotDirectory: return FileSystem::ItemMissed;
    case LocalDisk::Error::kIsDirectory: return FileSystem::Conflict;
    default: return FileSystem::Failed;
  }
}

}  // namespace

// Defined in this order: the unrolled table is built from the mapping.
const InvalidSymbolsMapping::Mapping LocalFileSystemUtils::kInvalidSymbolsStaticMapping =
    MakeLocalMapping();
const InvalidSymbolsMapping::Unrolled LocalFileSystemUtils::kInvalidSymbolsStaticMappingUnrolled =
    InvalidSymbolsMapping::UnrollInvalidSymbolsMapping(kInvalidSymbolsStaticMapping);
const InvalidSymbolsMapping::Mapping LocalFileSystemUtils::kInvalidSymbolsAtEndStaticMapping = {
    {' ', InvalidSymbolsMapping::MakeStub(0x0897)},
    {'.', InvalidSymbolsMapping::MakeStub(0x0898)},
};

FileSystem::Result LocalFileSystemUtils::CalculateFileHashAndSize(const NativePath& path,
                                                                  SomeHash::HashType type,
                                                                  SomeHash* hash, uint64_t* size,
                                                                  bool* stop,
                                                                  const Progress& progress) {
  hash->Reset();
  *size = 0;
  std::unique_ptr<HashCalculator> calculator = SomeHash::CreateCalculator(type);
  if (!calculator) {
    KLOG(Fatal) << "Invalid hash type.";
    return FileSystem::Fatal;
  }
  calculator->Begin();

  LocalDisk* disk = LocalDisk::Default();
  LocalDisk::FileInfo info;
  if (const int error = disk->Stat(path, true, &info); error != 0) {
    KLOG(Fatal) << "Failed to get cache file size: \"" << path << "\", error: " << ErrorText(error);
    return HashOpenResultOf(error);
  }
  const uint64_t file_size = info.size;

  std::unique_ptr<LocalDisk::File> file;
  // Read only, so that a file on a read-only mount, one the user may not
  // write and a running program can be hashed; the shared lock keeps out
  // writers that lock, and lets other readers (a second put) in.
  if (const int error = disk->Open(path, LocalDisk::OpenMode::kReadShared, &file); error != 0) {
    if (LocalDisk::Classify(error) == LocalDisk::Error::kBlockedByScanner) {
      KLOG(Fail) << "Virus detected. Failed to open file handle.";
    } else {
      KLOG(Fatal) << "Failed to open file handle: \"" << path << "\", error: "
                  << ErrorText(error) << ".";
    }
    return HashOpenResultOf(error);
  }
  if (file_size == 0) return FileSystem::Succeeded;
  if (progress) progress(0, 0, 0);

  // Hashed beside reading for larger files, through the feeder's ring;
  // inline through one buffer for small ones.
  std::vector<uint8_t> buffer;
  // Declared after the calculator: it ends first.
  BlockFeeder feeder(calculator.get(), kHashBlockSize);
  const bool aside = file_size / kHashBlockSize >= kFeedAsideFromBlocks && feeder.Start();
  if (!aside) buffer.resize(kHashBlockSize);
  uint64_t done = 0;
  while (done < file_size) {
    const size_t block = static_cast<size_t>(std::min<uint64_t>(kHashBlockSize, file_size - done));
    if (stop != nullptr && *stop) return FileSystem::Stopped;
    uint8_t* into = aside ? feeder.NextBuffer() : buffer.data();
    size_t got = 0;
    int error = file->Read(into, block, &got);
    if (error == 0 && got != block) error = LocalDisk::CodeOf(LocalDisk::Error::kNoData);
    if (error != 0) {
      KLOG(Fatal) << "Failed to read file: \"" << path << "\", " << ErrorText(error) << ".";
      return FileSystem::Failed;
    }
    if (aside) {
      feeder.Hand(block);
    } else {
      calculator->Feed(into, block);
    }
    done += block;
    if (progress) progress(static_cast<int>(done * 1000 / file_size), block, done);
  }
  if (!feeder.Finish()) return FileSystem::Failed;
  *hash = calculator->Finish();
  *size = file_size;
  return FileSystem::Succeeded;
}

LocalFileSystemUtils::FILETIME LocalFileSystemUtils::ConvertTime(uint64_t unix_seconds) {
  const uint64_t ticks = (unix_seconds + kEpochDifference) * kTicksPerSecond;
  FILETIME time;
  time.dwLowDateTime = static_cast<uint32_t>(ticks);
  time.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return time;
}

int64_t LocalFileSystemUtils::ConvertTime(const FILETIME& time) {
  const uint64_t ticks = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return static_cast<int64_t>(ticks / kTicksPerSecond) - static_cast<int64_t>(kEpochDifference);
}

bool LocalFileSystemUtils::IsConflictErrorCode(int error) {
  switch (LocalDisk::Classify(error)) {
    case LocalDisk::Error::kNotFound:
    case LocalDisk::Error::kNotDirectory:
    case LocalDisk::Error::kExists:
      return true;
    default:
      return false;
  }
}

bool LocalFileSystemUtils::IsValidName(std::string_view name) {
  return !InvalidSymbolsMapping::CheckStringContainsInvalidSymbols(
      name, kInvalidSymbolsStaticMappingUnrolled, kInvalidSymbolsAtEndStaticMapping);
}

NativePath LocalFileSystemUtils::ToNativePath(const std::string& path) { return path; }

NativePath LocalFileSystemUtils::ToNativeAbsolutePath(const std::string& path) { return path; }

std::string LocalFileSystemUtils::ToInternalPath(const NativePath& path) { return path; }
