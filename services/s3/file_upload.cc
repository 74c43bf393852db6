#include "services/s3/file_upload.h"

#include <algorithm>
#include <future>
#include <memory>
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

namespace s3 {
namespace {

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

UploadOutcome Ended(FileSystem::Result result, std::string cause = std::string()) {
  UploadOutcome outcome;
  outcome.result = result;
  outcome.cause = std::move(cause);
  return outcome;
}

// The folder and the name of a local path.
void SplitLocal(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens |path| (|shown| in causes) to be hashed and uploaded: shared, so
// other readers are welcome and a writer holding its lock is not. |*size|
// is its size now (a file that grows meanwhile is still read to its end).
UploadOutcome OpenToHash(const std::string& path, const std::string& shown,
                         std::unique_ptr<LocalDisk::File>* file, uint64_t* size) {
  const int error = LocalDisk::Default()->Open(path, LocalDisk::OpenMode::kReadShared, file);
  if (error != 0) {
    const LocalProblem problem = LocalReadProblem(error);
    KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(error);
    return Ended(problem.result, shown + ": cannot be read: " + problem.text);
  }
  LocalDisk::FileInfo info;
  *size = (*file)->Info(&info) == 0 ? info.size : 0;
  return Ended(FileSystem::Succeeded);
}

// Hashes the open |file| (|expected| bytes when it was opened) in one read
// into |source|. |digests| (may be null) is handed each part's digest as
// soon as it is known and, at the end, the whole file's hash or the
// failure; it is Conflict when the file is no longer |expected| bytes long,
// and a hashing whose upload gave up the digests ends as Stopped. This may
// run on a thread of its own: |progress| is called only when |report|.
UploadOutcome HashOpenFile(LocalDisk::File* file, const std::string& path,
                           const std::string& shown, uint64_t expected,
                           const std::atomic<bool>* stop, bool report,
                           const UploadProgress& progress, PartDigestFeed* digests,
                           UploadSource* source) {
  const auto fail = [digests](FileSystem::Result result, std::string cause = std::string()) {
    if (digests != nullptr) digests->Fail(result);
    return Ended(result, std::move(cause));
  };
  auto calculator = SomeHash::CreateCalculator(SomeHash::S3);
  calculator->Begin();
  PartDigests parts(RemoteFileSystemS3::PartSizeFor(expected));
  size_t handed = 0;  // Part digests given to |digests|.
  std::vector<uint8_t> buffer(1 << 20);
  source->size = 0;
  for (;;) {
    if (stop->load() || (digests != nullptr && digests->Abandoned())) {
      KLOG(Info) << "Hashing of \"" << path << "\" stopped.";
      return fail(FileSystem::Stopped);
    }
    size_t got = 0;
    if (const int failed = file->Read(buffer.data(), buffer.size(), &got); failed != 0) {
      KLOG(Fail) << "Cannot read \"" << path << "\": " << Platform::Default()->ErrorText(failed);
      return fail(FileSystem::Failed, shown + ": cannot be read: " + LocalReadProblem(failed).text);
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
    if (digests != nullptr) {
      for (; handed < parts.done().size(); ++handed) digests->Add(parts.done()[handed]);
    }
    if (report && progress.hashed) progress.hashed(source->size, std::max(expected, source->size));
    if (got < buffer.size()) break;
  }
  source->hash = calculator->Finish();
  source->part_digests = parts.Finish();
  if (digests != nullptr) {
    if (source->size != expected) {
      KLOG(Fail) << "\"" << path << "\" was " << expected << " bytes when its upload began and "
                 << source->size << " when it was hashed.";
      return fail(FileSystem::Conflict);
    }
    for (; handed < source->part_digests.size(); ++handed) {
      digests->Add(source->part_digests[handed]);
    }
    digests->Finish(source->hash);
  }
  return Ended(FileSystem::Succeeded);
}

// The outcome of an upload that ended with |result| on |fs|.
UploadOutcome Sent(RemoteFileSystemS3* fs, FileSystem::Result result, std::string cause,
                   const FileSystem::FileProperties& props) {
  UploadOutcome outcome = Ended(result, std::move(cause));
  if (result == FileSystem::Succeeded) outcome.properties = props;
  outcome.precondition_failed =
      result == FileSystem::Conflict && fs->GetLastError().http_status == 412;
  return outcome;
}

// The multipart upload of |local| to |object|, several parts at once, each
// read from the file by its sender, under the digests |digests| gives.
UploadOutcome UploadInParts(RemoteFileSystemS3* fs, const std::string& local,
                            const std::string& object, PartDigestFeed* digests, int transfers,
                            const UploadProgress& progress) {
  const uint64_t size = digests->size();
  FileSystem::FileProperties props(SomeHash(), 0, size, 0, false);
  const FileSystem::Result sent = fs->UploadFileInParts(
      LocalFileSystemUtils::ToNativeAbsolutePath(local), object, &props, digests, transfers,
      [&](uint64_t done, bool resumed) {
        if (resumed && progress.resumed) progress.resumed(done, size);
        if (progress.sent) progress.sent(done, size);
      });
  std::string cause;
  if (sent == FileSystem::Succeeded) {
    if (progress.sent) progress.sent(size, size);
  } else if (sent == FileSystem::Conflict &&
             fs->GetLastError().finding == RemoteFileSystemS3::LastError::kSourceChanged) {
    cause = "'" + local + "' changed while it was uploaded";
  }
  return Sent(fs, sent, std::move(cause), props);
}

}  // namespace

UploadOutcome HashForUpload(const std::string& path, const std::string& shown,
                            const std::atomic<bool>* stop, const UploadProgress& progress,
                            UploadSource* source) {
  std::unique_ptr<LocalDisk::File> file;
  uint64_t expected = 0;
  if (UploadOutcome opened = OpenToHash(path, shown, &file, &expected);
      opened.result != FileSystem::Succeeded) {
    return opened;
  }
  return HashOpenFile(file.get(), path, shown, expected, stop, true, progress, nullptr, source);
}

UploadOutcome CheckReadable(const std::string& path, const std::string& shown) {
  std::unique_ptr<LocalDisk::File> file;
  uint64_t size = 0;
  return OpenToHash(path, shown, &file, &size);
}

std::string UploadETagText(const UploadSource& source) {
  if (source.size <= RemoteFileSystemS3::kSinglePutLimit) {
    return source.hash.GetHashS3().md5.ToHexString(/*lowercase=*/true);
  }
  return MultipartETagText(source.part_digests);
}

UploadOutcome HashAndUpload(RemoteFileSystemS3* fs, const std::string& local,
                            const std::string& shown, const std::string& object,
                            const std::atomic<bool>* stop, int transfers,
                            const UploadProgress& progress) {
  const std::string path = LocalFileSystemUtils::ToNativeAbsolutePath(local);
  std::unique_ptr<LocalDisk::File> file;
  uint64_t expected = 0;
  if (UploadOutcome opened = OpenToHash(path, shown, &file, &expected);
      opened.result != FileSystem::Succeeded) {
    return opened;
  }
  UploadSource source;
  if (expected <= RemoteFileSystemS3::kSinglePutLimit ||
      expected > RemoteFileSystemS3::kMaxObjectSize) {
    // One PUT: its bytes go out once they are known to be the hashed ones.
    UploadOutcome hashed =
        HashOpenFile(file.get(), path, shown, expected, stop, true, progress, nullptr, &source);
    if (hashed.result != FileSystem::Succeeded) return hashed;
    return Upload(fs, local, object, std::move(source), transfers, progress);
  }
  // In parts: the upload starts while the file is hashed, and each part
  // goes out once its digest is known.
  PartDigestFeed digests(expected);
  UploadOutcome hashed = Ended(FileSystem::Failed);
  std::thread hasher;
  // However the upload ends, the hashing ends with it.
  struct EndHashing {
    PartDigestFeed* digests;
    std::thread* hasher;
    void operator()() const {
      digests->Abandon();
      if (hasher->joinable()) hasher->join();
    }
    ~EndHashing() { (*this)(); }
  };
  EndHashing end{&digests, &hasher};
  try {
    hasher = std::thread([&] {
      hashed = HashOpenFile(file.get(), path, shown, expected, stop, false, progress, &digests,
                            &source);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the hashing first, then.
    hashed = HashOpenFile(file.get(), path, shown, expected, stop, true, progress, &digests,
                          &source);
  }
  UploadOutcome sent = UploadInParts(fs, local, object, &digests, transfers, progress);
  end();
  // A file that could not be read is the cause of what followed.
  if (sent.cause.empty() && hashed.result == FileSystem::Failed) sent.cause = hashed.cause;
  return sent;
}

UploadOutcome Upload(RemoteFileSystemS3* fs, const std::string& local, const std::string& object,
                     UploadSource source, int transfers, const UploadProgress& progress) {
  std::string folder, local_name;
  SplitLocal(local, &folder, &local_name);
  const uint64_t size = source.size;
  if (size > RemoteFileSystemS3::kMaxObjectSize) {
    return Ended(FileSystem::Failed,
                 "'" + local + "' is larger than the 5 TiB an S3 object can hold");
  }
  if (size > RemoteFileSystemS3::kSinglePutLimit) {
    PartDigestFeed digests(size, std::move(source.part_digests), source.hash);
    return UploadInParts(fs, local, object, &digests, transfers, progress);
  }
  LocalDiskFileSystem disk(folder);
  disk.Start();
  auto on_disk = disk.ReadFilePropsImpl(local_name);
  if (!on_disk.HasValue()) {
    return Ended(on_disk.GetError(), DescribeDiskFailure(disk.LastDiskError(), folder));
  }
  FileSystem::FileProperties props(source.hash, 0, size, on_disk.GetValue().time, false);
  fs->SetUploadPartDigests(std::move(source.part_digests));
  bool first = true;
  const SynchronizerBasic::SideResult copied = SynchronizerBasic::SyncFile(
      nullptr, local_name, &disk, &props, object, fs, true, FileSystem::OverwriteControl(),
      [&](int, uint64_t delta, uint64_t done) {
        if (first && delta == 0 && done > 0 && progress.resumed) progress.resumed(done, size);
        first = false;
        if (progress.sent) progress.sent(done, size);
      });
  if (copied.result == FileSystem::Succeeded) {
    if (progress.sent) progress.sent(size, size);
    props.size = size;  // Whatever the copy left in |props|.
    return Sent(fs, copied.result, std::string(), props);
  }
  std::string cause;
  if (copied.side == SynchronizerBasic::SideResult::kSource && disk.LastDiskError().error != 0) {
    cause = DescribeDiskFailure(disk.LastDiskError(), folder);
  }
  if (copied.result == FileSystem::Conflict) {
    // The file changed while it was read: what was sent is of no version
    // worth resuming.
    if (cause.empty()) cause = "'" + local + "' changed while it was uploaded";
    fs->DiscardInterruptedUpload();
    return Sent(fs, copied.result, std::move(cause), props);
  }
  // What was sent of a multipart upload stays for the next run.
  fs->SetFileHashToResumeInterruptedUpload(source.hash);
  return Sent(fs, copied.result, std::move(cause), props);
}

}  // namespace s3
