#ifndef KORVO_CORE_TRANSFER_SYNCHRONIZER_BASIC_H_
#define KORVO_CORE_TRANSFER_SYNCHRONIZER_BASIC_H_

#include <QRunnable>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/export.h"
#include "core/tree/file_system.h"
#include "core/tree/file_tree.h"

// Moves the bytes of one file from one FileSystem to another, and holds the
// rules for service items (never synchronized) and for files of the same
// content. Everything is static; the class carries no data.
class KORVO_EXPORT SynchronizerBasic {
 public:
  // Which end of a transfer failed, and how.
  struct SideResult {
    static constexpr int32_t kNone = 0;
    static constexpr int32_t kSource = 1;       // the reading side
    static constexpr int32_t kDestination = 2;  // the writing side

    bool operator==(const SideResult& other) const = default;

    FileSystem::Result result = FileSystem::Succeeded;
    int32_t side = kNone;
  };

  // Where the transferred bytes go.
  class KORVO_EXPORT AbstractWriter {
   public:
    virtual ~AbstractWriter() = default;
    // Writes at the current position of the destination.
    virtual FileSystem::Result Write(const uint8_t* data, size_t size) = 0;
    // The source failed: abandons the destination's transfer.
    virtual void Interrupt() = 0;
  };

  // Called on the calling thread as the transfer goes: how far it is in
  // thousandths of the file, the bytes since the last call, and the bytes
  // of the file that are done (counted from the file's start, so a resumed
  // transfer starts above 0). An empty function means no reports.
  using ProgressCallback = std::function<void(int permille, uint64_t delta, uint64_t done)>;

  // The writer of a large transfer on a pool thread, while the calling
  // thread reads the next block into the other buffer. One block is handed
  // over at a time; the buffer handed over belongs to the writer until the
  // next HandOver or Finish returns. The thread pool deletes the object when
  // run() ends, which it does only after Finish.
  class KORVO_EXPORT AsyncWriterThread : public QRunnable {
   public:
    // |writer| is not owned and must outlive the run.
    explicit AsyncWriterThread(AbstractWriter* writer);
    ~AsyncWriterThread() override;
    AsyncWriterThread(const AsyncWriterThread&) = delete;
    AsyncWriterThread& operator=(const AsyncWriterThread&) = delete;

    void run() override;

    // Calling thread: waits until the previous block is written; then, when
    // every write so far succeeded, hands [data, data + size) over (size is
    // not 0). Returns the result of the writes so far: Succeeded, or the
    // failure that made the writer drop what came after.
    FileSystem::Result HandOver(const uint8_t* data, size_t size);
    // Calling thread: waits until the block handed over is written, tells
    // the thread to end and returns the result of the writes. The object may
    // be gone as soon as this returns: touch it no more.
    FileSystem::Result Finish();

   private:
    void Run();
    // Locks |mutex_| once no block is pending.
    std::unique_lock<std::mutex> LockWhenWritten();

    // Changed under |mutex_| only; atomic so that a waiting side can watch
    // them for a moment before it sleeps.
    std::atomic<bool> stop_{false};
    std::condition_variable changed_;
    std::mutex mutex_;
    // Guarded by |mutex_|: the block handed over (0 bytes: none) and the
    // result of the last write.
    const uint8_t* pending_data_ = nullptr;
    std::atomic<size_t> pending_size_{0};
    FileSystem::Result write_result_ = FileSystem::Succeeded;
    AbstractWriter* const writer_;
  };

  // Copies [offset, file_size) from |source|, already open for reading at
  // |offset|, to |writer|, whose destination is open for writing at
  // |offset|. Reads go to 256 KiB buffers aligned to 8 KiB, 64 KiB first and
  // twice as much each time after, up to 256 KiB. From 192 KiB to go on, a
  // pool thread writes one block while this thread reads the next; the
  // progress of the last block is then not reported. On a failure the other
  // end is abandoned (the source's InterruptImpl, or the writer's
  // Interrupt); neither end is finished on success.
  static SideResult TransferFileBytes(FileSystem* source, AbstractWriter* writer, uint64_t offset,
                                      uint64_t file_size, const ProgressCallback& progress);

  // The whole copy of one file: opens |destination_path| on |destination|
  // (created new, or overwritten under |overwrite|) and |source_path| on
  // |source| from where the destination says writing starts (past 0 when it
  // resumes an interrupted upload), transfers the bytes, and finishes the
  // source, then the destination, each with |properties| (not null: the
  // source file's size and time; the finishes may update it). The caller
  // holds |tree_mutex| (may be null) on entry and holds it again on return;
  // it is released for the whole copy.
  static SideResult SyncFile(std::timed_mutex* tree_mutex, const std::string& source_path,
                             FileSystem* source, FileSystem::FileProperties* properties,
                             const std::string& destination_path, FileSystem* destination,
                             bool create_new, const FileSystem::OverwriteControl& overwrite,
                             const ProgressCallback& progress);

  // Service files and folders are never synchronized: working files of
  // editors and browsers, the shell's own files, and this application's.
  // A null node or an end ChildIter is not a service item.
  static bool CheckServiceFile(std::string_view name);
  static bool CheckServiceFile(const FileNode* file);
  static bool CheckServiceFile(const ChildIter<FileNode>& file);
  static bool CheckServiceFile(const ChildIter<const FileNode>& file);
  static bool CheckServiceFile(const ChildRange<FileNode>::Iterator& file);
  static bool CheckServiceFolder(std::string_view name);
  static bool CheckServiceFolder(const FolderNode* folder);
  static bool CheckServiceFolder(const ChildIter<FolderNode>& folder);
  static bool CheckServiceFolder(const ChildIter<const FolderNode>& folder);
  static bool CheckServiceFolder(const ChildRange<FolderNode>::Iterator& folder);

  // Same content: two empty files always, otherwise the same size and the
  // same content hash, known on both (an unhashed file is identical to
  // nothing but an empty one). Neither may be null.
  static bool IsFilesIdentical(const FileNode* a, const FileNode* b);

  // The |nth| transfer buffer allocated from now on (1: the next) fails as
  // when memory runs out; 0 cancels.
  static void FailNthBufferAllocationForTesting(int nth);

 protected:
  virtual ~SynchronizerBasic() = default;
};

// Writes to a FileSystem's file open for writing.
class KORVO_EXPORT FileSystemWriterAdapter : public SynchronizerBasic::AbstractWriter {
 public:
  // |destination| is not owned.
  explicit FileSystemWriterAdapter(FileSystem* destination) : destination(destination) {}

  // The destination's WriteFileImpl; the result is kept in |last_result|.
  FileSystem::Result Write(const uint8_t* data, size_t size) override;
  // The destination's InterruptImpl, unless a write failed (the failing
  // write has ended the destination's transfer already).
  void Interrupt() override;

  FileSystem::Result last_result = FileSystem::Succeeded;
  FileSystem* const destination;
};

#endif  // KORVO_CORE_TRANSFER_SYNCHRONIZER_BASIC_H_
