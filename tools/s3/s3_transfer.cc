/*
 * Gives the s3 verbs their shared helpers: a cause line for the calling thread, splitting remote
 * and local paths, looking up one remote item, a throttled progress bar on standard error, and
 * moving one object to standard output or into a local file. The cause state is thread_local, so
 * each worker of a folder run says its own file's cause: StartCause resets it and sets the prefix,
 * and Cause prints at most once until the next StartCause. ShowFileBars only affects bars built
 * after it is called, since each ProgressBar reads the flag once in its constructor. The upload
 * wrappers build an UploadBars for the library call, then pass the outcome through Said, which
 * says its cause.
 */
#include "tools/s3/s3_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "core/local/local_disk_file_system.h"
#include "core/platform/platform.h"
#include "core/transfer/synchronizer_basic.h"
#include "services/s3/remote_file_system_s3.h"

namespace korvo {
namespace {

// A folder run says the cause of each file from the thread that copies it.
thread_local bool g_cause_said = false;
// The "PATH: " of the item this thread works on; Cause puts it before the text.
thread_local std::string g_cause_prefix;
// Only keeps lines from different threads from interleaving on standard error; the flag and prefix
// need no lock because each thread has its own.
std::mutex g_cause_mutex;
// Atomic because ProgressBar constructors on worker threads read it while the main thread sets it.
std::atomic<bool> g_bars_shown{true};
// Adds up across every GetToStdout call of the run and is never reset.
uint64_t g_stdout_bytes = 0;

}  // namespace

// ------------------------------------------------------------------ the cause

void Cause(const std::string& text) {
  // The first cause of an item wins and later ones are dropped, which is why Tally::Failed
  // describes a failure only when CauseSaid is still false.
  if (g_cause_said) return;
  g_cause_said = true;
  std::lock_guard<std::mutex> lock(g_cause_mutex);
  std::fprintf(stderr, "korvo: %s%s\n", g_cause_prefix.c_str(), text.c_str());
}

bool CauseSaid() { return g_cause_said; }

void StartCause(const std::string& prefix) {
  g_cause_said = false;
  g_cause_prefix = prefix;
}

// -------------------------------------------------------------- remote paths

std::string Trimmed(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Strips every leading and trailing slash: "/a/b/" gives "a/b".
  return path;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b/c" gives "a/b"; "c" gives "", the root.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b/c" gives "c"; a path without a slash is its own name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SplitLocal(const std::string& path, std::string* folder, std::string* name) {
  // "x" gives "." and "x"; "/x" gives "/" and "x"; "d/x" gives "d" and "x".
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

FileSystem::Result ItemKind(s3::RemoteFileSystemS3* fs, const std::string& path, bool* folder,
                            bool* file) {
  RemoteFileSystem::FolderListing listing;
  // A top-level path such as "a" lists the root, since its parent is "".
  const FileSystem::Result listed = fs->GetFolderListing(ParentOf(path), &listing);
  if (listed != FileSystem::Succeeded) return listed;
  const std::string name = NameOf(path);
  *file = std::any_of(listing.files.begin(), listing.files.end(),
                      [&name](const auto& entry) { return entry.first == name; });
  *folder =
      std::find(listing.folders.begin(), listing.folders.end(), name) != listing.folders.end();
  // Both flags stay false when the parent's listing shows neither; both can be true when a file
  // and a folder share the name.
  return listed;
}

FileSystem::Result FindFile(s3::RemoteFileSystemS3* fs, const std::string& path,
                            FileSystem::FileProperties* props) {
  auto found = fs->ReadFilePropsImpl(path);
  if (found.HasValue()) {
    *props = found.GetValue();
    return FileSystem::Succeeded;
  }
  // Errors other than ItemMissed return with no cause said; a missing object becomes Conflict with
  // its cause.
  if (found.GetError() != FileSystem::ItemMissed) return found.GetError();
  Cause("the object '" + path + "' does not exist");
  return FileSystem::Conflict;
}

// --------------------------------------------------------------- progress bar

std::string HumanBytes(uint64_t n) {
  char text[32];
  // 1023 gives "1023 B", 1536 gives "1.5 KiB", and 3 << 20 gives "3.0 MiB".
  if (n >= (uint64_t{1} << 30)) {
    std::snprintf(text, sizeof(text), "%.1f GiB", n / double(uint64_t{1} << 30));
  } else if (n >= (1u << 20)) {
    std::snprintf(text, sizeof(text), "%.1f MiB", n / double(1u << 20));
  } else if (n >= 1024) {
    std::snprintf(text, sizeof(text), "%.1f KiB", n / 1024.0);
  } else {
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(n));
  }
  return text;
}

void ShowFileBars(bool shown) { g_bars_shown = shown; }

ProgressBar::ProgressBar(std::string label)
    : shown_(g_bars_shown.load() && isatty(STDERR_FILENO) == 1), label_(std::move(label)) {}

ProgressBar::~ProgressBar() {
  // Ends the bar's line so the next output starts on a line of its own.
  if (drawn_) std::fprintf(stderr, "\n");
}

void ProgressBar::Report(uint64_t done, uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    start_ = now;
    // The rate counts only bytes since the first report, so a resumed transfer starting at byte X
    // does not count X as sent now.
    first_done_ = done;
  }
  // Redraws at most every 200 ms, but a report with done at or past total always draws, so the
  // last state shows. The timing data is kept even when the bar is hidden.
  if (!shown_ || (now - last_ < std::chrono::milliseconds(200) && done < total)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? (done - first_done_) / seconds : 0;
  // A zero total shows 100 %; done 30 of total 40 gives 75.
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string left = "--";
  // At 5 MiB/s with 20 MiB left this shows "4 s"; before any rate is measured it shows "--".
  if (rate > 0) left = std::to_string(static_cast<uint64_t>((total - done) / rate)) + " s";
  std::fprintf(stderr, "\r%s%3d%%  %s / %s  %s/s  %s left   ", label_.c_str(), percent,
               HumanBytes(done).c_str(), HumanBytes(total).c_str(),
               HumanBytes(static_cast<uint64_t>(rate)).c_str(), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void SayResumed(uint64_t at, uint64_t total) {
  std::fprintf(stderr, "korvo: resuming at byte %llu of %llu (%s of %s)\n",
               static_cast<unsigned long long>(at), static_cast<unsigned long long>(total),
               HumanBytes(at).c_str(), HumanBytes(total).c_str());
}

// ------------------------------------------------------------------ downloads

uint64_t StdoutBytes() { return g_stdout_bytes; }

FileSystem::Result GetToStdout(s3::RemoteFileSystemS3* fs, const std::string& source,
                               FileSystem::FileProperties props) {
  const FileSystem::Result opened =
      fs->OpenFileForReadImpl(source, 0, props.size, props.size, &props);
  if (opened != FileSystem::Succeeded) return opened;
  std::vector<uint8_t> buffer(1 << 20);
  ProgressBar bar;
  // Interrupts the open read before failing, so the object's download is not left open.
  const auto unwritable = [fs](int error) {
    fs->InterruptImpl();
    Cause("cannot write to standard output: " + Platform::Default()->ErrorText(error));
    return FileSystem::Failed;
  };
  for (;;) {
    size_t got = 0;
    const FileSystem::Result read = fs->ReadFileImpl(buffer.data(), buffer.size(), &got);
    if (read != FileSystem::Succeeded) return read;
    // A read of zero bytes marks the end of the object.
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, got, stdout) != got) return unwritable(errno);
    g_stdout_bytes += got;
    bar.Report(g_stdout_bytes, props.size);
  }
  if (std::fflush(stdout) != 0) return unwritable(errno);
  // Called only after every byte is written and flushed.
  return fs->FinishFileImpl(&props);
}

FileSystem::Result Download(s3::RemoteFileSystemS3* fs, const std::string& source,
                            FileSystem::FileProperties props, const std::string& target,
                            const std::string& label) {
  std::string folder, local_name;
  SplitLocal(target, &folder, &local_name);
  // The disk file system is rooted at the target's folder, and the file goes by its bare name
  // within it.
  LocalDiskFileSystem disk(folder);
  disk.Start();
  struct stat info = {};
  // Whether the target already exists; SyncFile receives the negation of this.
  const bool exists = ::lstat(target.c_str(), &info) == 0;
  ProgressBar bar(label);
  const uint64_t total = props.size;
  const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
      nullptr, source, fs, &props, local_name, &disk, !exists, FileSystem::OverwriteControl(),
      [&bar, total](int, uint64_t, uint64_t done) { bar.Report(done, total); });
  if (copied.result == FileSystem::Succeeded) {
    // Forces the final draw, since Report skips redraws within 200 ms until done reaches total.
    bar.Report(total, total);
  } else if (copied.side == SynchronizerBasic::SideResult::kDestination &&
             disk.LastDiskError().error != 0) {
    Cause(DescribeDiskFailure(disk.LastDiskError(), folder));
  }
  return copied.result;
}

// -------------------------------------------------------------------- uploads

namespace {

// One file's upload on standard error: the hashing's bar, then the
// sending's, and a line where an interrupted upload goes on.
class UploadBars {
 public:
  explicit UploadBars(std::string label) : label_(std::move(label)) {}

  // The callbacks capture this, so the UploadBars must outlive the library call, as it does in
  // each wrapper here.
  s3::UploadProgress Progress() {
    s3::UploadProgress progress;
    progress.hashed = [this](uint64_t done, uint64_t total) {
      if (!hashing_) hashing_.emplace("hashing ");
      hashing_->Report(done, total);
    };
    progress.sent = [this](uint64_t done, uint64_t total) {
      // Drops the hashing bar at the first byte sent; its destructor ends its line before the
      // sending bar starts.
      hashing_.reset();
      if (!sending_) sending_.emplace(label_);
      sending_->Report(done, total);
    };
    progress.resumed = &SayResumed;
    return progress;
  }

 private:
  const std::string label_;
  std::optional<ProgressBar> hashing_;
  std::optional<ProgressBar> sending_;
};

// The result of |outcome|, its cause said; the object's properties to
// |*uploaded| when given.
FileSystem::Result Said(const s3::UploadOutcome& outcome,
                        FileSystem::FileProperties* uploaded = nullptr) {
  // A cause is said only when the outcome has one, and the properties are copied only on success.
  if (!outcome.cause.empty()) Cause(outcome.cause);
  if (outcome.result == FileSystem::Succeeded && uploaded != nullptr) {
    *uploaded = outcome.properties;
  }
  return outcome.result;
}

}  // namespace

FileSystem::Result HashForUpload(const std::string& path, const std::string& shown,
                                 const std::atomic<bool>* stop, UploadSource* source) {
  // The label stays empty because only the hashing callback fires when nothing is sent.
  UploadBars bars((std::string()));
  return Said(s3::HashForUpload(path, shown, stop, bars.Progress(), source));
}

FileSystem::Result CheckReadable(const std::string& path, const std::string& shown) {
  return Said(s3::CheckReadable(path, shown));
}

FileSystem::Result HashAndUpload(s3::RemoteFileSystemS3* fs, const std::string& local,
                                 const std::string& shown, const std::string& object,
                                 const std::atomic<bool>* stop, int transfers,
                                 const std::string& label, FileSystem::FileProperties* uploaded) {
  UploadBars bars(label);
  return Said(s3::HashAndUpload(fs, local, shown, object, stop, transfers, bars.Progress()),
              uploaded);
}

FileSystem::Result Upload(s3::RemoteFileSystemS3* fs, const std::string& local,
                          const std::string& object, UploadSource source, int transfers,
                          const std::string& label, FileSystem::FileProperties* uploaded) {
  UploadBars bars(label);
  return Said(s3::Upload(fs, local, object, std::move(source), transfers, bars.Progress()),
              uploaded);
}

}  // namespace korvo
