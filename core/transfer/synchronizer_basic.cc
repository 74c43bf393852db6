#include "core/transfer/synchronizer_basic.h"

#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "core/infra/exception_catch_wrapper.h"
#include "core/infra/logger.h"
#include "core/infra/sanitizer_order.h"
#include "core/platform/cpu_relax.h"

using Result = FileSystem::Result;
using SideResult = SynchronizerBasic::SideResult;

namespace {

constexpr size_t kBufferSize = 262144;
// Sector- and page-aligned buffers let an unbuffered disk read go straight
// into them.
constexpr size_t kBufferAlignment = 8192;
// Small first so that the first bytes reach the destination early.
constexpr size_t kFirstReadSize = 65536;
// Below this a second thread costs more than the overlap saves.
constexpr uint64_t kBackgroundWriterThreshold = 196608;

// Counts down to the allocation that fails (tests only); 0: none.
std::atomic<int> fail_nth_allocation{0};

struct FreeBuffer {
  void operator()(uint8_t* buffer) const { std::free(buffer); }
};
using Buffer = std::unique_ptr<uint8_t, FreeBuffer>;

Buffer AllocateBuffer() {
  int nth = fail_nth_allocation.load();
  while (nth > 0 && !fail_nth_allocation.compare_exchange_weak(nth, nth - 1)) {
  }
  if (nth == 1) return nullptr;
  return Buffer(static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, kBufferSize)));
}

// Between reader and writer a block changes hands every few tens of
// microseconds when both ends are fast (a local copy from the page cache),
// and waking a sleeping thread costs about as much on a virtual machine:
// sleeping on every hand-over made the background writer slower than none.
// So a waiting side first watches the state for this long, and sleeps on
// the condition variable only after that; a slow end (the network) costs at
// most this much processor time per block.
constexpr auto kWatchBeforeSleeping = std::chrono::microseconds(50);

// Whether |ready| became true within kWatchBeforeSleeping.
template <class Ready>
bool WatchBriefly(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleeping;
  for (unsigned round = 0;; ++round) {
    if (ready()) return true;
    if (round % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
    platform::CpuRelax();
  }
}

int Permille(uint64_t done, uint64_t size) {
  return size == 0 ? 0 : static_cast<int>(done * 1000 / size);
}

// The background writer of one transfer, finished on every way out of it,
// before the buffers it may be writing from are freed.
class BackgroundWriter {
 public:
  BackgroundWriter() = default;
  ~BackgroundWriter() { Finish(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void Set(SynchronizerBasic::AsyncWriterThread* thread) { thread_ = thread; }
  SynchronizerBasic::AsyncWriterThread* get() const { return thread_; }
  // The result of its writes; Succeeded when there is none.
  Result Finish() {
    SynchronizerBasic::AsyncWriterThread* thread = std::exchange(thread_, nullptr);
    return thread != nullptr ? thread->Finish() : FileSystem::Succeeded;
  }

 private:
  SynchronizerBasic::AsyncWriterThread* thread_ = nullptr;
};

// Releases the caller's tree lock for the lifetime of the object.
class TreeUnlocked {
 public:
  explicit TreeUnlocked(std::timed_mutex* tree_mutex) : tree_mutex_(tree_mutex) {
    if (tree_mutex_ != nullptr) tree_mutex_->unlock();
  }
  ~TreeUnlocked() {
    if (tree_mutex_ != nullptr) tree_mutex_->lock();
  }
  TreeUnlocked(const TreeUnlocked&) = delete;
  TreeUnlocked& operator=(const TreeUnlocked&) = delete;

 private:
  std::timed_mutex* const tree_mutex_;
};

}  // namespace

// ---------------------------------------------------------------- writer thread

SynchronizerBasic::AsyncWriterThread::AsyncWriterThread(AbstractWriter* writer) : writer_(writer) {
  setAutoDelete(true);
  utils::OrderedBefore(this);
}

SynchronizerBasic::AsyncWriterThread::~AsyncWriterThread() = default;

void SynchronizerBasic::AsyncWriterThread::run() {
  utils::OrderedAfter(this);
  utils::ExceptionCatchWrapper([this] { Run(); }, "SynchronizerBasic::WriterThread")();
}

void SynchronizerBasic::AsyncWriterThread::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (pending_size_ == 0) {
      lock.unlock();
      WatchBriefly([this] {
        return pending_size_.load(std::memory_order_relaxed) != 0 ||
               stop_.load(std::memory_order_relaxed);
      });
      lock.lock();
      changed_.wait(lock, [this] { return pending_size_ != 0 || stop_; });
    }
    if (pending_size_ == 0) continue;
    // The mutex stays held while writing: that is what the reader waits on
    // before it hands over the next block.
    write_result_ = writer_->Write(pending_data_, pending_size_);
    pending_data_ = nullptr;
    pending_size_ = 0;
    changed_.notify_one();
  }
}

std::unique_lock<std::mutex> SynchronizerBasic::AsyncWriterThread::LockWhenWritten() {
  WatchBriefly([this] { return pending_size_.load(std::memory_order_relaxed) == 0; });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_size_ == 0; });
  return lock;
}

Result SynchronizerBasic::AsyncWriterThread::HandOver(const uint8_t* data, size_t size) {
  std::unique_lock<std::mutex> lock = LockWhenWritten();
  const Result result = write_result_;
  if (result == FileSystem::Succeeded) {
    pending_data_ = data;
    pending_size_ = size;
  }
  lock.unlock();
  changed_.notify_one();
  return result;
}

Result SynchronizerBasic::AsyncWriterThread::Finish() {
  std::unique_lock<std::mutex> lock = LockWhenWritten();
  const Result result = write_result_;
  stop_ = true;
  // Under the mutex: once it is released the thread may end and the pool
  // delete the object.
  changed_.notify_one();
  return result;
}

// ---------------------------------------------------------------- writer adapter

Result FileSystemWriterAdapter::Write(const uint8_t* data, size_t size) {
  last_result = destination->WriteFileImpl(data, size);
  return last_result;
}

void FileSystemWriterAdapter::Interrupt() {
  if (last_result == FileSystem::Succeeded) destination->InterruptImpl();
}

// ---------------------------------------------------------------- transfer

void SynchronizerBasic::FailNthBufferAllocationForTesting(int nth) {
  fail_nth_allocation.store(nth);
}

SideResult SynchronizerBasic::TransferFileBytes(FileSystem* source, AbstractWriter* writer,
                                                uint64_t offset, uint64_t file_size,
                                                const ProgressCallback& progress) {
  Buffer current = AllocateBuffer();
  if (!current) {
    KLOG(Fatal) << "Failed to allocate transfer buffer, possibly low on memory.";
    // Nothing was written: the destination's open file is abandoned.
    writer->Interrupt();
    return {FileSystem::Fatal, SideResult::kSource};
  }
  Buffer other;
  BackgroundWriter background;
  const uint64_t remaining = offset < file_size ? file_size - offset : 0;
  if (remaining >= kBackgroundWriterThreshold) {
    const auto no_memory = [] {
      KLOG(Special) << "Not enough memory for the writer thread, writing on this thread.";
    };
    auto* thread = new (std::nothrow) AsyncWriterThread(writer);
    if (thread == nullptr) {
      no_memory();
    } else if (!QThreadPool::globalInstance()->tryStart(thread)) {
      KLOG(Special) << "Failed to start writer thread, thread pool is busy.";
      delete thread;
    } else {
      background.Set(thread);
      other = AllocateBuffer();
      if (!other) {
        no_memory();
        background.Finish();
      }
    }
  }

  const auto source_failed = [&](Result result) {
    background.Finish();
    writer->Interrupt();
    return SideResult{result, SideResult::kSource};
  };
  const auto destination_failed = [&](Result result) {
    background.Finish();
    source->InterruptImpl();
    return SideResult{result, SideResult::kDestination};
  };

  uint64_t reported = offset;
  size_t read_size = kFirstReadSize;
  while (offset < file_size) {
    size_t count = 0;
    Result result = source->ReadFileImpl(current.get(), read_size, &count);
    read_size = std::min(read_size * 2, kBufferSize);
    if (result == FileSystem::Succeeded && count == 0) {
      KLOG(Fail) << "Read zero bytes. Possible conflict.";
      result = FileSystem::Conflict;
    }
    if (result != FileSystem::Succeeded) return source_failed(result);

    if (background.get() == nullptr) {
      result = writer->Write(current.get(), count);
      if (result != FileSystem::Succeeded) return destination_failed(result);
      offset += count;
      if (progress) {
        progress(Permille(offset, file_size), offset - reported, offset);
        reported = offset;
      }
      continue;
    }
    result = background.get()->HandOver(current.get(), count);
    std::swap(current, other);
    if (result != FileSystem::Succeeded) return destination_failed(result);
    // What was handed over before this block is written by now.
    if (offset > reported && progress) {
      progress(Permille(offset, file_size), offset - reported, offset);
      reported = offset;
    }
    offset += count;
  }

  if (const Result written = background.Finish(); written != FileSystem::Succeeded) {
    source->InterruptImpl();
    return {written, SideResult::kDestination};
  }
  return {};
}

SideResult SynchronizerBasic::SyncFile(std::timed_mutex* tree_mutex, const std::string& source_path,
                                       FileSystem* source, FileSystem::FileProperties* properties,
                                       const std::string& destination_path, FileSystem* destination,
                                       bool create_new,
                                       const FileSystem::OverwriteControl& overwrite,
                                       const ProgressCallback& progress) {
  const TreeUnlocked unlocked(tree_mutex);
  const uint64_t size = properties->size;
  const uint64_t time = properties->time;

  uint64_t offset = 0;
  Result result = create_new ? destination->CreateFileImpl(overwrite, destination_path, properties,
                                                           size, time, &offset, nullptr)
                             : destination->OverwriteFileImpl(overwrite, destination_path,
                                                              properties, size, time, &offset);
  if (result != FileSystem::Succeeded) return {result, SideResult::kDestination};

  result = source->OpenFileForReadImpl(source_path, offset, size, size, properties);
  if (result != FileSystem::Succeeded) {
    destination->InterruptImpl();
    return {result, SideResult::kSource};
  }
  if (progress) progress(Permille(offset, size), 0, offset);

  FileSystemWriterAdapter adapter(destination);
  const SideResult transferred = TransferFileBytes(source, &adapter, offset, size, progress);
  if (transferred.result != FileSystem::Succeeded) {
    // The source's read is still open when its side failed: abandoned too,
    // or the file system could open nothing else.
    if (transferred.side == SideResult::kSource) source->InterruptImpl();
    return transferred;
  }

  result = source->FinishFileImpl(properties);
  if (result != FileSystem::Succeeded) {
    destination->InterruptImpl();
    return {result, SideResult::kSource};
  }
  result = destination->FinishFileImpl(properties);
  if (result != FileSystem::Succeeded) return {result, SideResult::kDestination};
  return {};
}

// ---------------------------------------------------------------- service items and content

// The tree counts service items by the same rules; they are kept there, the
// lowest layer that needs them.
bool SynchronizerBasic::CheckServiceFile(std::string_view name) {
  return service_items::IsServiceFileName(name);
}

bool SynchronizerBasic::CheckServiceFile(const FileNode* file) {
  return file != nullptr && CheckServiceFile(file->GetName());
}

bool SynchronizerBasic::CheckServiceFile(const ChildIter<FileNode>& file) {
  return CheckServiceFile(file.node);
}

bool SynchronizerBasic::CheckServiceFile(const ChildIter<const FileNode>& file) {
  return CheckServiceFile(file.node);
}

bool SynchronizerBasic::CheckServiceFile(const ChildRange<FileNode>::Iterator& file) {
  return CheckServiceFile(*file);
}

bool SynchronizerBasic::CheckServiceFolder(std::string_view name) {
  return service_items::IsServiceFolderName(name);
}

bool SynchronizerBasic::CheckServiceFolder(const FolderNode* folder) {
  return folder != nullptr && CheckServiceFolder(folder->GetName());
}

bool SynchronizerBasic::CheckServiceFolder(const ChildIter<FolderNode>& folder) {
  return CheckServiceFolder(folder.node);
}

bool SynchronizerBasic::CheckServiceFolder(const ChildIter<const FolderNode>& folder) {
  return CheckServiceFolder(folder.node);
}

bool SynchronizerBasic::CheckServiceFolder(const ChildRange<FolderNode>::Iterator& folder) {
  return CheckServiceFolder(*folder);
}

bool SynchronizerBasic::IsFilesIdentical(const FileNode* a, const FileNode* b) {
  if (a->GetSize() == 0 && b->GetSize() == 0) return true;
  if (a->GetSize() != b->GetSize()) return false;
  // Two files whose content is unknown are not known to be the same.
  if (a->GetHash().IsEmpty() || b->GetHash().IsEmpty()) return false;
  return a->GetHash() == b->GetHash();
}
