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

// Feeds the calculator on a thread of its own, one block behind the reads,
// so that reading the next block overlaps hashing this one. Two buffers
// alternate: the one being fed and the one being read into.
class BlockFeeder {
 public:
  explicit BlockFeeder(HashCalculator* calculator) : calculator_(calculator) {}
  ~BlockFeeder() { Finish(); }

  // False when no thread could be started; the caller then feeds itself.
  bool Start() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Hands |data| over once the previous block has been fed, so the caller
  // may read into the previous block's buffer after this returns.
  void Hand(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == nullptr; });
    pending_ = data;
    pending_size_ = size;
    lock.unlock();
    busy_.notify_one();
  }

  // Waits until every block handed over has been fed and ends the thread.
  // False when feeding threw.
  bool Finish() {
    if (!thread_.joinable()) return !failed_;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return pending_ == nullptr; });
      done_ = true;
    }
    busy_.notify_one();
    thread_.join();
    return !failed_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      busy_.wait(lock, [this] { return pending_ != nullptr || done_; });
      if (pending_ == nullptr) return;
      const uint8_t* data = pending_;
      const size_t size = pending_size_;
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
      pending_ = nullptr;
      idle_.notify_one();
    }
  }

  HashCalculator* const calculator_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable busy_;  // A block is pending, or done_.
  std::condition_variable idle_;  // Nothing is pending.
  const uint8_t* pending_ = nullptr;
  size_t pending_size_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

std::string ErrorText(int code) { return Platform::Default()->ErrorText(code); }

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
    return FileSystem::Failed;
  }
  const uint64_t file_size = info.size;

  std::unique_ptr<LocalDisk::File> file;
  if (const int error = disk->Open(path, LocalDisk::OpenMode::kReadWriteExclusive, &file);
      error != 0) {
    if (LocalDisk::Classify(error) == LocalDisk::Error::kBlockedByScanner) {
      KLOG(Fail) << "Virus detected. Failed to open file handle.";
      return FileSystem::VirusInfected;
    }
    KLOG(Fatal) << "Failed to open file handle: \"" << path << "\", error: " << ErrorText(error)
                << ".";
    return FileSystem::Failed;
  }
  if (file_size == 0) return FileSystem::Succeeded;
  if (progress) progress(0, 0, 0);

  // Two blocks: one is read while the feeder hashes the other.
  std::vector<uint8_t> buffers(2 * kHashBlockSize);
  // Declared after the calculator and the buffers: it ends first.
  BlockFeeder feeder(calculator.get());
  const bool aside = file_size / kHashBlockSize >= kFeedAsideFromBlocks && feeder.Start();
  uint64_t done = 0;
  for (size_t turn = 0; done < file_size; ++turn) {
    const size_t block = static_cast<size_t>(std::min<uint64_t>(kHashBlockSize, file_size - done));
    if (stop != nullptr && *stop) return FileSystem::Stopped;
    uint8_t* buffer = buffers.data() + (turn % 2) * kHashBlockSize;
    size_t got = 0;
    int error = file->Read(buffer, block, &got);
    if (error == 0 && got != block) error = LocalDisk::CodeOf(LocalDisk::Error::kNoData);
    if (error != 0) {
      KLOG(Fatal) << "Failed to read file: \"" << path << "\", " << ErrorText(error) << ".";
      return FileSystem::Failed;
    }
    if (aside) {
      feeder.Hand(buffer, block);
    } else {
      calculator->Feed(buffer, block);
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
