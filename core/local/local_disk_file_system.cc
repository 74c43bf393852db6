/*
 * Maps the FileSystem interface onto a folder of the local disk below root_, taking relative UTF-8
 * paths and turning them into native paths with NativePathOf. At most one file is open at a time,
 * held in open_: OpenForWrite or OpenFileForReadImpl fills it, WriteFileImpl or ReadFileImpl
 * streams through it, and FinishFileImpl or InterruptImpl ends it, while a failed write or read
 * step calls Abandon, which drops it. A write goes to a temporary file beside the target (unnamed
 * where the disk allows), is synced, then renamed over the target, so the target is replaced whole
 * or not at all. Reads, overwrites, deletes and moves compare size, time or hash with what the
 * caller expected and answer Conflict on a change. Disk failures are logged and kept by Remember
 * in the form DescribeDiskFailure turns into a message.
 */
#include "core/local/local_disk_file_system.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <random>

#include "core/hash/hash_calculator.h"
#include "core/infra/logger.h"
#include "core/local/local_file_system_utils.h"
#include "core/platform/platform.h"
#include "core/text/cloud_utils.h"
#include "core/text/encoding_utils.h"
#include "core/tree/file_tree.h"

namespace {

using Result = FileSystem::Result;

// The longest name a Linux file system stores, in bytes.
constexpr size_t kMaxNameBytes = 255;
// Mode of a new file: owner read and write, others read. An overwrite keeps the target's own mode
// instead.
constexpr uint32_t kNewFilePermissions = 0644;
// Mode of each folder that OpenForWrite or CreateFolderImpl makes.
constexpr uint32_t kNewFolderPermissions = 0755;
// Temporary files are ".korvo-<16 hex digits>.tmp".
constexpr std::string_view kTempPrefix = ".korvo-";
constexpr std::string_view kTempSuffix = ".tmp";
// 7 + 16 + 4 = 27 bytes; IsTempName matches on exactly this length.
constexpr size_t kTempNameLength = kTempPrefix.size() + 16 + kTempSuffix.size();

// Readable text of a disk error code, for the log lines.
std::string ErrorText(int code) { return Platform::Default()->ErrorText(code); }

// Any 27-byte name with this prefix and suffix counts, whatever its middle holds; such names are
// hidden by ListTree and swept by RemoveStaleTempFiles.
bool IsTempName(std::string_view name) {
  return name.size() == kTempNameLength && name.substr(0, kTempPrefix.size()) == kTempPrefix &&
         name.substr(name.size() - kTempSuffix.size()) == kTempSuffix;
}

// Each thread seeds its own generator once, so threads share no generator state; the shared
// counter is mixed in with xor. %016llx pads to exactly 16 digits, which with the terminator fill
// the 17 bytes, so every name has the length IsTempName expects.
std::string NewTempName() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random(std::random_device{}());
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llx",
                static_cast<unsigned long long>(random() ^ counter.fetch_add(1)));
  return std::string(kTempPrefix) + digits + std::string(kTempSuffix);
}

// What an error of the disk means to the caller.
Result ResultOf(int error) {
  // Read-only media and a scanner's block both read as AccessDenied here; only OpenResultOf tells
  // the scanner apart. Any class not listed becomes Failed.
  switch (LocalDisk::Classify(error)) {
    case LocalDisk::Error::kNoSpace: return FileSystem::NoSpace;
    case LocalDisk::Error::kAccessDenied:
    case LocalDisk::Error::kReadOnly:
    case LocalDisk::Error::kBlockedByScanner: return FileSystem::AccessDenied;
    case LocalDisk::Error::kNameTooLong: return FileSystem::NameTooLong;
    case LocalDisk::Error::kNotFound: return FileSystem::ItemMissed;
    default: return FileSystem::Failed;
  }
}

// An open gives VirusInfected where a scanner refused it.
Result OpenResultOf(int error) {
  return LocalDisk::Classify(error) == LocalDisk::Error::kBlockedByScanner
             ? FileSystem::VirusInfected
             : ResultOf(error);
}

// Read-only means the owner write bit (0200) is clear; the group and other bits are not looked at.
bool IsReadonly(const LocalDisk::FileInfo& info) { return (info.permissions & 0200) == 0; }

// Succeeded for a path the disk can hold.
Result PathProblem(std::string_view path) {
  // Measures each slash-separated component: for "ab/cde", start 0 finds end 2 (2 bytes), start 3
  // finds no slash so end is 6 (3 bytes), and start 7 ends the loop. The <= lets the last
  // component, which has no slash after it, be measured too.
  if (!FileSystem::IsRelativeCanonicalPath(path)) return FileSystem::BadName;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end - start > kMaxNameBytes) return FileSystem::NameTooLong;
    start = end + 1;
  }
  return FileSystem::Succeeded;
}

// The same, and a log line for the others.
Result CheckPath(std::string_view path) {
  const Result problem = PathProblem(path);
  // PathProblem gives only Succeeded, BadName or NameTooLong; a bad name goes through
  // SafePrintBinary since its bytes need not be printable.
  if (problem == FileSystem::BadName) {
    KLOG(Fail) << "Bad local path: \"" << utils::SafePrintBinary(path) << "\"";
  } else if (problem == FileSystem::NameTooLong) {
    KLOG(Fail) << "Name too long for the local disk, path: \"" << path << "\"";
  }
  return problem;
}

// "/r/a/b" gives "/r/a"; "/a" gives "/" because max keeps the slash at index 0; a path with no
// slash gives ".".
NativePath ParentOf(const NativePath& path) {
  const size_t slash = path.rfind('/');
  return slash == NativePath::npos ? NativePath(".") : path.substr(0, std::max<size_t>(slash, 1));
}

// Whether |now| is still the file that |before| described: the same file
// (device and inode), not written since (size, modification time to the
// nanosecond).
bool SameFile(const LocalDisk::FileInfo& before, const LocalDisk::FileInfo& now) {
  return now.device == before.device && now.inode == before.inode && now.size == before.size &&
         now.mtime == before.mtime && now.mtime_nsec == before.mtime_nsec &&
         now.is_regular == before.is_regular;
}

// Removes the temporary files of this file system in |folder| whose makers
// are gone: a file being made is locked by its maker until it is closed, and
// the lock ends with the process, so one that can be opened under a shared
// lock was left by a process killed while writing it (or by one that did
// not lock its files). Best effort: what cannot be looked at stays.
void RemoveStaleTempFiles(LocalDisk* disk, const NativePath& folder) {
  // A folder that cannot be listed is left as it is.
  std::vector<LocalDisk::DirEntry> entries;
  if (disk->ReadDirectory(folder, &entries) != 0) return;
  for (const LocalDisk::DirEntry& entry : entries) {
    if (!IsTempName(entry.name) || !entry.info.is_regular) continue;
    const NativePath path = folder + "/" + entry.name;
    std::unique_ptr<LocalDisk::File> probe;
    // A live writer still holds its lock, so this open fails and the file is skipped.
    if (disk->Open(path, LocalDisk::OpenMode::kReadShared, &probe) != 0) continue;
    const int error = disk->RemoveFile(path);
    probe.reset();
    // A failed removal is silent; the file stays.
    if (error == 0) {
      KLOG(Info) << "Removed temporary file of an ended process: \"" << path << "\"";
    }
  }
}

}  // namespace

// The one file in progress, owned by open_. The fields below Writing serve a write, those below
// Reading a read, and writing tells which half is in use.
struct LocalDiskFileSystem::Open {
  bool writing = false;
  std::unique_ptr<LocalDisk::File> file;
  std::string path;  // As the caller named it, for the logs.
  // Writing.
  bool create = false;
  NativePath target;
  NativePath folder;
  // The target as it was at the open; |target_info| only when it existed.
  bool target_existed = false;
  LocalDisk::FileInfo target_info;
  // Made without a name (until FinishWrite names it |temp|), or named |temp|
  // from the start.
  bool unnamed = false;
  NativePath temp;
  // size is the byte count the caller declared; written counts what has gone in, and FinishWrite
  // demands the two be equal.
  uint64_t size = 0;
  uint64_t time = 0;
  uint64_t written = 0;
  // Set only when SetHashTypeOfWrites chose a type and a calculator could be made; fed with every
  // written block.
  std::unique_ptr<HashCalculator> calculator;
  // Reading.
  uint64_t position = 0;
  uint64_t end = 0;
  LocalDisk::FileInfo info;
};

LocalDiskFileSystem::LocalDiskFileSystem(NativePath root) : root_(std::move(root)) {}

LocalDiskFileSystem::~LocalDiskFileSystem() { Abandon(); }

// stop_ is checked at each open, each write or read block and each listed entry; Start clears it
// for later work.
void LocalDiskFileSystem::Start() { stop_.store(false); }

void LocalDiskFileSystem::Stop() { stop_.store(true); }

// Only writes opened after this call are hashed.
void LocalDiskFileSystem::SetHashTypeOfWrites(SomeHash::HashType type) {
  write_hash_type_ = type;
}

// root_ plus the relative path in native form; the callers pass it through CheckPath first.
NativePath LocalDiskFileSystem::NativePathOf(const std::string& path) const {
  return root_ + "/" + LocalFileSystemUtils::ToNativeAbsolutePath(path);
}

// open_ is emptied first, so a new open is possible whatever follows. The handle is closed before
// the temporary file is removed; a write whose file never got a name has an empty temp, and
// nothing is removed by name.
void LocalDiskFileSystem::Abandon() {
  if (!open_) return;
  std::unique_ptr<Open> open = std::move(open_);
  open->file.reset();
  if (open->writing && !open->temp.empty()) {
    const int error = LocalDisk::Default()->RemoveFile(open->temp);
    if (error != 0) {
      KLOG(Fail) << "Failed to remove temporary file \"" << open->temp
                 << "\", error: " << ErrorText(error);
    }
  }
}

// ---- writing

Result LocalDiskFileSystem::CreateFileImpl(const OverwriteControl& control,
                                           const std::string& path, FileProperties* properties,
                                           uint64_t size, uint64_t time, uint64_t* start_offset,
                                           void*) {
  // create true: the target must not exist yet.
  return OpenForWrite(true, control, path, properties, size, time, start_offset);
}

Result LocalDiskFileSystem::OverwriteFileImpl(const OverwriteControl& control,
                                              const std::string& path,
                                              FileProperties* properties, uint64_t size,
                                              uint64_t time, uint64_t* start_offset) {
  // create false: the target must already exist.
  return OpenForWrite(false, control, path, properties, size, time, start_offset);
}

// Every check comes before any change on disk: the path, stop, the target's state and the caller's
// hash. Only then are missing folders made and the temporary file created, so a Conflict leaves
// the disk untouched.
Result LocalDiskFileSystem::OpenForWrite(bool create, const OverwriteControl& control,
                                         const std::string& path, FileProperties*,
                                         uint64_t size, uint64_t time, uint64_t* start_offset) {
  // Writes always start at byte 0; no partial file is resumed.
  if (start_offset != nullptr) *start_offset = 0;
  // A second open is refused rather than dropping the first.
  if (open_) {
    KLOG(Fail) << "Another file is open, cannot write \"" << path << "\"";
    return Failed;
  }
  if (const Result checked = CheckPath(path); checked != Succeeded) return checked;
  if (stop_.load()) return Stopped;
  LocalDisk* disk = LocalDisk::Default();
  const NativePath target = NativePathOf(path);

  LocalDisk::FileInfo info;
  const int stat_error = disk->Stat(target, false, &info);
  const bool exists = stat_error == 0;
  // A missing target is a normal answer here; any other stat error ends the open.
  if (stat_error != 0 && LocalDisk::Classify(stat_error) != LocalDisk::Error::kNotFound) {
    KLOG(Fail) << "Failed to look at \"" << path << "\", error: " << ErrorText(stat_error);
    Remember(stat_error, "look at", path);
    return ResultOf(stat_error);
  }
  if (create && exists) {
    KLOG(Fail) << "File to create exists: \"" << path << "\"";
    return Conflict;
  }
  if (!create && !exists) {
    KLOG(Fail) << "File to overwrite is missing: \"" << path << "\"";
    return Conflict;
  }
  if (exists && info.is_symlink) {
    KLOG(Fail) << "Not overwriting a symbolic link: \"" << path << "\"";
    return NotPermittedSymlink;
  }
  if (exists && !info.is_regular) {
    KLOG(Fail) << "Not a regular file: \"" << path << "\"";
    if (info.is_directory)
      Remember(LocalDisk::CodeOf(LocalDisk::Error::kIsDirectory), "write", path);
    return Conflict;
  }
  // With a hash in control, the target's current content must still match it, so a file changed
  // since the caller last saw it is not overwritten.
  if (exists && !control.hash.IsEmpty()) {
    SomeHash hash;
    uint64_t hashed_size = 0;
    const Result hashed = LocalFileSystemUtils::CalculateFileHashAndSize(
        target, control.hash.Type(), &hash, &hashed_size, nullptr);
    if (hashed != Succeeded) return hashed;
    if (!(hash == control.hash)) {
      KLOG(Fail) << "File to overwrite has changed: \"" << path << "\"";
      return Conflict;
    }
  }

  // The folders on the way, when the file is the first of its folder.
  const NativePath folder = ParentOf(target);
  if (!exists) {
    // For "a/b/c.txt" this makes root/a and then root/a/b, one level at a time; kExists from a
    // folder already there is no failure.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const NativePath step = NativePathOf(path.substr(0, slash));
      const int error = disk->MakeDirectory(step, kNewFolderPermissions);
      if (error != 0 && LocalDisk::Classify(error) != LocalDisk::Error::kExists) {
        KLOG(Fail) << "Failed to create folder \"" << step << "\", error: " << ErrorText(error);
        Remember(error, "create folder", step);
        return ResultOf(error);
      }
    }
  }

  // Once per folder per instance: insert reports true only the first time that folder is seen.
  if (swept_folders_.insert(folder).second) RemoveStaleTempFiles(disk, folder);

  auto open = std::make_unique<Open>();
  open->writing = true;
  open->create = create;
  open->path = path;
  open->target = target;
  open->folder = folder;
  open->target_existed = exists;
  if (exists) open->target_info = info;
  open->size = size;
  open->time = time;
  // An overwrite keeps the target's mode; a new file gets kNewFilePermissions.
  const uint32_t permissions = exists ? info.permissions : kNewFilePermissions;
  // Without a name where the disk can: a process killed while writing
  // leaves nothing behind.
  int error = disk->CreateUnnamed(folder, permissions, &open->file);
  open->unnamed = error == 0;
  // Only kNotSupported falls back to a named file; any other CreateUnnamed error is reported
  // below. Up to four random names are tried with CreateNew, which fails on an existing name; a
  // fourth clash leaves error set and the open fails.
  if (LocalDisk::Classify(error) == LocalDisk::Error::kNotSupported) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      open->temp = folder + "/" + NewTempName();
      error = disk->CreateNew(open->temp, permissions, &open->file);
      if (LocalDisk::Classify(error) != LocalDisk::Error::kExists) break;
    }
  }
  if (error != 0) {
    KLOG(Fail) << "Failed to create temporary file for \"" << path
               << "\", error: " << ErrorText(error);
    Remember(error, "create temporary file for", path);
    return ResultOf(error);
  }
  // open_ is set before the permission step so that Abandon, on failure, removes the named
  // temporary file.
  open_ = std::move(open);
  if (exists) {
    // The umask narrowed what CreateNew set; the target's bits stand.
    if (const int chmod_error = open_->file->SetPermissions(info.permissions);
        chmod_error != 0) {
      KLOG(Fail) << "Failed to set permissions of temporary file for \"" << path
                 << "\", error: " << ErrorText(chmod_error);
      Remember(chmod_error, "set permissions of temporary file for", path);
      Abandon();
      return ResultOf(chmod_error);
    }
  }
  // A calculator that cannot be made leaves the write unhashed, with no failure.
  if (write_hash_type_ != SomeHash::None) {
    open_->calculator = SomeHash::CreateCalculator(write_hash_type_);
    if (open_->calculator) open_->calculator->Begin();
  }
  return Succeeded;
}

// Any failure here calls Abandon, so the caller must open the file again rather than retry the
// block.
Result LocalDiskFileSystem::WriteFileImpl(const uint8_t* data, size_t size) {
  if (!open_ || !open_->writing) {
    KLOG(Fail) << "No file is open for writing.";
    return Failed;
  }
  if (stop_.load()) {
    Abandon();
    return Stopped;
  }
  // written never exceeds size, so the subtraction cannot wrap. Example: size 10 and written 8, a
  // block of 3 gives 3 > 2 and the write fails.
  if (size > open_->size - open_->written) {
    KLOG(Fail) << "More bytes than the file's size of " << open_->size << ": \"" << open_->path
               << "\"";
    Abandon();
    return Failed;
  }
  if (const int error = open_->file->Write(data, size); error != 0) {
    KLOG(Fail) << "Failed to write \"" << open_->path << "\", error: " << ErrorText(error);
    Remember(error, "write", open_->path);
    Abandon();
    return ResultOf(error);
  }
  if (open_->calculator) open_->calculator->Feed(data, size);
  open_->written += size;
  return Succeeded;
}

// The steps run in order: time, sync, name, close, recheck, rename, folder sync. The content is
// synced before any rename puts it in place.
Result LocalDiskFileSystem::FinishWrite(FileProperties* properties) {
  // FinishFileImpl has already made sure open_ is set.
  Open& open = *open_;
  LocalDisk* disk = LocalDisk::Default();
  if (open.written != open.size) {
    KLOG(Fail) << "Written " << open.written << " bytes of " << open.size << ": \"" << open.path
               << "\"";
    Abandon();
    return Failed;
  }
  // No time (0) leaves the time of the write.
  const uint64_t time = properties != nullptr ? properties->time : open.time;
  // Each failure before the rename goes through here: logged, remembered, and the temporary file
  // removed by Abandon.
  auto fail = [&](const char* what, int error) {
    KLOG(Fail) << "Failed to " << what << " \"" << open.path << "\", error: " << ErrorText(error);
    Remember(error, what, open.path);
    Abandon();
    return ResultOf(error);
  };
  if (time != 0) {
    if (const int error = open.file->SetModificationTime(static_cast<int64_t>(time)); error != 0) {
      return fail("set the time of", error);
    }
  }
  if (const int error = open.file->Sync(); error != 0) return fail("sync", error);
  if (open.unnamed) {
    // A name beside the target first: linking cannot replace a file, and
    // the rename below replaces the target in one step.
    int error = 0;
    // Up to four names are tried; only kExists moves on to another, and temp is set only once a
    // link succeeds, so Abandon removes just that name.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const NativePath temp = open.folder + "/" + NewTempName();
      error = open.file->LinkAs(temp);
      if (error == 0) open.temp = temp;
      if (LocalDisk::Classify(error) != LocalDisk::Error::kExists) break;
    }
    if (error != 0) return fail("name the temporary file of", error);
  }
  if (const int error = open.file->Close(); error != 0) return fail("close", error);
  if (!open.create) {
    // What the user did to the target since the open stands: a save while
    // the copy was made is not replaced.
    LocalDisk::FileInfo now;
    const int error = disk->Stat(open.target, false, &now);
    if (error != 0 && LocalDisk::Classify(error) != LocalDisk::Error::kNotFound) {
      return fail("look at", error);
    }
    // A target that vanished and one that no longer matches target_info both count as a change.
    if ((error == 0) != open.target_existed ||
        (error == 0 && !SameFile(open.target_info, now))) {
      KLOG(Fail) << "File to overwrite changed meanwhile: \"" << open.path << "\"";
      Abandon();
      return Conflict;
    }
  }
  // A create must not replace a file that appeared since the open, so it uses the no-replace
  // rename and turns kExists into Conflict; an overwrite replaces the target in one rename.
  const int rename_error = open.create ? disk->RenameNoReplace(open.temp, open.target)
                                       : disk->Rename(open.temp, open.target);
  if (rename_error != 0) {
    if (LocalDisk::Classify(rename_error) == LocalDisk::Error::kExists) {
      KLOG(Fail) << "File to create appeared meanwhile: \"" << open.path << "\"";
      Abandon();
      return Conflict;
    }
    return fail("put in place", rename_error);
  }
  // open_ is emptied without Abandon: the temporary name is now the target and must not be
  // removed. The hash is handed out only when the caller passed properties.
  std::unique_ptr<Open> done = std::move(open_);
  if (properties != nullptr && done->calculator) properties->hash = done->calculator->Finish();
  // The file is in place; what remains is making its name durable.
  if (const int error = disk->SyncDirectory(ParentOf(done->target)); error != 0) {
    KLOG(Fail) << "Failed to sync the folder of \"" << done->path
               << "\", error: " << ErrorText(error);
    Remember(error, "sync the folder of", done->path);
    // The file stays in place even when this fails; the error only reports that its folder was not
    // synced.
    return ResultOf(error);
  }
  return Succeeded;
}

// Succeeds whether or not a file was open.
Result LocalDiskFileSystem::InterruptImpl() {
  Abandon();
  return Succeeded;
}

Result LocalDiskFileSystem::FinishFileImpl(FileProperties* properties) {
  if (!open_) {
    KLOG(Fail) << "No file is open.";
    return Failed;
  }
  // writing picks the half: FinishWrite puts the file in place, FinishRead checks that it did not
  // change.
  return open_->writing ? FinishWrite(properties) : FinishRead();
}

// ---- reading

Result LocalDiskFileSystem::OpenFileForReadImpl(const std::string& path, uint64_t offset,
                                                uint64_t end, uint64_t file_size,
                                                FileProperties* properties) {
  if (open_) {
    KLOG(Fail) << "Another file is open, cannot read \"" << path << "\"";
    return Failed;
  }
  if (const Result checked = CheckPath(path); checked != Succeeded) return checked;
  if (stop_.load()) return Stopped;
  LocalDisk* disk = LocalDisk::Default();
  const NativePath native = NativePathOf(path);
  LocalDisk::FileInfo link_info;
  // The path is looked at before Open could follow a link; a failed stat is left for Open to
  // report.
  if (disk->Stat(native, false, &link_info) == 0 && link_info.is_symlink) {
    KLOG(Fail) << "Not reading a symbolic link: \"" << path << "\"";
    return NotPermittedSymlink;
  }
  auto open = std::make_unique<Open>();
  open->path = path;
  // OpenResultOf turns a scanner's block into VirusInfected; that case is logged without the path
  // and not remembered.
  if (const int error = disk->Open(native, LocalDisk::OpenMode::kRead, &open->file); error != 0) {
    if (OpenResultOf(error) == VirusInfected) {
      KLOG(Fail) << "Virus detected. Failed to open file handle.";
    } else {
      KLOG(Fail) << "Failed to open \"" << path << "\" for reading, error: " << ErrorText(error);
      Remember(error, "open", path);
    }
    return OpenResultOf(error);
  }
  // Size and time come from the open handle, so the checks below are about the very file being
  // read.
  if (const int error = open->file->Info(&open->info); error != 0) {
    KLOG(Fail) << "Failed to look at \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "look at", path);
    return ResultOf(error);
  }
  const LocalDisk::FileInfo& info = open->info;
  if (!info.is_regular) {
    KLOG(Fail) << "Not a regular file: \"" << path << "\"";
    return Failed;
  }
  // file_size must match; with properties given, their size and whole-second time must match as
  // well. Nanoseconds are not compared here.
  const bool changed = info.size != file_size ||
                       (properties != nullptr &&
                        (info.size != properties->size ||
                         static_cast<uint64_t>(info.mtime) != properties->time));
  if (changed) {
    KLOG(Fail) << "File has changed: \"" << path << "\", size " << info.size << ", time "
               << info.mtime;
    return Conflict;
  }
  // For a 100-byte file, offset 40 with end 100 passes; end 101, or offset 60 with end 50, fails.
  // An empty range, offset equal to end, is allowed.
  if (offset > end || end > info.size) {
    KLOG(Fail) << "Bad range " << offset << "-" << end << " of \"" << path << "\" of "
               << info.size << " bytes";
    return Failed;
  }
  // Each return before open_ is set drops the local open, which closes the handle.
  if (const int error = open->file->Seek(offset); error != 0) {
    KLOG(Fail) << "Failed to seek in \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "seek in", path);
    return ResultOf(error);
  }
  open->position = offset;
  open->end = end;
  open_ = std::move(open);
  return Succeeded;
}

Result LocalDiskFileSystem::ReadFileImpl(uint8_t* buffer, size_t requested, size_t* count) {
  *count = 0;
  if (!open_ || open_->writing) {
    KLOG(Fail) << "No file is open for reading.";
    return Failed;
  }
  if (stop_.load()) {
    Abandon();
    return Stopped;
  }
  // Never reads past end: with end 100 and position 96, a request of 64 reads at most 4 bytes.
  const size_t wanted =
      static_cast<size_t>(std::min<uint64_t>(requested, open_->end - open_->position));
  // A count of 0 with Succeeded means the range is used up.
  if (wanted == 0) return Succeeded;
  size_t got = 0;
  if (const int error = open_->file->Read(buffer, wanted, &got); error != 0) {
    KLOG(Fail) << "Failed to read \"" << open_->path << "\", error: " << ErrorText(error);
    Remember(error, "read", open_->path);
    Abandon();
    return ResultOf(error);
  }
  // got may be less than wanted; position follows what was actually read.
  open_->position += got;
  *count = got;
  return Succeeded;
}

// Copies what it needs before Abandon destroys open_, so the handle is closed whether the check
// passes or not. Size and modification time, to the nanosecond, must equal those seen at the open.
Result LocalDiskFileSystem::FinishRead() {
  LocalDisk::FileInfo now;
  const int error = open_->file->Info(&now);
  const LocalDisk::FileInfo before = open_->info;
  const std::string path = open_->path;
  Abandon();
  if (error != 0) {
    KLOG(Fail) << "Failed to look at \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "look at", path);
    return ResultOf(error);
  }
  if (now.size != before.size || now.mtime != before.mtime || now.mtime_nsec != before.mtime_nsec) {
    KLOG(Fail) << "File changed while being read: \"" << path << "\"";
    return Conflict;
  }
  return Succeeded;
}

// ---- items

Result LocalDiskFileSystem::ReadInodeImpl(const std::string& path, uint64_t* inode) {
  // Links are not refused here; the inode is whatever this stat reports.
  if (const Result checked = CheckPath(path); checked != Succeeded) return checked;
  LocalDisk::FileInfo info;
  if (const int error = LocalDisk::Default()->Stat(NativePathOf(path), false, &info); error != 0) {
    KLOG(Fail) << "Failed to look at \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "look at", path);
    return ResultOf(error);
  }
  *inode = info.inode;
  return Succeeded;
}

// The hash is left empty and the time is in whole seconds; links and non-regular items are
// refused.
utils::ValueOrError<FileSystem::FileProperties, Result> LocalDiskFileSystem::ReadFilePropsImpl(
    std::string_view path) {
  using Answer = utils::ValueOrError<FileProperties, Result>;
  if (const Result checked = CheckPath(path); checked != Succeeded) return Answer::Error(checked);
  LocalDisk::FileInfo info;
  const std::string item(path);
  if (const int error = LocalDisk::Default()->Stat(NativePathOf(item), false, &info); error != 0) {
    KLOG(Fail) << "Failed to look at \"" << item << "\", error: " << ErrorText(error);
    Remember(error, "look at", item);
    return Answer::Error(ResultOf(error));
  }
  if (info.is_symlink) {
    KLOG(Fail) << "A symbolic link: \"" << item << "\"";
    return Answer::Error(NotPermittedSymlink);
  }
  if (!info.is_regular) {
    KLOG(Fail) << "Not a regular file: \"" << item << "\"";
    return Answer::Error(Failed);
  }
  return Answer::Value(FileProperties(SomeHash(), info.inode, info.size,
                                      static_cast<uint64_t>(info.mtime), IsReadonly(info)));
}

// Makes one level. An existing folder counts as success and still fills properties, while an
// existing item that is not a folder gives Conflict; the stat runs even after a failed make to
// tell the two apart.
Result LocalDiskFileSystem::CreateFolderImpl(const std::string& path,
                                             FolderProperties* properties) {
  if (const Result checked = CheckPath(path); checked != Succeeded) return checked;
  LocalDisk* disk = LocalDisk::Default();
  const NativePath native = NativePathOf(path);
  const int error = disk->MakeDirectory(native, kNewFolderPermissions);
  LocalDisk::FileInfo info;
  const int stat_error = disk->Stat(native, false, &info);
  if (error != 0 && (LocalDisk::Classify(error) != LocalDisk::Error::kExists ||
                     stat_error != 0 || !info.is_directory)) {
    KLOG(Fail) << "Failed to create folder \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "create folder", path);
    return LocalDisk::Classify(error) == LocalDisk::Error::kExists ? Conflict : ResultOf(error);
  }
  if (stat_error != 0) {
    KLOG(Fail) << "Failed to look at \"" << path << "\", error: " << ErrorText(stat_error);
    Remember(stat_error, "look at", path);
    return ResultOf(stat_error);
  }
  if (properties != nullptr) {
    properties->inode = info.inode;
    properties->time = static_cast<uint64_t>(info.mtime);
    properties->readonly = IsReadonly(info);
  }
  return Succeeded;
}

// Anything that is not a folder is removed, links included; the hash is compared only for a
// regular file.
Result LocalDiskFileSystem::DeleteFileImpl(const OverwriteControl& control,
                                           const std::string& path) {
  if (const Result checked = CheckPath(path); checked != Succeeded) return checked;
  LocalDisk* disk = LocalDisk::Default();
  const NativePath native = NativePathOf(path);
  LocalDisk::FileInfo info;
  if (const int error = disk->Stat(native, false, &info); error != 0) {
    KLOG(Fail) << "Failed to look at \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "look at", path);
    return ResultOf(error);
  }
  if (info.is_directory) {
    KLOG(Fail) << "A folder, not a file: \"" << path << "\"";
    return Conflict;
  }
  if (!control.hash.IsEmpty() && info.is_regular) {
    SomeHash hash;
    uint64_t size = 0;
    const Result hashed = LocalFileSystemUtils::CalculateFileHashAndSize(
        native, control.hash.Type(), &hash, &size, nullptr);
    if (hashed != Succeeded) return hashed;
    if (!(hash == control.hash)) {
      KLOG(Fail) << "File to delete has changed: \"" << path << "\"";
      return Conflict;
    }
  }
  if (const int error = disk->RemoveFile(native); error != 0) {
    KLOG(Fail) << "Failed to delete \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "delete", path);
    return ResultOf(error);
  }
  // The folder sync makes the removal durable; its result does not change the answer.
  disk->SyncDirectory(ParentOf(native));
  return Succeeded;
}

// The error of RemoveDirectory is passed through ResultOf, so a missing folder gives ItemMissed.
Result LocalDiskFileSystem::DeleteFolderImpl(const std::string& path) {
  if (const Result checked = CheckPath(path); checked != Succeeded) return checked;
  if (const int error = LocalDisk::Default()->RemoveDirectory(NativePathOf(path)); error != 0) {
    KLOG(Fail) << "Failed to delete folder \"" << path << "\", error: " << ErrorText(error);
    Remember(error, "delete folder", path);
    return ResultOf(error);
  }
  return Succeeded;
}

// The source's hash is checked, then the move is the same rename MoveFolderImpl does for folders;
// the node and the destination's control are not used.
Result LocalDiskFileSystem::MoveFileImpl(const FileNode&, const OverwriteControl& from,
                                         const std::string& from_path, const OverwriteControl&,
                                         const std::string& to_path) {
  if (const Result checked = CheckPath(from_path); checked != Succeeded) return checked;
  if (const Result checked = CheckPath(to_path); checked != Succeeded) return checked;
  const NativePath source = NativePathOf(from_path);
  if (!from.hash.IsEmpty()) {
    SomeHash hash;
    uint64_t size = 0;
    const Result hashed = LocalFileSystemUtils::CalculateFileHashAndSize(
        source, from.hash.Type(), &hash, &size, nullptr);
    if (hashed != Succeeded) return hashed;
    if (!(hash == from.hash)) {
      KLOG(Fail) << "File to move has changed: \"" << from_path << "\"";
      return Conflict;
    }
  }
  return MoveFolderImpl(from_path, to_path);
}

// Keeps only the latest failure; each call replaces the one before.
void LocalDiskFileSystem::Remember(int error, const char* action, const std::string& path) {
  last_error_ = {error, action, path};
}

// The no-replace rename turns an existing destination into Conflict rather than overwriting it.
// Both parent folders are synced so the move is durable on each side, the source's only when it
// differs.
Result LocalDiskFileSystem::MoveFolderImpl(const std::string& from_path,
                                           const std::string& to_path) {
  if (const Result checked = CheckPath(from_path); checked != Succeeded) return checked;
  if (const Result checked = CheckPath(to_path); checked != Succeeded) return checked;
  LocalDisk* disk = LocalDisk::Default();
  const NativePath source = NativePathOf(from_path);
  const NativePath destination = NativePathOf(to_path);
  if (const int error = disk->RenameNoReplace(source, destination); error != 0) {
    KLOG(Fail) << "Failed to move \"" << from_path << "\" to \"" << to_path
               << "\", error: " << ErrorText(error);
    Remember(error, "move", from_path);
    return LocalDisk::Classify(error) == LocalDisk::Error::kExists ? Conflict : ResultOf(error);
  }
  disk->SyncDirectory(ParentOf(destination));
  if (ParentOf(source) != ParentOf(destination)) disk->SyncDirectory(ParentOf(source));
  return Succeeded;
}

// ---- listing

Result LocalDiskFileSystem::ListTree(FolderNode* root) {
  // Rebuilds root from the disk depth-first with an explicit stack, so deep trees need no
  // recursion. A listing error or a stop returns at once and leaves root partly filled.
  root->Clear();
  LocalDisk* disk = LocalDisk::Default();
  struct Level {
    NativePath native;
    FolderNode* folder;
  };
  std::vector<Level> pending = {{root_, root}};
  // Reused for each folder in turn.
  std::vector<LocalDisk::DirEntry> entries;
  while (!pending.empty()) {
    const Level level = std::move(pending.back());
    pending.pop_back();
    if (const int error = disk->ReadDirectory(level.native, &entries); error != 0) {
      KLOG(Fail) << "Failed to list folder \"" << level.native << "\", error: "
                 << ErrorText(error);
      Remember(error, "list folder", level.native);
      return ResultOf(error);
    }
    for (LocalDisk::DirEntry& entry : entries) {
      if (stop_.load()) return Stopped;
      const LocalDisk::FileInfo& info = entry.info;
      // Skipped: this file system's temporary files, links and devices, names the path checks
      // reject, and names that are not UTF-8.
      if (IsTempName(entry.name) || (!info.is_regular && !info.is_directory)) continue;
      if (PathProblem(entry.name) != Succeeded) continue;
      // The tree holds UTF-8 names only.
      if (utils::Utf8StrSymbolLength(entry.name) == 0) {
        KLOG(Info) << "Skipping a name that is not UTF-8: \""
                   << utils::SafePrintBinary(entry.name) << "\"";
        continue;
      }
      const uint64_t time = static_cast<uint64_t>(info.mtime);
      if (info.is_directory) {
        ChildIter<FolderNode> where;
        // Built before the name is moved into CreateFolder.
        const std::string native = level.native + "/" + entry.name;
        // Only a folder that CreateFolder accepted is descended into.
        if (level.folder->CreateFolder(std::move(entry.name), &where, info.inode, time,
                                       IsReadonly(info), false)) {
          pending.push_back({native, where.node});
        }
      } else {
        level.folder->CreateFile(std::move(entry.name), nullptr, info.size, SomeHash(), time,
                                 info.inode, IsReadonly(info), false);
      }
    }
  }
  return Succeeded;
}

// A relative path is joined to folder: "a/b.txt" with folder "/data/Sync" gives
// "/data/Sync/a/b.txt", and folder "/data/Sync/" adds no second slash. An absolute path, an empty
// one, or folder "." leave it as it is.
std::string DescribeDiskFailure(const LocalDiskFileSystem::DiskError& error,
                                const std::string& folder) {
  std::string path = error.path;
  if (!path.empty() && path.front() != '/' && folder != ".") {
    path = folder + (folder.back() == '/' ? "" : "/") + path;
  }
  const std::string quoted = "'" + path + "'";
  // Known classes get fixed texts; action is the verb phrase given to Remember, so a failed stat
  // reads "cannot look at 'x'".
  switch (LocalDisk::Classify(error.error)) {
    case LocalDisk::Error::kNoSpace: return "no space left on the device writing " + quoted;
    case LocalDisk::Error::kIsDirectory: return quoted + " is a folder";
    case LocalDisk::Error::kAccessDenied:
    case LocalDisk::Error::kReadOnly:
      return "permission denied: cannot " + error.action + " " + quoted;
    default: break;
  }
  std::string text = Platform::Default()->ErrorText(error.error);
  // Lower-cases the first letter so the platform's text reads on after the colon, as in "cannot
  // delete 'x': " followed by it.
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return "cannot " + error.action + " " + quoted + ": " + text;
}
