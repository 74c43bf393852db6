/*
 * Exercises SynchronizerBasic's single-file copy, SyncFile, and its byte pump, TransferFileBytes,
 * over real temporary folders on the local disk. It also covers FileSystemWriterAdapter, the
 * service-file and service-folder checks, and IsFilesIdentical. Each side of a copy goes through a
 * RecordingFileSystem wrapped around a LocalDiskFileSystem. The wrapper records read sizes, write
 * sizes and writing threads, counts calls per operation, and can fail the Nth call or return no
 * bytes. Tables of cases pin down the read-size schedule, which thread writes, the progress
 * reports, the failing side, which sides get interrupted, and that the tree mutex is free during
 * file operations and held again on return.
 */
#include "core/transfer/synchronizer_basic.h"

#include <gtest/gtest.h>

#include <QRunnable>
#include <QThreadPool>
#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/infra/sanitizer_order.h"
#include "core/local/local_disk_file_system.h"
#include "core/tree/file_tree.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

// Lets gtest print a SideResult when an EXPECT_EQ on whole results fails. It sits outside the
// anonymous namespace, beside SynchronizerBasic, so argument-dependent lookup finds it.
void PrintTo(const SynchronizerBasic::SideResult& result, std::ostream* out) {
  *out << "(" << result.result << ", side " << result.side << ")";
}

namespace {

using Result = FileSystem::Result;
using SideResult = SynchronizerBasic::SideResult;
using testing_env::LogWatch;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
// File name by which testing_env::Messages picks the synchronizer's own lines out of the captured
// log. Each line starts with a letter for its level, as the expected strings show.
constexpr char kSource[] = "synchronizer_basic.cc";

using testing_env::RandomBytes;

// ---------------------------------------------------------------- progress

struct Report {
  // The three arguments of one progress callback. permille is done * 1000 / size, truncated. delta
  // is the bytes added since the previous report, and done is the running total, which for a
  // resumed transfer starts at the resume offset.
  int permille;
  uint64_t delta;
  uint64_t done;
  bool operator==(const Report& other) const = default;
};

void PrintTo(const Report& report, std::ostream* out) {
  *out << "{" << report.permille << ", " << report.delta << ", " << report.done << "}";
}

// Records the reports of one transfer.
struct ProgressLog {
  // The callback captures this, so the log must outlive the transfer that reports to it.
  SynchronizerBasic::ProgressCallback Callback() {
    return [this](int permille, uint64_t delta, uint64_t done) {
      reports.push_back({permille, delta, done});
    };
  }
  std::vector<Report> reports;
};

// ---------------------------------------------------------------- fakes

// Fails the test on every operation that a transfer has no business calling.
class UnusedFileSystem : public FileSystem {
 public:
  void Start() override {}
  void Stop() override {}
  Result WriteFileImpl(const uint8_t*, size_t) override { return Unexpected("WriteFileImpl"); }
  Result FinishFileImpl(FileProperties*) override { return Unexpected("FinishFileImpl"); }
  Result InterruptImpl() override { return Unexpected("InterruptImpl"); }
  Result CreateFolderImpl(const std::string&, FolderProperties*) override {
    return Unexpected("CreateFolderImpl");
  }
  Result DeleteFileImpl(const OverwriteControl&, const std::string&) override {
    return Unexpected("DeleteFileImpl");
  }
  Result DeleteFolderImpl(const std::string&) override { return Unexpected("DeleteFolderImpl"); }
  Result CreateFileImpl(const OverwriteControl&, const std::string&, FileProperties*, uint64_t,
                        uint64_t, uint64_t*, void*) override {
    return Unexpected("CreateFileImpl");
  }
  Result OpenFileForReadImpl(const std::string&, uint64_t, uint64_t, uint64_t,
                             FileProperties*) override {
    return Unexpected("OpenFileForReadImpl");
  }
  Result OverwriteFileImpl(const OverwriteControl&, const std::string&, FileProperties*, uint64_t,
                           uint64_t, uint64_t*) override {
    return Unexpected("OverwriteFileImpl");
  }
  Result ReadFileImpl(uint8_t*, size_t, size_t*) override { return Unexpected("ReadFileImpl"); }
  Result ReadInodeImpl(const std::string&, uint64_t*) override {
    return Unexpected("ReadInodeImpl");
  }
  utils::ValueOrError<FileProperties, Result> ReadFilePropsImpl(std::string_view) override {
    return utils::ValueOrError<FileProperties, Result>::Error(Unexpected("ReadFilePropsImpl"));
  }
  Result MoveFileImpl(const FileNode&, const OverwriteControl&, const std::string&,
                      const OverwriteControl&, const std::string&) override {
    return Unexpected("MoveFileImpl");
  }
  Result MoveFolderImpl(const std::string&, const std::string&) override {
    return Unexpected("MoveFolderImpl");
  }

 protected:
  // Records a non-fatal test failure and still returns Failed, so the code under test takes its
  // error path instead of going on.
  static Result Unexpected(const char* operation) {
    ADD_FAILURE() << "unexpected call of " << operation;
    return Failed;
  }
};

// Indexes the per-operation fault and call arrays; kOpCount sizes them.
enum Op { kCreate, kOverwrite, kOpenRead, kRead, kWrite, kFinish, kInterrupt, kOpCount };

// A file system in front of another that records what the transfer asks of
// it and fails the Nth call of an operation on demand. An injected failure
// abandons the inner file system's open file, as a failing file system
// does itself. Writes may come from the background writer: everything they
// touch is theirs alone while a transfer runs.
class RecordingFileSystem : public UnusedFileSystem {
 public:
  explicit RecordingFileSystem(FileSystem* inner) : inner_(inner) {}

  // nth counts from 1 and 0 never matches, since calls are counted before the comparison. Only one
  // fault is kept per operation, so a later call replaces the earlier one.
  void FailNth(Op op, int nth, Result result) { faults_[op] = {nth, result}; }
  // The |nth| read gives no bytes, as at the end of a file cut short.
  void ZeroBytesAtNthRead(int nth) { zero_read_ = nth; }
  // Runs before every operation but writes, on the thread that calls it.
  void SetHook(std::function<void()> hook) { hook_ = std::move(hook); }

  int Calls(Op op) const { return calls_[op]; }
  const std::vector<size_t>& requested() const { return requested_; }
  const std::vector<size_t>& written() const { return written_; }
  const std::vector<std::thread::id>& write_threads() const { return write_threads_; }

  Result CreateFileImpl(const OverwriteControl& control, const std::string& path,
                        FileProperties* properties, uint64_t size, uint64_t time,
                        uint64_t* start_offset, void* reserved) override {
    if (Result fault = Enter(kCreate, false); fault != Succeeded) return fault;
    return inner_->CreateFileImpl(control, path, properties, size, time, start_offset, reserved);
  }
  Result OverwriteFileImpl(const OverwriteControl& control, const std::string& path,
                           FileProperties* properties, uint64_t size, uint64_t time,
                           uint64_t* start_offset) override {
    if (Result fault = Enter(kOverwrite, false); fault != Succeeded) return fault;
    return inner_->OverwriteFileImpl(control, path, properties, size, time, start_offset);
  }
  Result OpenFileForReadImpl(const std::string& path, uint64_t offset, uint64_t end,
                             uint64_t file_size, FileProperties* properties) override {
    if (Result fault = Enter(kOpenRead, false); fault != Succeeded) return fault;
    return inner_->OpenFileForReadImpl(path, offset, end, file_size, properties);
  }
  Result ReadFileImpl(uint8_t* buffer, size_t requested, size_t* count) override {
    // Recorded before any fault is injected, so a failed read still shows in requested().
    requested_.push_back(requested);
    if (Result fault = Enter(kRead, true); fault != Succeeded) return fault;
    // The hook has run and the call is counted, but the inner file system is not read; the
    // synchronizer is expected to treat this as a read of zero bytes.
    if (calls_[kRead] == zero_read_) return Succeeded;
    return inner_->ReadFileImpl(buffer, requested, count);
  }
  Result WriteFileImpl(const uint8_t* data, size_t size) override {
    // Size and thread are recorded even for a write that is then failed. Writes use Count instead
    // of Enter, so the hook never runs on a writer thread.
    written_.push_back(size);
    write_threads_.push_back(std::this_thread::get_id());
    if (Result fault = Count(kWrite, true); fault != Succeeded) return fault;
    return inner_->WriteFileImpl(data, size);
  }
  Result FinishFileImpl(FileProperties* properties) override {
    if (Result fault = Enter(kFinish, true); fault != Succeeded) return fault;
    return inner_->FinishFileImpl(properties);
  }
  Result InterruptImpl() override {
    // The fault from Enter is dropped: every interrupt reaches the inner file system, and only its
    // count matters.
    Enter(kInterrupt, false);
    return inner_->InterruptImpl();
  }

 private:
  struct Fault {
    int nth = 0;
    Result result = Succeeded;
  };

  // The hook runs before counting, so it also sees an operation that is about to be failed.
  Result Enter(Op op, bool file_open) {
    if (hook_) hook_();
    return Count(op, file_open);
  }
  // For a fault injected while a file is open, the inner file system is interrupted directly, not
  // through InterruptImpl. Such interrupts are therefore not counted in Calls(kInterrupt), which
  // counts only the synchronizer's own. Faults at open time pass false, as nothing is open yet.
  Result Count(Op op, bool file_open) {
    const Fault& fault = faults_[op];
    if (++calls_[op] != fault.nth) return Succeeded;
    if (file_open) inner_->InterruptImpl();
    return fault.result;
  }

  // Not owned; the fixture keeps the inner file system alive longer than this wrapper.
  FileSystem* const inner_;
  std::array<Fault, kOpCount> faults_{};
  int zero_read_ = 0;
  std::function<void()> hook_;
  std::array<int, kOpCount> calls_{};
  std::vector<size_t> requested_;
  std::vector<size_t> written_;
  std::vector<std::thread::id> write_threads_;
};

// A destination in memory that resumes at a chosen offset.
class MemoryDestination : public UnusedFileSystem {
 public:
  explicit MemoryDestination(uint64_t start_at) : start_at_(start_at) {}

  // Reports start_at_ as the offset already held, so only the bytes from there on arrive in bytes,
  // to be compared with the source's tail.
  Result CreateFileImpl(const OverwriteControl&, const std::string&, FileProperties*, uint64_t,
                        uint64_t, uint64_t* start_offset, void*) override {
    *start_offset = start_at_;
    return Succeeded;
  }
  Result WriteFileImpl(const uint8_t* data, size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return Succeeded;
  }
  Result FinishFileImpl(FileProperties*) override {
    ++finishes;
    return Succeeded;
  }

  std::string bytes;
  int finishes = 0;

 private:
  const uint64_t start_at_;
};

// A writer that keeps what it gets.
class MemoryWriter : public SynchronizerBasic::AbstractWriter {
 public:
  Result Write(const uint8_t* data, size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return FileSystem::Succeeded;
  }
  // Counts interrupts so a test can check that the destination was not left open.
  void Interrupt() override { ++interrupts; }

  std::string bytes;
  int interrupts = 0;
};


// Fills the global thread pool for its lifetime, so that it refuses every
// runnable offered with tryStart.
class PoolFiller {
 public:
  // Limits the global pool to one thread and starts a Blocker on it. The constructor then waits
  // until the Blocker is running, so the single thread is surely taken before any test code offers
  // work.
  PoolFiller() : saved_max_(QThreadPool::globalInstance()->maxThreadCount()) {
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->start(new Blocker);
    std::unique_lock<std::mutex> lock(state_.mutex);
    state_.changed.wait(lock, [] { return state_.running; });
  }
  // Releases the Blocker and waits for the pool to drain before restoring its old maximum. The
  // flags are then cleared because state_ is static and the next PoolFiller starts from it.
  ~PoolFiller() {
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      state_.release = true;
    }
    state_.changed.notify_all();
    QThreadPool::globalInstance()->waitForDone();
    QThreadPool::globalInstance()->setMaxThreadCount(saved_max_);
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.running = false;
    state_.release = false;
  }

 private:
  // The pool passes the runnable to its thread under Qt's locks, which the
  // thread sanitizer cannot see: under it the hand-over is annotated.
  class Blocker : public QRunnable {
   public:
    Blocker() { utils::OrderedBefore(this); }
    // Blocks the pool thread until release is set; the pool deletes the runnable afterwards, as
    // QRunnable's autoDelete is on by default.
    void run() override {
      utils::OrderedAfter(this);
      std::unique_lock<std::mutex> lock(state_.mutex);
      state_.running = true;
      state_.changed.notify_all();
      state_.changed.wait(lock, [] { return state_.release; });
    }
  };
  // Static because the Blocker has no pointer back to its PoolFiller. It follows that only one
  // PoolFiller may exist at a time.
  static inline struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool running;
    bool release;
  } state_{};

  const int saved_max_;
};

// Whether another thread finds |mutex| taken.
bool HeldElsewhere(std::timed_mutex& mutex) {
  // std::timed_mutex::try_lock is undefined on a thread that already owns the mutex, so the probe
  // runs on a separate thread started by std::async, and get() waits for it. A successful try is
  // undone at once.
  return std::async(std::launch::async, [&mutex] {
           const bool got = mutex.try_lock();
           if (got) mutex.unlock();
           return !got;
         }).get();
}

// ---------------------------------------------------------------- copies between two folders

class SynchronizerBasicTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // Fresh folders and file systems, for the next case of a table.
  void Reset() {
    from_dir_ = testing_env::MakeTempDir("transfer_from");
    to_dir_ = testing_env::MakeTempDir("transfer_to");
    from_disk_ = std::make_unique<LocalDiskFileSystem>(from_dir_);
    to_disk_ = std::make_unique<LocalDiskFileSystem>(to_dir_);
    from_disk_->Start();
    to_disk_->Start();
    from_ = std::make_unique<RecordingFileSystem>(from_disk_.get());
    to_ = std::make_unique<RecordingFileSystem>(to_disk_.get());
  }

  // Writes the source file and gives its properties.
  FileSystem::FileProperties MakeSource(const std::string& bytes) {
    testing_env::WriteFile(from_dir_ + "/source", bytes);
    auto props = from_disk_->ReadFilePropsImpl("source");
    EXPECT_TRUE(props.HasValue());
    return props ? props.GetValue() : FileSystem::FileProperties();
  }

  // create_new defaults to true. The failure test passes false against an existing target, so the
  // overwrite path runs, and its case of a destination not opened fails kOverwrite. Without a
  // ProgressLog an empty callback is passed.
  SideResult Copy(FileSystem::FileProperties* props, ProgressLog* progress = nullptr,
                  std::timed_mutex* tree_mutex = nullptr, bool create_new = true) {
    return SynchronizerBasic::SyncFile(
        tree_mutex, "source", from_.get(), props, "target", to_.get(), create_new, {},
        progress != nullptr ? progress->Callback() : SynchronizerBasic::ProgressCallback());
  }

  std::string Target() const { return testing_env::ReadFile(to_dir_ + "/target"); }

  // Whether every write ran on the calling thread, or every one on another.
  void ExpectWritesOn(bool background) const {
    for (const std::thread::id& id : to_->write_threads()) {
      EXPECT_EQ(background, id != std::this_thread::get_id());
    }
  }

  // Declared in this order so that the wrappers, which hold raw pointers to the disks, are
  // destroyed before the disks at the end of a test.
  std::string from_dir_;
  std::string to_dir_;
  std::unique_ptr<LocalDiskFileSystem> from_disk_;
  std::unique_ptr<LocalDiskFileSystem> to_disk_;
  std::unique_ptr<RecordingFileSystem> from_;
  std::unique_ptr<RecordingFileSystem> to_;
};

// Reads start at 64 KiB and double up to 256 KiB. Below 192 KiB every block
// is written on the calling thread and reported once written; from 192 KiB
// a pool thread writes, and a block is reported when the next one is handed
// over, so the last one never is.
TEST_F(SynchronizerBasicTest, CopiesWithReadSizesWritersAndProgress) {
  // The first report, {0, 0, 0}, comes before any read, even for an empty file, which is never
  // read at all. The 192 KiB - 1 case is the largest that stays on the calling thread, and 192 KiB
  // the smallest that does not. permille follows 65536 * 1000 / 196607 = 333.
  const struct Case {
    uint64_t size;
    bool background;
    std::vector<size_t> requested;
    std::vector<Report> reports;
  } kCases[] = {
      {0, false, {}, {{0, 0, 0}}},
      {1, false, {65536}, {{0, 0, 0}, {1000, 1, 1}}},
      {64 * KiB, false, {65536}, {{0, 0, 0}, {1000, 65536, 65536}}},
      {192 * KiB - 1,
       false,
       {65536, 131072},
       {{0, 0, 0}, {333, 65536, 65536}, {1000, 131071, 196607}}},
      {192 * KiB, true, {65536, 131072}, {{0, 0, 0}, {333, 65536, 65536}}},
      {1 * MiB,
       true,
       {65536, 131072, 262144, 262144, 262144, 262144},
       {{0, 0, 0},
        {62, 65536, 65536},
        {187, 131072, 196608},
        {437, 262144, 458752},
        {687, 262144, 720896},
        {937, 262144, 983040}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    Reset();
    // The size doubles as the seed, so each case gets its own content.
    const std::string bytes = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    FileSystem::FileProperties props = MakeSource(bytes);
    ProgressLog progress;
    LogWatch watch;

    EXPECT_EQ(SideResult{}, Copy(&props, &progress));
    EXPECT_EQ(bytes, Target());
    EXPECT_EQ(c.requested, from_->requested());
    EXPECT_EQ(c.reports, progress.reports);
    // One write per read: blocks go to the destination whole, not split or merged.
    EXPECT_EQ(c.requested.size(), to_->written().size());
    ExpectWritesOn(c.background);
    // Both ends are finished exactly once and neither is interrupted, and a copy that succeeds
    // logs nothing from the synchronizer.
    EXPECT_EQ(1, from_->Calls(kFinish));
    EXPECT_EQ(1, to_->Calls(kFinish));
    EXPECT_EQ(0, from_->Calls(kInterrupt) + to_->Calls(kInterrupt));
    EXPECT_TRUE(testing_env::Messages(watch, kSource).empty());
  }
}

// A few MiB, in a background transfer of many full blocks.
TEST_F(SynchronizerBasicTest, CopiesSeveralMebibytes) {
  // 5 MiB + 7 = 5,242,887 bytes, and 64 KiB + 128 KiB + 19 * 256 KiB = 5,177,344, which leaves
  // 65,543 for the last block.
  const uint64_t size = 5 * MiB + 7;
  const std::string bytes = RandomBytes(size, 5);
  FileSystem::FileProperties props = MakeSource(bytes);
  ProgressLog progress;

  ASSERT_EQ(SideResult{}, Copy(&props, &progress));
  EXPECT_EQ(bytes, Target());
  ExpectWritesOn(true);
  const std::vector<size_t>& requested = from_->requested();
  // 64 KiB, 128 KiB, nineteen times 256 KiB, and the 65,543 bytes left.
  ASSERT_EQ(22u, requested.size());
  // The last request also asks for 256 KiB, so read sizes follow the schedule rather than what is
  // left in the file.
  for (size_t i = 2; i < requested.size(); ++i) EXPECT_EQ(262144u, requested[i]) << i;
  uint64_t written = 0;
  for (const size_t block : to_->written()) written += block;
  EXPECT_EQ(size, written);
  EXPECT_EQ(requested.size(), to_->written().size());

  // Every report but the first one follows a block; the sum of the deltas
  // is what the last one says is done, which leaves out the last block.
  ASSERT_EQ(22u, progress.reports.size());
  uint64_t sum = 0;
  for (const Report& report : progress.reports) {
    sum += report.delta;
    EXPECT_EQ(sum, report.done);
    // The integer division here is the same one used for the permille of each report.
    EXPECT_EQ(static_cast<int>(report.done * 1000 / size), report.permille);
  }
  EXPECT_EQ(size - 65543, progress.reports.back().done);
}

// Without a pool thread or its second buffer a large file is copied the way
// a small one is: every block written on the calling thread and reported,
// the last one too.
TEST_F(SynchronizerBasicTest, LargeFileOnTheCallingThreadWhenNoWriterThread) {
  const struct Case {
    const char* name;
    bool fill_pool;
    int fail_allocation;
    std::string message;
  } kCases[] = {
      {"pool busy", true, 0, "S Failed to start writer thread, thread pool is busy."},
      {"no second buffer", false, 2,
       "S Not enough memory for the writer thread, writing on this thread."},
  };
  const std::vector<Report> kReports = {
      {0, 0, 0},
      {62, 65536, 65536},
      {187, 131072, 196608},
      {437, 262144, 458752},
      {687, 262144, 720896},
      {937, 262144, 983040},
      {1000, 65536, 1048576},  // the last block too
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string bytes = RandomBytes(1 * MiB, 7);
    FileSystem::FileProperties props = MakeSource(bytes);
    ProgressLog progress;
    LogWatch watch;
    {
      std::unique_ptr<PoolFiller> filler;
      // The filler is destroyed at the end of this block, after the copy, freeing the pool again.
      if (c.fill_pool) filler = std::make_unique<PoolFiller>();
      SynchronizerBasic::FailNthBufferAllocationForTesting(c.fail_allocation);
      EXPECT_EQ(SideResult{}, Copy(&props, &progress));
      // Reset here so later copies and tests allocate normally.
      SynchronizerBasic::FailNthBufferAllocationForTesting(0);
    }
    EXPECT_EQ(bytes, Target());
    EXPECT_EQ(kReports, progress.reports);
    // Six blocks for 1 MiB: 64 KiB, 128 KiB, three of 256 KiB, and 64 KiB left over from a fourth
    // 256 KiB request.
    EXPECT_EQ(6u, to_->written().size());
    ExpectWritesOn(false);
    EXPECT_EQ(std::vector<std::string>{c.message}, testing_env::Messages(watch, kSource));
    // A writer thread that was started and then not used has ended.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
  }
}

// The destination resumes an interrupted upload: reading starts there, and
// progress counts from there.
TEST_F(SynchronizerBasicTest, ResumesWhereTheDestinationStarts) {
  // Whether a background writer is used depends on the bytes left, not the file size. 200,000 is
  // at least 192 KiB = 196,608, so the first case runs in the background and its last block of
  // 3,392 bytes goes unreported. 1 byte left stays on the calling thread and is reported. permille
  // counts from the resume offset: 100000 * 1000 / 300000 = 333.
  const struct Case {
    uint64_t start_at;
    std::vector<Report> reports;
  } kCases[] = {
      // 200,000 bytes to go: a background transfer.
      {100000, {{333, 0, 100000}, {551, 65536, 165536}, {988, 131072, 296608}}},
      {299999, {{999, 0, 299999}, {1000, 1, 300000}}},
      // Nothing left: no read at all, both ends finished.
      {300000, {{1000, 0, 300000}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.start_at);
    Reset();
    const std::string bytes = RandomBytes(300000, 3);
    FileSystem::FileProperties props = MakeSource(bytes);
    MemoryDestination destination(c.start_at);
    ProgressLog progress;

    EXPECT_EQ(SideResult{},
              SynchronizerBasic::SyncFile(nullptr, "source", from_.get(), &props, "target",
                                          &destination, true, {}, progress.Callback()));
    // Only the tail from the resume offset arrives, and the source is still finished once even
    // when nothing was read.
    EXPECT_EQ(bytes.substr(c.start_at), destination.bytes);
    EXPECT_EQ(c.reports, progress.reports);
    EXPECT_EQ(1, destination.finishes);
    EXPECT_EQ(1, from_->Calls(kFinish));
    EXPECT_EQ(c.start_at == 300000, from_->requested().empty());
  }
}

// Every way out of SyncFile: the result names the failing side, the other
// side is abandoned, the target keeps its old content, no temporary file
// stays behind, and the tree lock is free for the copy and held again.
TEST_F(SynchronizerBasicTest, FailuresNameTheSideAndRelockTheTree) {
  enum Where { kNowhere, kFrom, kTo };
  // Resolved per size below to the block count: 2 for 192 KiB - 1 (65,536 + 131,071) and 6 for 1
  // MiB.
  constexpr int kLast = -1;  // the last block of the file
  // side is 1 for the source, 2 for the destination, and 0 for success. The interrupt columns
  // count only interrupts issued by the synchronizer, because an injected fault interrupts the
  // inner file system directly. The destination is opened first: when it cannot be opened, nothing
  // is interrupted. A failed write or destination finish leaves the destination uninterrupted.
  const struct Case {
    const char* name;
    Where where;
    Op op;
    int nth;
    Result fault;
    bool zero_bytes;
    SideResult expected;
    int from_interrupts;
    int to_interrupts;
    std::vector<std::string> messages;
  } kCases[] = {
      {"succeeds", kNowhere, kRead, 0, FileSystem::Succeeded, false, {}, 0, 0, {}},
      {"destination not opened", kTo, kOverwrite, 1, FileSystem::Forbidden, false,
       {FileSystem::Forbidden, 2}, 0, 0, {}},
      {"source not opened", kFrom, kOpenRead, 1, FileSystem::ItemMissed, false,
       {FileSystem::ItemMissed, 1}, 0, 1, {}},
      // A failed read leaves the source open: it is interrupted too.
      {"first read fails", kFrom, kRead, 1, FileSystem::Failed, false, {FileSystem::Failed, 1},
       1, 1, {}},
      {"second read fails", kFrom, kRead, 2, FileSystem::Stopped, false,
       {FileSystem::Stopped, 1}, 1, 1, {}},
      {"read gives no bytes", kFrom, kRead, 2, FileSystem::Succeeded, true,
       {FileSystem::Conflict, 1}, 1, 1, {"W Read zero bytes. Possible conflict."}},
      {"first write fails", kTo, kWrite, 1, FileSystem::NoSpace, false,
       {FileSystem::NoSpace, 2}, 1, 0, {}},
      {"last write fails", kTo, kWrite, kLast, FileSystem::AccessDenied, false,
       {FileSystem::AccessDenied, 2}, 1, 0, {}},
      {"source not finished", kFrom, kFinish, 1, FileSystem::Conflict, false,
       {FileSystem::Conflict, 1}, 0, 1, {}},
      {"destination not finished", kTo, kFinish, 1, FileSystem::NoSpace, false,
       {FileSystem::NoSpace, 2}, 0, 0, {}},
  };
  const struct Size {
    uint64_t size;
    int blocks;
  } kSizes[] = {{192 * KiB - 1, 2}, {1 * MiB, 6}};

  for (const Size& s : kSizes) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.name << ", size " << s.size);
      Reset();
      const std::string bytes = RandomBytes(s.size, 11);
      FileSystem::FileProperties props = MakeSource(bytes);
      testing_env::WriteFile(to_dir_ + "/target", "old content");
      const int nth = c.nth == kLast ? s.blocks : c.nth;
      // For kNowhere this is to_, but nothing is injected into it.
      RecordingFileSystem* faulty = c.where == kFrom ? from_.get() : to_.get();
      if (c.zero_bytes) {
        faulty->ZeroBytesAtNthRead(nth);
      } else if (c.where != kNowhere) {
        faulty->FailNth(c.op, nth, c.fault);
      }
      std::timed_mutex tree_mutex;
      // Taken by the test as a caller holding the tree lock would be. SyncFile is expected to let
      // it go around file operations and take it back before returning.
      tree_mutex.lock();
      int held_during_copy = 0;
      // Run by the hook before every operation except writes; counts each one that found the mutex
      // still taken.
      const auto check_free = [&] {
        if (tree_mutex.try_lock()) {
          tree_mutex.unlock();
        } else {
          ++held_during_copy;
        }
      };
      from_->SetHook(check_free);
      to_->SetHook(check_free);
      LogWatch watch;

      EXPECT_EQ(c.expected, Copy(&props, nullptr, &tree_mutex, false));
      EXPECT_TRUE(HeldElsewhere(tree_mutex));
      // Unlocked before it goes out of scope, since destroying a locked std::timed_mutex is
      // undefined.
      tree_mutex.unlock();
      EXPECT_EQ(0, held_during_copy);
      EXPECT_EQ(c.from_interrupts, from_->Calls(kInterrupt));
      EXPECT_EQ(c.to_interrupts, to_->Calls(kInterrupt));
      if (c.op == kWrite) {
        // Holds for background writes too: a failed write stops all writing after it.
        EXPECT_EQ(nth, to_->Calls(kWrite));  // none after the failed one
      }
      // On any failure the target keeps its old content, and the listing below shows that only
      // "target" is left in the folder.
      EXPECT_EQ(c.expected.side == 0 ? bytes : "old content", Target());
      // ReadDirectory returning 0 means the listing succeeded.
      EXPECT_EQ(std::vector<std::string>{"target"}, [&] {
        std::vector<LocalDisk::DirEntry> entries;
        EXPECT_EQ(0, LocalDisk::Default()->ReadDirectory(to_dir_, &entries));
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry.name);
        return names;
      }());
      // Only the case of a read with no bytes logs anything, a warning.
      EXPECT_EQ(c.messages, testing_env::Messages(watch, kSource));
    }
  }
}

// ---------------------------------------------------------------- the transfer alone

TEST(TransferFileBytesTest, NothingLeftSucceedsWithoutReading) {
  UnusedFileSystem source;  // any read fails the test
  MemoryWriter writer;
  ProgressLog progress;
  // With equal positions nothing is moved: no read, no write, no interrupt, and not even the
  // initial progress report. SyncFile, by contrast, still reports once when a resume leaves
  // nothing.
  EXPECT_EQ(SideResult{},
            SynchronizerBasic::TransferFileBytes(&source, &writer, 5, 5, progress.Callback()));
  EXPECT_TRUE(writer.bytes.empty());
  EXPECT_EQ(0, writer.interrupts);
  EXPECT_TRUE(progress.reports.empty());
}

TEST(TransferFileBytesTest, NoBufferIsFatalBeforeAnyRead) {
  const uint64_t kSizes[] = {1, 1 * MiB};
  for (const uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    UnusedFileSystem source;
    MemoryWriter writer;
    LogWatch watch;
    // The first allocation fails, so a small file and a large one alike fail before any read. The
    // result is Fatal on the source side, logged as an error and counted as a fatal.
    SynchronizerBasic::FailNthBufferAllocationForTesting(1);
    EXPECT_EQ((SideResult{FileSystem::Fatal, 1}),
              SynchronizerBasic::TransferFileBytes(&source, &writer, 0, size, {}));
    SynchronizerBasic::FailNthBufferAllocationForTesting(0);
    EXPECT_TRUE(writer.bytes.empty());
    EXPECT_EQ(1, writer.interrupts);  // The destination is not left open.
    EXPECT_EQ(
        std::vector<std::string>{"E Failed to allocate transfer buffer, possibly low on memory."},
        testing_env::Messages(watch, kSource));
    EXPECT_EQ(1u, watch.fatals());
  }
}

// The adapter mirrors each write's result in last_result. It passes an interrupt on only when no
// write has failed, which also covers no writes at all. A destination whose write failed is taken
// to have abandoned its own file, as RecordingFileSystem imitates.
TEST(FileSystemWriterAdapterTest, InterruptsOnlyADestinationWhoseWritesSucceeded) {
  class Destination : public UnusedFileSystem {
   public:
    Result WriteFileImpl(const uint8_t*, size_t) override { return result; }
    Result InterruptImpl() override {
      ++interrupts;
      return Succeeded;
    }
    Result result = Succeeded;
    int interrupts = 0;
  };
  const struct Case {
    std::vector<Result> writes;
    int interrupts;
  } kCases[] = {
      {{}, 1},
      {{FileSystem::Succeeded, FileSystem::Succeeded}, 1},
      {{FileSystem::NoSpace}, 0},
      {{FileSystem::Succeeded, FileSystem::Stopped}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.writes.size());
    Destination destination;
    FileSystemWriterAdapter adapter(&destination);
    const uint8_t byte = 1;
    for (const Result result : c.writes) {
      destination.result = result;
      EXPECT_EQ(result, adapter.Write(&byte, 1));
      EXPECT_EQ(result, adapter.last_result);
    }
    adapter.Interrupt();
    EXPECT_EQ(c.interrupts, destination.interrupts);
  }
}

// ---------------------------------------------------------------- service items and content

// Each name as text, as a node, as a lookup's iterator (both kinds) and as
// the folder's iteration gives it.
TEST(ServiceItemsTest, Files) {
  // Matching goes by prefix, suffix or whole name depending on the pattern. Case is ignored for
  // some patterns, as a.TMP and Thumbs.DB count, but not for the dot names, whose upper-case forms
  // do not count. Names that only contain a pattern, such as "my thumbs.db" or "desktop.ini.txt",
  // are not service files.
  const struct Case {
    const char* name;
    bool service;
  } kCases[] = {
      {"~$report.docx", true}, {"Thumbs.DB", true},         {"a.TMP", true},
      {".cloudsettings", true}, {".cloud", true},           {".korvo", true},
      {".korvo.db", true},      {"x.tmp", true},            {".tmp", true},
      {"setup.Crdownload", true}, {"draft.~", true},        {"default.INI", true},
      {"desktop.ini", true},    {"$Recycle.Bin", true},     {".~lock.a.odt#", true},
      {".Cloudx", false},       {"thumbs.db.bak", false},   {".clou", false},
      {".korv", false},         {".KORVO", false},          {"a.tmpx", false},
      {"tmp", false},           {"a~", false},              {"~report", false},
      {"x.~y", false},          {"desktop.ini.txt", false}, {"my thumbs.db", false},
      {"crdownload", false},    {"report.docx", false},
  };
  UniqueNodePtr<FolderNode> root = FolderNode::MakeRoot();
  for (const Case& c : kCases) {
    ChildIter<FileNode> where;
    // Every name must be creatable in one folder, so that each form of lookup below has a real
    // node to find.
    ASSERT_TRUE(root->CreateFile(c.name, &where, 1, SomeHash(), 0, 0, false, false)) << c.name;
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFile(std::string_view(c.name)));
    const ChildIter<FileNode> found = root->FindFile(c.name, false);
    const ChildIter<const FileNode> found_const = std::as_const(*root).FindFile(c.name, false);
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFile(found.node));
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFile(found));
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFile(found_const));
  }
  // Iterators from the folder's own iteration must agree with the plain name check.
  for (auto it = root->IterFiles().begin(); it != root->IterFiles().end(); ++it) {
    EXPECT_EQ(SynchronizerBasic::CheckServiceFile((*it)->GetName()),
              SynchronizerBasic::CheckServiceFile(it))
        << (*it)->GetName();
  }
  // An empty name, a null node and an iterator from a failed lookup are never service files.
  EXPECT_FALSE(SynchronizerBasic::CheckServiceFile(std::string_view()));
  EXPECT_FALSE(SynchronizerBasic::CheckServiceFile(static_cast<const FileNode*>(nullptr)));
  EXPECT_FALSE(SynchronizerBasic::CheckServiceFile(root->FindFile("missing", false)));
}

TEST(ServiceItemsTest, Folders) {
  // Folder names follow rules of their own. The recycle bin and system volume folders match in any
  // case, the dot-named folders match as a case-sensitive prefix, and none of the service file
  // names count for a folder.
  const struct Case {
    const char* name;
    bool service;
  } kCases[] = {
      {"$Recycle.Bin", true},
      {"$RECYCLE.BIN", true},
      {"System Volume Information", true},
      {"system volume information", true},
      {".korvo", true},
      {".korvo-cache", true},
      {".cloud", false},
      {".cloudsettings", false},
      {".Korvo", false},
      {".korv", false},
      {"System Volume", false},
      {"$RECYCLE.BIN2", false},
      {"Thumbs.db", false},
      {"a.tmp", false},
      {"~$x", false},
      {"Documents", false},
  };
  UniqueNodePtr<FolderNode> root = FolderNode::MakeRoot();
  for (const Case& c : kCases) {
    ChildIter<FolderNode> where;
    ASSERT_TRUE(root->CreateFolder(c.name, &where, 0, 0, false, false)) << c.name;
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFolder(std::string_view(c.name)));
    const ChildIter<FolderNode> found = root->FindFolder(c.name, false);
    const ChildIter<const FolderNode> found_const =
        std::as_const(*root).FindFolder(c.name, false);
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFolder(found.node));
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFolder(found));
    EXPECT_EQ(c.service, SynchronizerBasic::CheckServiceFolder(found_const));
  }
  for (auto it = root->IterFolders().begin(); it != root->IterFolders().end(); ++it) {
    EXPECT_EQ(SynchronizerBasic::CheckServiceFolder((*it)->GetName()),
              SynchronizerBasic::CheckServiceFolder(it))
        << (*it)->GetName();
  }
  EXPECT_FALSE(SynchronizerBasic::CheckServiceFolder(std::string_view()));
  EXPECT_FALSE(SynchronizerBasic::CheckServiceFolder(static_cast<const FolderNode*>(nullptr)));
  EXPECT_FALSE(SynchronizerBasic::CheckServiceFolder(root->FindFolder("missing", false)));
}

TEST(IsFilesIdenticalTest, SizeThenHash) {
  const SomeHash kA(std::string("a"));
  const SomeHash kB(std::string("b"));
  const SomeHash kMd5 = SomeHash(SomeHash::Google);
  const struct Case {
    const char* name;
    uint64_t size_a;
    SomeHash hash_a;
    uint64_t size_b;
    SomeHash hash_b;
    bool identical;
  } kCases[] = {
      {"two empty files, different hashes", 0, kA, 0, kB, true},
      {"two empty files, one hashed", 0, kA, 0, SomeHash(), true},
      {"same hash, different sizes", 5, kA, 6, kA, false},
      {"one empty, same hash", 0, kA, 1, kA, false},
      {"same size and hash", 5, kA, 5, kA, true},
      {"same size, different hashes", 5, kA, 5, kB, false},
      {"same size, hashes of different services", 5, kA, 5, kMd5, false},
      {"same size, one hashed", 5, kA, 5, SomeHash(), false},
      // Nothing is known of the content of files not hashed yet: they are
      // not the same, or a changed file would pass for its old self.
      {"same size, neither hashed", 5, SomeHash(), 5, SomeHash(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const FileNode a(c.size_a, c.hash_a, 0, 0, false, false);
    const FileNode b(c.size_b, c.hash_b, 0, 0, false, false);
    EXPECT_EQ(c.identical, SynchronizerBasic::IsFilesIdentical(&a, &b));
    // Checked in both orders, since the result must not depend on which file is given first.
    EXPECT_EQ(c.identical, SynchronizerBasic::IsFilesIdentical(&b, &a));
  }
}

}  // namespace
