/*
 * Carries one file between the local disk and an S3 bucket for the korvo s3 verbs, along with the
 * helpers those transfers share. Failures are reported through a per-thread cause line: after
 * StartCause, Cause prints at most one line, or stores the text in a string set by CaptureCauses.
 * Downloads and single-PUT uploads go through SynchronizerBasic::SyncFile, with a
 * LocalDiskFileSystem rooted at the local file's folder. Larger uploads go through UploadInParts.
 * For such a file, HashAndUpload runs HashOpenFile on its own thread, which feeds a PartDigestFeed
 * while the upload takes digests from it, and an EndHashing guard abandons the feed and joins that
 * thread on every exit path.
 */
#include "tools/s3_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/hash/hash_calculator.h"
#include "core/infra/logger.h"
#include "core/local/local_disk_file_system.h"
#include "core/local/local_file_system_utils.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"
#include "core/transfer/synchronizer_basic.h"
#include "services/s3/part_digests.h"
#include "services/s3/remote_file_system_s3.h"
#include "tools/s3_causes.h"

namespace korvo {
namespace {

// A folder run says the cause of each file from the thread that copies it.
thread_local bool g_cause_said = false;
// Put before each cause said on this thread; StartCause sets it, e.g. to "PATH: " in a folder run.
thread_local std::string g_cause_prefix;
// When non-null, Cause writes here instead of standard error, overwriting any earlier text, and
// leaves g_cause_said untouched.
thread_local std::string* g_cause_capture = nullptr;
// Lets only one thread at a time print a cause, so lines from concurrent files do not interleave.
std::mutex g_cause_mutex;
// Read once by each ProgressBar when it is made, so a change affects only bars made afterwards.
std::atomic<bool> g_bars_shown{true};
// Running total of the bytes GetToStdout wrote to standard output in this process, read back by
// StdoutBytes.
uint64_t g_stdout_bytes = 0;

// Why a local file cannot be read, for the user and as a result.
struct LocalProblem {
  // Text for the cause line, put after "cannot be read: ".
  const char* text;
  // The FileSystem result the caller returns for this problem.
  FileSystem::Result result;
};
// Sorts the platform error code with LocalDisk::Classify. kAccessDenied and kReadOnly both read as
// permission denied, and any class not listed becomes a plain read error with Failed.
LocalProblem LocalReadProblem(int code) {
  switch (LocalDisk::Classify(code)) {
    case LocalDisk::Error::kInUse:
      return {"locked by another program writing it", FileSystem::Blocked};
    case LocalDisk::Error::kAccessDenied:
    case LocalDisk::Error::kReadOnly: return {"permission denied", FileSystem::AccessDenied};
    case LocalDisk::Error::kIsDirectory: return {"is a folder", FileSystem::Conflict};
    case LocalDisk::Error::kNotFound: return {"no such file", FileSystem::ItemMissed};
    case LocalDisk::Error::kBlockedByScanner:
      return {"refused by a virus scanner", FileSystem::VirusInfected};
    default: return {"read error", FileSystem::Failed};
  }
}

}  // namespace

// ------------------------------------------------------------------ the cause

void Cause(const std::string& text) {
  // Capture comes first: the text replaces what the string held, so only the last cause survives,
  // and the said flag is not set.
  if (g_cause_capture != nullptr) {
    *g_cause_capture = text;
    return;
  }
  // Only the first cause after StartCause is printed; later ones on this thread are dropped.
  if (g_cause_said) return;
  g_cause_said = true;
  // The flag is thread-local and needs no lock; the lock guards only the shared stream.
  std::lock_guard<std::mutex> lock(g_cause_mutex);
  std::fprintf(stderr, "korvo: %s%s\n", g_cause_prefix.c_str(), text.c_str());
}

bool CauseSaid() { return g_cause_said; }

// Pass null to end capturing; the string must outlive the capture.
void CaptureCauses(std::string* into) { g_cause_capture = into; }

// Resets only this thread's flag and prefix; other threads keep theirs.
void StartCause(const std::string& prefix) {
  g_cause_said = false;
  g_cause_prefix = prefix;
}

// -------------------------------------------------------------- remote paths

std::string Trimmed(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Strips every leading and trailing slash, e.g. "/a/b//" → "a/b"; a path of only slashes becomes
  // empty.
  return path;
}

// Everything before the last slash: "a/b/c" → "a/b", and "c" → "" (the root). It expects a trimmed
// path, since "a/" gives "a".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Everything after the last slash: "a/b/c" → "c"; a path with no slash is returned whole.
std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Unlike ParentOf, a missing folder becomes "." and a top-level file keeps "/": "x" → (".", "x"),
// "/x" → ("/", "x"), "d/x" → ("d", "x").
void SplitLocal(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lists the parent folder one level deep and looks for the name among both its files and its
// folders, so both flags come out true when a file and a folder share the name. When the listing
// fails, the flags are left untouched.
FileSystem::Result ItemKind(s3::RemoteFileSystemS3* fs, const std::string& path, bool* folder,
                            bool* file) {
  RemoteFileSystem::FolderListing listing;
  const FileSystem::Result listed = fs->GetFolderListing(ParentOf(path), &listing);
  if (listed != FileSystem::Succeeded) return listed;
  const std::string name = NameOf(path);
  *file = std::any_of(listing.files.begin(), listing.files.end(),
                      [&name](const auto& entry) { return entry.first == name; });
  *folder =
      std::find(listing.folders.begin(), listing.folders.end(), name) != listing.folders.end();
  return listed;
}

// A missing item becomes Conflict and its cause is said; any other error passes through unchanged,
// with no cause.
FileSystem::Result FindFile(s3::RemoteFileSystemS3* fs, const std::string& path,
                            FileSystem::FileProperties* props) {
  auto found = fs->ReadFilePropsImpl(path);
  if (found.HasValue()) {
    *props = found.GetValue();
    return FileSystem::Succeeded;
  }
  if (found.GetError() != FileSystem::ItemMissed) return found.GetError();
  Cause("the object '" + path + "' does not exist");
  return FileSystem::Conflict;
}

// --------------------------------------------------------------- progress bar

std::string HumanBytes(uint64_t n) {
  // Picks the largest binary unit the value reaches and prints one decimal: 1536 → "1.5 KiB",
  // 15728640 → "15.0 MiB", 1023 → "1023 B".
  char text[32];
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

// Bars already made keep their own choice.
void ShowFileBars(bool shown) { g_bars_shown = shown; }

// Decides once whether to draw: only when bars are enabled and standard error is a terminal. A
// hidden bar still records its start in Report.
ProgressBar::ProgressBar(std::string label)
    : shown_(g_bars_shown.load() && isatty(STDERR_FILENO) == 1), label_(std::move(label)) {}

// Ends the bar's line, if anything was drawn, so later output starts on a fresh line.
ProgressBar::~ProgressBar() {
  if (drawn_) std::fprintf(stderr, "\n");
}

void ProgressBar::Report(uint64_t done, uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  // The first report fixes the start time and the bytes already done, so the rate counts only
  // bytes moved in this run: starting at 100 MiB and reaching 150 MiB after 10 s gives 5 MiB/s.
  if (!started_) {
    started_ = true;
    start_ = now;
    first_done_ = done;
  }
  // Redraws at most once every 200 ms, but always when done reaches total. last_ starts at the
  // clock's epoch, so the first visible report draws at once.
  if (!shown_ || (now - last_ < std::chrono::milliseconds(200) && done < total)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? (done - first_done_) / seconds : 0;
  // A zero total counts as complete; otherwise done 3 of total 4 gives 75.
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string left = "--";
  // Remaining bytes divided by the average rate, truncated to whole seconds; shows "--" until a
  // rate has been measured.
  if (rate > 0) left = std::to_string(static_cast<uint64_t>((total - done) / rate)) + " s";
  // The leading \r makes each draw overwrite the last one, and the trailing spaces clear what is
  // left of a longer earlier line.
  std::fprintf(stderr, "\r%s%3d%%  %s / %s  %s/s  %s left   ", label_.c_str(), percent,
               HumanBytes(done).c_str(), HumanBytes(total).c_str(),
               HumanBytes(static_cast<uint64_t>(rate)).c_str(), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

// ------------------------------------------------------------------ downloads

uint64_t StdoutBytes() { return g_stdout_bytes; }

// Opens the whole object (offset 0, length props.size) and copies it in 1 MiB reads until a read
// returns zero bytes. FinishFileImpl runs only after every byte was written and flushed.
FileSystem::Result GetToStdout(s3::RemoteFileSystemS3* fs, const std::string& source,
                               FileSystem::FileProperties props) {
  const FileSystem::Result opened =
      fs->OpenFileForReadImpl(source, 0, props.size, props.size, &props);
  if (opened != FileSystem::Succeeded) return opened;
  std::vector<uint8_t> buffer(1 << 20);
  ProgressBar bar;
  // On a write failure the remote read is interrupted and the stream error becomes the cause;
  // errno is taken at the failing call, before anything else runs.
  const auto unwritable = [fs](int error) {
    fs->InterruptImpl();
    Cause("cannot write to standard output: " + Platform::Default()->ErrorText(error));
    return FileSystem::Failed;
  };
  for (;;) {
    size_t got = 0;
    const FileSystem::Result read = fs->ReadFileImpl(buffer.data(), buffer.size(), &got);
    // A read failure returns here without a cause of its own.
    if (read != FileSystem::Succeeded) return read;
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, got, stdout) != got) return unwritable(errno);
    // The process-wide total is also what StdoutBytes returns.
    g_stdout_bytes += got;
    bar.Report(g_stdout_bytes, props.size);
  }
  // Buffered bytes may fail only at the flush, so a flush error is treated as a write error.
  if (std::fflush(stdout) != 0) return unwritable(errno);
  return fs->FinishFileImpl(&props);
}

// Copies through SyncFile from the S3 side to a LocalDiskFileSystem rooted at the target's folder.
// The create flag passed is true only when lstat finds nothing at the target; a symbolic link
// counts as present and is not followed.
FileSystem::Result Download(s3::RemoteFileSystemS3* fs, const std::string& source,
                            FileSystem::FileProperties props, const std::string& target,
                            const std::string& label) {
  std::string folder, local_name;
  SplitLocal(target, &folder, &local_name);
  LocalDiskFileSystem disk(folder);
  disk.Start();
  struct stat info = {};
  const bool exists = ::lstat(target.c_str(), &info) == 0;
  ProgressBar bar(label);
  const uint64_t total = props.size;
  const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
      nullptr, source, fs, &props, local_name, &disk, !exists, FileSystem::OverwriteControl(),
      [&bar, total](int, uint64_t, uint64_t done) { bar.Report(done, total); });
  if (copied.result == FileSystem::Succeeded) {
    // Brings the bar to 100% whatever the last throttled report showed.
    bar.Report(total, total);
  } else if (copied.side == SynchronizerBasic::SideResult::kDestination &&
             disk.LastDiskError().error != 0) {
    // Only a local-side failure with a recorded disk error gets a cause here; other failures are
    // left to the caller.
    Cause(DescribeDiskFailure(disk.LastDiskError(), folder));
  }
  return copied.result;
}

// -------------------------------------------------------------------- uploads

namespace {

// Opens |path| (|shown| in messages) to be hashed and uploaded: shared, so
// other readers are welcome and a writer holding its lock is not. |*size|
// is its size now (a file that grows meanwhile is still read to its end).
FileSystem::Result OpenToHash(const std::string& path, const std::string& shown,
                              std::unique_ptr<LocalDisk::File>* file, uint64_t* size) {
  // Opens in shared read mode. On failure, the class of the error picks both the cause text and
  // the result, and the platform's own text goes to the log.
  const int error = LocalDisk::Default()->Open(path, LocalDisk::OpenMode::kReadShared, file);
  if (error != 0) {
    const LocalProblem problem = LocalReadProblem(error);
    Cause(shown + ": cannot be read: " + problem.text);
    KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(error);
    return problem.result;
  }
  LocalDisk::FileInfo info;
  *size = (*file)->Info(&info) == 0 ? info.size : 0;
  return FileSystem::Succeeded;
}

// Hashes the open |file| (|expected| bytes when it was opened) in one read
// into |source|. |digests| (may be null) is handed each part's digest as
// soon as it is known and, at the end, the whole file's hash or the
// failure; it is Conflict when the file is no longer |expected| bytes long,
// and a hashing whose upload gave up the digests ends as Stopped. The cause
// of a failure goes to |*cause|: this may run on a thread of its own, and
// the caller says it.
FileSystem::Result HashOpenFile(LocalDisk::File* file, const std::string& path,
                                const std::string& shown, uint64_t expected,
                                const std::atomic<bool>* stop, bool show_bar,
                                s3::PartDigestFeed* digests, UploadSource* source,
                                std::string* cause) {
  // Every failing return goes through fail, so the feed is told the result of each failure.
  const auto fail = [digests](FileSystem::Result result) {
    if (digests != nullptr) digests->Fail(result);
    return result;
  };
  ProgressBar bar(show_bar ? "hashing " : "");
  auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
  calculator->Begin();
  // Part boundaries are set from the size at opening, not from the size actually read.
  s3::PartDigests parts(s3::RemoteFileSystemS3::PartSizeFor(expected));
  size_t handed = 0;  // Part digests given to |digests|.
  std::vector<uint8_t> buffer(1 << 20);
  // The size counts bytes as they are read, so a file that grew is hashed to its new end.
  source->size = 0;
  for (;;) {
    // Checked before each 1 MiB read, so a stop or an abandoned feed ends hashing within one
    // buffer.
    if (stop->load() || (digests != nullptr && digests->Abandoned())) {
      KLOG(Info) << "Hashing of \"" << path << "\" stopped.";
      return fail(FileSystem::Stopped);
    }
    size_t got = 0;
    if (const int failed = file->Read(buffer.data(), buffer.size(), &got); failed != 0) {
      *cause = shown + ": cannot be read: " + LocalReadProblem(failed).text;
      KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(failed);
      return fail(FileSystem::Failed);
    }
    // The parts' digests on a thread of their own, beside the whole file's:
    // two MD5s of the same bytes take the time of one.
    std::future<void> parts_fed;
    // std::async throws system_error when no thread can be made; the part digests are then fed on
    // this thread.
    try {
      parts_fed = std::async(std::launch::async,
                             [&parts, &buffer, got] { parts.Feed(buffer.data(), got); });
    } catch (const std::system_error&) {
      parts.Feed(buffer.data(), got);  // No thread to be had: here, then.
    }
    calculator->Feed(buffer.data(), got);
    // Waits before the buffer is refilled, because the part feed is still reading it.
    if (parts_fed.valid()) parts_fed.wait();
    source->size += got;
    if (digests != nullptr) {
      // Hands over each completed part digest in order, as soon as it is known, so parts can start
      // going out before hashing ends.
      for (; handed < parts.done().size(); ++handed) digests->Add(parts.done()[handed]);
    }
    if (show_bar) bar.Report(source->size, std::max(expected, source->size));
    // A short read marks the end of the file. A file that is an exact multiple of 1 MiB takes one
    // more read, which returns zero bytes.
    if (got < buffer.size()) break;
  }
  source->hash = calculator->Finish();
  source->part_digests = parts.Finish();
  if (digests != nullptr) {
    // The size check happens only with a feed; without one, the hash and size of the bytes read
    // are returned as they are.
    if (source->size != expected) {
      KLOG(Fail) << "\"" << path << "\" was " << expected << " bytes when its upload began and "
                 << source->size << " when it was hashed.";
      return fail(FileSystem::Conflict);
    }
    // Digests that Finish added after the loop go out before the whole-file hash.
    for (; handed < source->part_digests.size(); ++handed) {
      digests->Add(source->part_digests[handed]);
    }
    digests->Finish(source->hash);
  }
  return FileSystem::Succeeded;
}

}  // namespace

// Opens and hashes with a bar and no feed, then says the read cause on the calling thread, since
// HashOpenFile only records it.
FileSystem::Result HashForUpload(const std::string& path, const std::string& shown,
                                 const std::atomic<bool>* stop, UploadSource* source) {
  std::unique_ptr<LocalDisk::File> file;
  uint64_t expected = 0;
  if (const FileSystem::Result opened = OpenToHash(path, shown, &file, &expected);
      opened != FileSystem::Succeeded) {
    return opened;
  }
  std::string cause;
  const FileSystem::Result hashed =
      HashOpenFile(file.get(), path, shown, expected, stop, true, nullptr, source, &cause);
  if (!cause.empty()) Cause(cause);
  return hashed;
}

// Opens the file and lets it close on return; the size is discarded.
FileSystem::Result CheckReadable(const std::string& path, const std::string& shown) {
  std::unique_ptr<LocalDisk::File> file;
  uint64_t size = 0;
  return OpenToHash(path, shown, &file, &size);
}

// Up to kSinglePutLimit the object goes up in one PUT, whose ETag is the lowercase hex MD5 of the
// content; larger objects use the multipart form built from the part digests.
std::string UploadETagText(const UploadSource& source) {
  if (source.size <= s3::RemoteFileSystemS3::kSinglePutLimit) {
    return source.hash.GetHashS3().md5.ToHexString(/*lowercase=*/true);
  }
  return s3::MultipartETagText(source.part_digests);
}

namespace {

// The multipart upload of |local| to |object|, several parts at once, each
// read from the file by its sender, under the digests |digests| gives.
FileSystem::Result UploadInParts(s3::RemoteFileSystemS3* fs, const std::string& local,
                                 const std::string& object, s3::PartDigestFeed* digests,
                                 int transfers, const std::string& label,
                                 FileSystem::FileProperties* uploaded) {
  // The total comes from the feed, which was made with the size at opening or the hashed size.
  const uint64_t size = digests->size();
  // Starts with an empty hash and zero times; it is copied out only when the upload succeeds.
  FileSystem::FileProperties props(SomeHash(), 0, size, 0, false);
  ProgressBar bar(label);
  const FileSystem::Result sent = fs->UploadFileInParts(
      LocalFileSystemUtils::ToNativeAbsolutePath(local), object, &props, digests, transfers,
      [&](uint64_t done, bool resumed) {
        // A resume line is printed on standard error each time the callback sets the resumed flag.
        if (resumed) {
          std::fprintf(stderr, "korvo: resuming at byte %llu of %llu (%s of %s)\n",
                       static_cast<unsigned long long>(done),
                       static_cast<unsigned long long>(size), HumanBytes(done).c_str(),
                       HumanBytes(size).c_str());
        }
        bar.Report(done, size);
      });
  if (sent == FileSystem::Succeeded) {
    bar.Report(size, size);
    if (uploaded != nullptr) *uploaded = props;
  }
  // Only a Conflict that the remote side traced to a changed source gets this cause; other
  // failures pass through without one.
  if (sent == FileSystem::Conflict &&
      fs->GetLastError().finding == s3::RemoteFileSystemS3::LastError::kSourceChanged) {
    Cause("'" + local + "' changed while it was uploaded");
  }
  return sent;
}

}  // namespace

// Opens the file once. Files at or below kSinglePutLimit, and those above kMaxObjectSize (which
// Upload then refuses with a cause), are hashed fully before they are handed to Upload.
FileSystem::Result HashAndUpload(s3::RemoteFileSystemS3* fs, const std::string& local,
                                 const std::string& shown, const std::string& object,
                                 const std::atomic<bool>* stop, int transfers,
                                 const std::string& label, FileSystem::FileProperties* uploaded) {
  const std::string path = LocalFileSystemUtils::ToNativeAbsolutePath(local);
  std::unique_ptr<LocalDisk::File> file;
  uint64_t expected = 0;
  if (const FileSystem::Result opened = OpenToHash(path, shown, &file, &expected);
      opened != FileSystem::Succeeded) {
    return opened;
  }
  UploadSource source;
  std::string cause;
  if (expected <= s3::RemoteFileSystemS3::kSinglePutLimit ||
      expected > s3::RemoteFileSystemS3::kMaxObjectSize) {
    // One PUT: its bytes go out once they are known to be the hashed ones.
    const FileSystem::Result hashed =
        HashOpenFile(file.get(), path, shown, expected, stop, true, nullptr, &source, &cause);
    if (hashed != FileSystem::Succeeded) {
      if (!cause.empty()) Cause(cause);
      return hashed;
    }
    return Upload(fs, local, object, std::move(source), transfers, label, uploaded);
  }
  // In parts: the upload starts while the file is hashed, and each part
  // goes out once its digest is known.
  s3::PartDigestFeed digests(expected);
  // Stays Failed if the hashing never ran.
  FileSystem::Result hashed = FileSystem::Failed;
  std::thread hasher;
  // However the upload ends, the hashing ends with it.
  struct EndHashing {
    s3::PartDigestFeed* digests;
    std::thread* hasher;
    void operator()() const {
      digests->Abandon();
      if (hasher->joinable()) hasher->join();
    }
    // Runs on every way out, exceptions from UploadInParts included, so no joinable std::thread is
    // destroyed (that would call std::terminate).
    ~EndHashing() { (*this)(); }
  };
  EndHashing end{&digests, &hasher};
  try {
    // The thread captures locals by reference; they live until end has joined it.
    hasher = std::thread([&] {
      hashed = HashOpenFile(file.get(), path, shown, expected, stop, false, &digests, &source,
                            &cause);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the hashing first, then.
    hashed = HashOpenFile(file.get(), path, shown, expected, stop, true, &digests, &source, &cause);
  }
  const FileSystem::Result sent =
      UploadInParts(fs, local, object, &digests, transfers, label, uploaded);
  // Joins the hasher before hashed and cause are read. The destructor's later call abandons again
  // and finds the thread no longer joinable.
  end();
  // A file that could not be read is the cause of what followed.
  if (!cause.empty() && hashed == FileSystem::Failed) Cause(cause);
  // The upload's result is returned, not the hashing's.
  return sent;
}

// Chooses by hashed size: above kMaxObjectSize it fails with a cause; above kSinglePutLimit it
// goes to UploadInParts with a feed already complete from the hashed digests; otherwise it goes
// through SyncFile from the file's folder.
FileSystem::Result Upload(s3::RemoteFileSystemS3* fs, const std::string& local,
                          const std::string& object, UploadSource source, int transfers,
                          const std::string& label, FileSystem::FileProperties* uploaded) {
  std::string folder, local_name;
  SplitLocal(local, &folder, &local_name);
  const uint64_t size = source.size;
  if (size > s3::RemoteFileSystemS3::kMaxObjectSize) {
    Cause("'" + local + "' is larger than the 5 TiB an S3 object can hold");
    return FileSystem::Failed;
  }
  if (size > s3::RemoteFileSystemS3::kSinglePutLimit) {
    s3::PartDigestFeed digests(size, std::move(source.part_digests), source.hash);
    return UploadInParts(fs, local, object, &digests, transfers, label, uploaded);
  }
  LocalDiskFileSystem disk(folder);
  disk.Start();
  // Reads the local modification time so the uploaded properties carry it; a failure here is
  // reported as a disk failure.
  auto on_disk = disk.ReadFilePropsImpl(local_name);
  if (!on_disk.HasValue()) {
    Cause(DescribeDiskFailure(disk.LastDiskError(), folder));
    return on_disk.GetError();
  }
  FileSystem::FileProperties props(source.hash, 0, size, on_disk.GetValue().time, false);
  // Set on fs before the copy starts.
  fs->SetUploadPartDigests(std::move(source.part_digests));
  ProgressBar bar(label);
  bool first = true;
  const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
      nullptr, local_name, &disk, &props, object, fs, true, FileSystem::OverwriteControl(),
      [&](int, uint64_t delta, uint64_t done) {
        // A first callback with zero delta but bytes already done means part of the upload was on
        // the server: done of 48 MiB with delta 0 prints the resume line.
        if (first && delta == 0 && done > 0) {
          std::fprintf(stderr, "korvo: resuming at byte %llu of %llu (%s of %s)\n",
                       static_cast<unsigned long long>(done), static_cast<unsigned long long>(size),
                       HumanBytes(done).c_str(), HumanBytes(size).c_str());
        }
        first = false;
        bar.Report(done, size);
      });
  if (copied.result == FileSystem::Succeeded) {
    bar.Report(size, size);
    if (uploaded != nullptr) {
      *uploaded = props;
      uploaded->size = size;  // Whatever the copy left in |props|.
    }
    return copied.result;
  }
  // A source-side disk failure gets a disk cause. The checks below still run, but only the first
  // cause said on this thread is printed.
  if (copied.side == SynchronizerBasic::SideResult::kSource && disk.LastDiskError().error != 0) {
    Cause(DescribeDiskFailure(disk.LastDiskError(), folder));
  }
  if (copied.result == FileSystem::Conflict) {
    // The file changed while it was read: what was sent is of no version
    // worth resuming.
    Cause("'" + local + "' changed while it was uploaded");
    fs->DiscardInterruptedUpload();
    return copied.result;
  }
  // What was sent of a multipart upload stays for the next run.
  fs->SetFileHashToResumeInterruptedUpload(source.hash);
  return copied.result;
}

}  // namespace korvo
