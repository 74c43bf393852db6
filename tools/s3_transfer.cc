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
thread_local std::string g_cause_prefix;
thread_local std::string* g_cause_capture = nullptr;
std::mutex g_cause_mutex;
std::atomic<bool> g_bars_shown{true};
uint64_t g_stdout_bytes = 0;

// Why a local file cannot be read, for the user and as a result.
struct LocalProblem {
  const char* text;
  FileSystem::Result result;
};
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
  if (g_cause_capture != nullptr) {
    *g_cause_capture = text;
    return;
  }
  if (g_cause_said) return;
  g_cause_said = true;
  std::lock_guard<std::mutex> lock(g_cause_mutex);
  std::fprintf(stderr, "korvo: %s%s\n", g_cause_prefix.c_str(), text.c_str());
}

bool CauseSaid() { return g_cause_said; }

void CaptureCauses(std::string* into) { g_cause_capture = into; }

void StartCause(const std::string& prefix) {
  g_cause_said = false;
  g_cause_prefix = prefix;
}

// -------------------------------------------------------------- remote paths

std::string Trimmed(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SplitLocal(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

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

void ShowFileBars(bool shown) { g_bars_shown = shown; }

ProgressBar::ProgressBar(std::string label)
    : shown_(g_bars_shown.load() && isatty(STDERR_FILENO) == 1), label_(std::move(label)) {}

ProgressBar::~ProgressBar() {
  if (drawn_) std::fprintf(stderr, "\n");
}

void ProgressBar::Report(uint64_t done, uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    start_ = now;
    first_done_ = done;
  }
  if (!shown_ || (now - last_ < std::chrono::milliseconds(200) && done < total)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? (done - first_done_) / seconds : 0;
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string left = "--";
  if (rate > 0) left = std::to_string(static_cast<uint64_t>((total - done) / rate)) + " s";
  std::fprintf(stderr, "\r%s%3d%%  %s / %s  %s/s  %s left   ", label_.c_str(), percent,
               HumanBytes(done).c_str(), HumanBytes(total).c_str(),
               HumanBytes(static_cast<uint64_t>(rate)).c_str(), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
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
  const auto unwritable = [fs](int error) {
    fs->InterruptImpl();
    Cause("cannot write to standard output: " + Platform::Default()->ErrorText(error));
    return FileSystem::Failed;
  };
  for (;;) {
    size_t got = 0;
    const FileSystem::Result read = fs->ReadFileImpl(buffer.data(), buffer.size(), &got);
    if (read != FileSystem::Succeeded) return read;
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, got, stdout) != got) return unwritable(errno);
    g_stdout_bytes += got;
    bar.Report(g_stdout_bytes, props.size);
  }
  if (std::fflush(stdout) != 0) return unwritable(errno);
  return fs->FinishFileImpl(&props);
}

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
    bar.Report(total, total);
  } else if (copied.side == SynchronizerBasic::SideResult::kDestination &&
             disk.LastDiskError().error != 0) {
    Cause(DescribeDiskFailure(disk.LastDiskError(), folder));
  }
  return copied.result;
}

// -------------------------------------------------------------------- uploads

FileSystem::Result HashForUpload(const std::string& path, const std::string& shown,
                                 const std::atomic<bool>* stop, UploadSource* source) {
  // Shared: other readers are welcome, a writer holding its lock is not.
  std::unique_ptr<LocalDisk::File> file;
  const int error = LocalDisk::Default()->Open(path, LocalDisk::OpenMode::kReadShared, &file);
  if (error != 0) {
    const LocalProblem problem = LocalReadProblem(error);
    Cause(shown + ": cannot be read: " + problem.text);
    KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(error);
    return problem.result;
  }
  // The bar's total; a file that grows meanwhile is still read to its end.
  LocalDisk::FileInfo info;
  const uint64_t expected = file->Info(&info) == 0 ? info.size : 0;
  ProgressBar bar("hashing ");
  auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
  calculator->Begin();
  s3::PartDigests parts(s3::RemoteFileSystemS3::PartSizeFor(expected));
  std::vector<uint8_t> buffer(1 << 20);
  source->size = 0;
  for (;;) {
    if (stop->load()) {
      KLOG(Info) << "Hashing of \"" << path << "\" stopped.";
      return FileSystem::Stopped;
    }
    size_t got = 0;
    if (const int failed = file->Read(buffer.data(), buffer.size(), &got); failed != 0) {
      Cause(shown + ": cannot be read: " + LocalReadProblem(failed).text);
      KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(failed);
      return FileSystem::Failed;
    }
    // The parts' digests on a thread of their own, beside the whole file's:
    // two MD5s of the same bytes take the time of one.
    std::future<void> parts_fed;
    try {
      parts_fed = std::async(std::launch::async,
                             [&parts, &buffer, got] { parts.Feed(buffer.data(), got); });
    } catch (const std::system_error&) {
      parts.Feed(buffer.data(), got);  // No thread to be had: here, then.
    }
    calculator->Feed(buffer.data(), got);
    if (parts_fed.valid()) parts_fed.wait();
    source->size += got;
    bar.Report(source->size, std::max(expected, source->size));
    if (got < buffer.size()) break;
  }
  source->hash = calculator->Finish();
  source->part_digests = parts.Finish();
  return FileSystem::Succeeded;
}

std::string UploadETagText(const UploadSource& source) {
  if (source.size <= s3::RemoteFileSystemS3::kSinglePutLimit) {
    return source.hash.GetHashS3().md5.ToHexString(/*lowercase=*/true);
  }
  return s3::MultipartETagText(source.part_digests);
}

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
    // In parts, several at once, each read from the file by its sender.
    FileSystem::FileProperties props(source.hash, 0, size, 0, false);
    ProgressBar bar(label);
    const FileSystem::Result sent = fs->UploadFileInParts(
        LocalFileSystemUtils::ToNativeAbsolutePath(local), object, size, &props,
        std::move(source.part_digests), transfers, [&](uint64_t done, bool resumed) {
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
    if (sent == FileSystem::Conflict &&
        fs->GetLastError().finding == s3::RemoteFileSystemS3::LastError::kSourceChanged) {
      Cause("'" + local + "' changed while it was uploaded");
    }
    return sent;
  }
  LocalDiskFileSystem disk(folder);
  disk.Start();
  auto on_disk = disk.ReadFilePropsImpl(local_name);
  if (!on_disk.HasValue()) {
    Cause(DescribeDiskFailure(disk.LastDiskError(), folder));
    return on_disk.GetError();
  }
  FileSystem::FileProperties props(source.hash, 0, size, on_disk.GetValue().time, false);
  fs->SetUploadPartDigests(std::move(source.part_digests));
  ProgressBar bar(label);
  bool first = true;
  const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
      nullptr, local_name, &disk, &props, object, fs, true, FileSystem::OverwriteControl(),
      [&](int, uint64_t delta, uint64_t done) {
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
