// SynchronizerBasic::SyncFile between two LocalDiskFileSystems, measured
// back to back in one run:
//
//  1. A copy of a file held in the page cache to a new file (the
//     destination's finish syncs it) against dd bs=256K conv=fsync making
//     the same copy. Goal: 0.9 or better.
//  2. The same copy with the background writer and without it (the global
//     thread pool made to refuse it, as when it is busy), to show what
//     reading while the previous block is written brings.
//
// Ratios are the reference's time over ours (above 1: we are faster): the
// median over the repetitions, and the best run of each against the other's
// best, since on a shared machine noise only ever slows a run down.
//
//   transfer_bench [--dir DIR] [--gib N] [--reps N]     (defaults: 1 GiB, 5 repetitions)
//
// The files go to a fresh folder under DIR (default: the folder of this
// program, so a real disk rather than a tmpfs) and are removed at the end.

#include <unistd.h>

#include <QDir>
#include <QRunnable>
#include <QStandardPaths>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/local/local_disk_file_system.h"
#include "core/platform/local_disk.h"
#include "core/transfer/synchronizer_basic.h"

namespace {

constexpr size_t kBlock = 256 * 1024;

using bench::Median;
using bench::Quoted;
using bench::SecondsOf;

[[noreturn]] void Die(const std::string& what) { bench::Die("transfer_bench", what); }

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die("failed: " + command);
}

std::string ProgramFolder() {
  NativePath self;
  if (LocalDisk::Default()->ExecutablePath(&self) != 0) return ".";
  return self.substr(0, self.rfind('/'));
}

void WriteRandomFile(const std::string& path, size_t size) {
  std::unique_ptr<LocalDisk::File> file;
  if (LocalDisk::Default()->CreateNew(path, 0644, &file) != 0) Die("cannot create " + path);
  std::vector<uint8_t> block(kBlock);
  std::mt19937_64 random(42);
  for (size_t done = 0; done < size; done += kBlock) {
    for (size_t at = 0; at + 8 <= kBlock; at += 8) {
      const uint64_t word = random();
      std::memcpy(block.data() + at, &word, 8);
    }
    if (file->Write(block.data(), std::min(kBlock, size - done)) != 0) Die("cannot write " + path);
  }
  if (file->Close() != 0) Die("cannot close " + path);
}

// Keeps the global thread pool full for its lifetime, so that it refuses
// the transfer's writer.
class PoolFiller {
 public:
  PoolFiller() : saved_max_(QThreadPool::globalInstance()->maxThreadCount()) {
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->start(QRunnable::create([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      running_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return release_; });
    }));
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return running_; });
  }
  ~PoolFiller() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    QThreadPool::globalInstance()->waitForDone();
    QThreadPool::globalInstance()->setMaxThreadCount(saved_max_);
  }

 private:
  const int saved_max_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool release_ = false;
};

// Seconds that SyncFile takes to copy "source" in |from| to "target" in
// |to| (removed first); the pool refuses the writer thread unless
// |writer_thread|.
double SyncOnce(LocalDiskFileSystem* from, LocalDiskFileSystem* to, bool writer_thread) {
  LocalDisk::Default()->RemoveFile(to->NativePathOf("target"));
  auto props = from->ReadFilePropsImpl("source");
  if (!props) Die("cannot stat the source");
  FileSystem::FileProperties properties = props.GetValue();
  std::unique_ptr<PoolFiller> filler;
  if (!writer_thread) filler = std::make_unique<PoolFiller>();
  uint64_t done = 0;
  SynchronizerBasic::SideResult result;
  const double seconds = SecondsOf([&] {
    result = SynchronizerBasic::SyncFile(
        nullptr, "source", from, &properties, "target", to, true, {},
        [&done](int, uint64_t, uint64_t bytes_done) { done = bytes_done; });
  });
  if (result.result != FileSystem::Succeeded) {
    Die(std::string("SyncFile failed: ") + FileSystem::ResultToString(result.result) + ", side " +
        std::to_string(result.side));
  }
  if (done == 0 && properties.size > 0) Die("no progress reported");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = ProgramFolder();
  double gib = 1;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) parent = argv[i + 1];
    if (std::strcmp(argv[i], "--gib") == 0) gib = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
  }
  if (reps < 1) Die("--reps must be at least 1");
  // The log (the refused writer's line) goes to a scratch home.
  char home[] = "/tmp/korvo-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) Die("cannot make a scratch home");
  ::setenv("HOME", home, 1);
  ::unsetenv("XDG_DATA_HOME");
  QStandardPaths::setTestModeEnabled(true);

  std::string dir = parent + "/transfer_bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Die("cannot make a folder under " + parent);
  const size_t size = static_cast<size_t>(gib * 1024 * 1024 * 1024) / kBlock * kBlock;
  const double mb = static_cast<double>(size) / 1e6;
  const std::string from_dir = dir + "/from";
  const std::string to_dir = dir + "/to";
  if (LocalDisk::Default()->MakeDirectory(from_dir, 0755) != 0 ||
      LocalDisk::Default()->MakeDirectory(to_dir, 0755) != 0) {
    Die("cannot make folders under " + dir);
  }
  const std::string source = from_dir + "/source";
  WriteRandomFile(source, size);
  Shell("dd if=" + Quoted(source) + " of=/dev/null bs=256K status=none");
  std::printf("%s: %.0f MB from the page cache to a new file, synced; %d runs each\n\n",
              dir.c_str(), mb, reps);

  LocalDiskFileSystem from(from_dir);
  LocalDiskFileSystem to(to_dir);
  from.Start();
  to.Start();
  const std::string dd_target = to_dir + "/dd";
  const std::string dd =
      "dd if=" + Quoted(source) + " of=" + Quoted(dd_target) + " bs=256K conv=fsync status=none";
  std::vector<double> with_writer, without_writer, by_dd;
  for (int r = 0; r < reps; ++r) {
    // The disk's sync times vary from one write to the next: the three take
    // turns going first.
    const std::function<void()> runs[] = {
        [&] { with_writer.push_back(SyncOnce(&from, &to, true)); },
        [&] { without_writer.push_back(SyncOnce(&from, &to, false)); },
        [&] {
          LocalDisk::Default()->RemoveFile(dd_target);
          by_dd.push_back(SecondsOf([&] { Shell(dd); }));
        },
    };
    for (int i = 0; i < 3; ++i) {
      Shell("sync");
      runs[(r + i) % 3]();
    }
  }
  std::vector<double> ratio_with, ratio_without, writer_gain;
  for (int r = 0; r < reps; ++r) {
    ratio_with.push_back(by_dd[r] / with_writer[r]);
    ratio_without.push_back(by_dd[r] / without_writer[r]);
    writer_gain.push_back(without_writer[r] / with_writer[r]);
  }
  const auto best = [](const std::vector<double>& seconds) {
    return *std::min_element(seconds.begin(), seconds.end());
  };
  std::printf("%-24s %23s   %23s\n", "", "median of the runs", "best run of each");
  std::printf("%-24s %8s %7s %6s   %8s %7s %6s   (goal >= 0.9)\n", "SyncFile, 256 KiB blocks",
              "MB/s", "dd MB/s", "ratio", "MB/s", "dd MB/s", "ratio");
  const auto row = [&](const char* name, const std::vector<double>& ours,
                       const std::vector<double>& ratios) {
    std::printf("%-24s %8.0f %7.0f %6.3f   %8.0f %7.0f %6.3f\n", name, mb / Median(ours),
                mb / Median(by_dd), Median(ratios), mb / best(ours), mb / best(by_dd),
                best(by_dd) / best(ours));
  };
  row("with the writer thread", with_writer, ratio_with);
  row("on the calling thread", without_writer, ratio_without);
  std::printf("\nwriter thread: %.3f times the speed without it (median), %.3f (best runs)\n",
              Median(writer_gain), best(without_writer) / best(with_writer));

  Shell("rm -rf " + Quoted(dir));
  QDir(QString::fromUtf8(home)).removeRecursively();
  return 0;
}
