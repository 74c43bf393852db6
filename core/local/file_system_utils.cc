/*
 * Wraps local file operations behind string paths: existence and directory checks, removal,
 * renames, copies, directory creation, moves across disks, folder and file sizes, and the
 * executable's version. Each path goes through LocalFileSystemUtils to a native path before
 * Boost.Filesystem or LocalDisk acts on it. Public functions log their failures and return a bool,
 * while Report hands the final error_code to an optional out-parameter. File copies all go through
 * CopyOneFile's block loop over LocalDisk, and the move functions try a rename first, falling back
 * to copy-then-remove.
 */
#include "core/local/file_system_utils.h"

#include <QString>
#include <QStringList>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <vector>

#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/local/local_file_system_utils.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"
#include "core/settings/app_info.h"
#include "core/text/encoding_utils.h"

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace utils {
namespace {

// Where the caller asked for it, the final error code.
bool Report(bool ok, const error_code& code, error_code* ec) {
  // ec may be null. When given, it is always overwritten, with an empty code on success.
  if (ec != nullptr) *ec = code;
  return ok;
}

fs::path Native(const std::string& path) {
  return fs::path(LocalFileSystemUtils::ToNativeAbsolutePath(path));
}

error_code Errc(boost::system::errc::errc_t value) {
  return boost::system::errc::make_error_code(value);
}

// Copies one file's bytes, the new file taking the source's permission
// bits under the umask; fails when |to| exists. Not fs::copy_file: Boost
// 1.74 copies with copy_file_range alone, which the kernel refuses with
// EXDEV between two file systems, and leaves the empty target behind. A
// failed copy removes the file it made.
error_code CopyOneFile(const fs::path& from, const fs::path& to) {
  // A 256 KiB buffer, allocated once per copy and reused for every block.
  constexpr size_t kBlock = 256 * 1024;
  LocalDisk* disk = LocalDisk::Default();
  std::unique_ptr<LocalDisk::File> source;
  LocalDisk::FileInfo info;
  int error = disk->Open(from.string(), LocalDisk::OpenMode::kRead, &source);
  // Each step runs only while error is still 0, so the first failure is the one returned.
  if (error == 0) error = source->Info(&info);
  if (error == 0 && !info.is_regular) {
    // A directory source gets kIsDirectory; any other non-regular source gets kOther.
    error = LocalDisk::CodeOf(info.is_directory ? LocalDisk::Error::kIsDirectory
                                                : LocalDisk::Error::kOther);
  }
  std::unique_ptr<LocalDisk::File> target;
  // The new file takes the source's permission bits, read from info above.
  if (error == 0) error = disk->CreateNew(to.string(), info.permissions, &target);
  // Nothing has been created yet, so an early return here leaves no file to remove.
  if (error != 0) return error_code(error, boost::system::system_category());
  std::vector<uint8_t> buffer(kBlock);
  for (;;) {
    size_t got = 0;
    error = source->Read(buffer.data(), buffer.size(), &got);
    // A read of 0 bytes is end of file and ends the loop with error still 0.
    if (error != 0 || got == 0) break;
    error = target->Write(buffer.data(), got);
    if (error != 0) break;
  }
  // Close runs even after a failed read or write. Its error counts only when the copy itself
  // succeeded.
  const int closed = target->Close();
  if (error == 0) error = closed;
  // RemoveFile's own result is ignored, so the returned code stays the copy's error.
  if (error != 0) disk->RemoveFile(to.string());
  return error_code(error, boost::system::system_category());
}

bool ExistsNoFollow(const fs::path& path) {
  error_code ignored;
  // symlink_status makes a dangling link count as existing. A failed query gives an unknown
  // status, which counts as absent.
  return fs::exists(fs::symlink_status(path, ignored));
}

// The directory status query; false with |code| set when it failed for
// another reason than a missing path.
bool StatusOf(const std::string& path, fs::file_status* status, error_code* code) {
  *status = fs::status(Native(path), *code);
  // A missing path is not a failure: the code is cleared, so PathExists("/no/such") returns false
  // with an empty ec.
  if (*code && fs::status_known(*status) && status->type() == fs::file_not_found) code->clear();
  if (*code) {
    KLOG(Fail) << "Failed check path exists, error: " << code->message() << ", path: \"" << path
               << "\"";
    return false;
  }
  return true;
}

}  // namespace

bool PathExists(const std::string& path, error_code* ec) {
  fs::file_status status;
  error_code code;
  const bool ok = StatusOf(path, &status, &code);
  return Report(ok && fs::exists(status), code, ec);
}

bool IsDirectory(const std::string& path, error_code* ec) {
  fs::file_status status;
  error_code code;
  const bool ok = StatusOf(path, &status, &code);
  return Report(ok && fs::is_directory(status), code, ec);
}

bool Remove(const std::string& path, error_code* ec) {
  error_code code;
  const bool removed = fs::remove(Native(path), code);
  // fs::remove returns false without an error when nothing was there. That case becomes
  // no_such_file_or_directory, so removing a missing file fails.
  if (!removed && !code) code = Errc(boost::system::errc::no_such_file_or_directory);
  if (code) {
    KLOG(Fail) << "Failed remove, error: " << code.message() << ", file: \"" << path << "\"";
    return Report(false, code, ec);
  }
  return Report(true, code, ec);
}

bool RemoveRecursively(const std::string& path, error_code* ec) {
  error_code code;
  // remove_all on a missing path sets no error, so removing nothing succeeds.
  fs::remove_all(Native(path), code);
  if (code) {
    KLOG(Fail) << "Failed recursive remove, error: " << code.message() << ", path: \"" << path
               << "\"";
  }
  return Report(!code, code, ec);
}

bool Rename(const std::string& from, const std::string& to, error_code* ec) {
  error_code code;
  fs::rename(Native(from), Native(to), code);
  if (code) {
    KLOG(Fatal) << "Failed rename, error: " << code.message() << ", from: \"" << from
                << "\", to: \"" << to << "\"";
  }
  return Report(!code, code, ec);
}

bool CopyFileW(const std::string& from, const std::string& to, error_code* ec) {
  error_code code;
  // Always through CopyOneFile, so an existing target is never overwritten.
  code = CopyOneFile(Native(from), Native(to));
  if (code) {
    KLOG(Fail) << "Failed copy, error: " << code.message() << ", from: \"" << from << "\", to: \""
               << to << "\"";
  }
  return Report(!code, code, ec);
}

bool CreateDirectoryCL(const std::string& path, bool ok_if_exists, error_code* ec) {
  error_code code;
  bool created = false;
  fs::path accumulated;
  // Builds the path one component at a time. For "/a/b/c" where only "/a" exists, "/" and "/a" are
  // skipped, then "/a/b" and "/a/b/c" are created and created becomes true.
  for (const fs::path& component : Native(path)) {
    // A trailing "/" shows up as an empty component (or "." in older
    // versions): nothing to create.
    if (component.empty() || component == ".") continue;
    accumulated /= component;
    error_code ignored;
    // Errors of this check are ignored. A plain file standing at a component is skipped here, and
    // the next create_directory beneath it then fails.
    if (fs::exists(accumulated, ignored)) continue;
    if (!fs::create_directory(accumulated, code) || code) {
      // create_directory returns false without an error when the directory appeared meanwhile.
      // That case is reported as file_exists.
      if (!code) code = Errc(boost::system::errc::file_exists);
      KLOG(Fail) << "Failed to create directory, error: " << code.message() << ", path: \""
                 << path << "\"";
      return Report(false, code, ec);
    }
    created = true;
  }
  // When every component already existed, the result is just ok_if_exists, with an empty code.
  return Report(created || ok_if_exists, code, ec);
}

bool CopyRecursively(const std::string& from, const std::string& to, bool replace,
                     error_code* ec) {
  error_code code;
  const fs::path source = Native(from);
  const fs::path destination = Native(to);
  // symlink_status does not follow links, so a symlink source is neither directory nor regular
  // file and falls to the final branch.
  const fs::file_status status = fs::symlink_status(source, code);
  if (fs::is_directory(status)) {
    code.clear();
    // create_directories does not fail on an existing directory, so copying into one merges into
    // it.
    fs::create_directories(destination, code);
    if (code) {
      KLOG(Fail) << "Failed create \"" << to << "\", error: " << code.message();
      return Report(false, code, ec);
    }
    fs::directory_iterator it(source, code);
    for (; !code && it != fs::directory_iterator(); it.increment(code)) {
      const std::string name = it->path().filename().string();
      // Children are named from the caller's strings, and each recursive call converts them
      // through Native again.
      const std::string entry_from = (fs::path(from) / name).string();
      const std::string entry_to = (fs::path(to) / name).string();
      // code is shared with the iterator: a failed child ends the loop with its code, and a
      // successful child leaves it empty so increment can go on.
      if (!CopyRecursively(entry_from, entry_to, replace, &code)) {
        KLOG(Fail) << "Failed copy \"" << entry_from << "\" to \"" << entry_to
                   << "\". error: " << code.message();
        return Report(false, code, ec);
      }
    }
    if (code) {
      KLOG(Fail) << "Failed to list directory \"" << from << "\", error: " << code.message();
      return Report(false, code, ec);
    }
    return Report(true, code, ec);
  }
  if (fs::is_regular_file(status)) {
    code.clear();
    if (ExistsNoFollow(destination)) {
      if (!replace) {
        KLOG(Info) << "File already exists in destination: " << to;
        return Report(false, Errc(boost::system::errc::file_exists), ec);
      }
      KLOG(Info) << "Replacing existing file: " << to;
      // The old file is gone before the copy starts, so a failed copy leaves neither the old nor a
      // new file at |to|.
      fs::remove(destination, code);
      if (code) {
        KLOG(Fail) << "Failed remove existing file: " << to << ", error: " << code.message();
        return Report(false, code, ec);
      }
    }
    code = CopyOneFile(source, destination);
    if (code) {
      KLOG(Fail) << "Failed copy \"" << from << "\" to \"" << to << "\". error: "
                 << code.message();
      return Report(false, code, ec);
    }
    return Report(true, code, ec);
  }
  KLOG(Fail) << "Skipping copy, not a regular file: " << from;
  // A source that is neither directory nor regular file gets not_supported when the status query
  // set no code of its own.
  if (!code) code = Errc(boost::system::errc::not_supported);
  return Report(false, code, ec);
}

bool MoveCrossDisk(const std::string& from, const std::string& to, error_code* ec) {
  error_code code;
  fs::rename(Native(from), Native(to), code);
  if (code == boost::system::errc::cross_device_link) {
    KLOG(Info) << "Renaming across disks is not possible. Copying from " << from << " to " << to;
    // Short-circuit: when the copy fails, the source is kept. When the copy succeeds but removal
    // fails, ec holds the removal's error.
    return CopyFileW(from, to, ec) && Remove(from, ec);
  }
  // Any other failure of the rename is a failure of the move.
  return Report(!code, code, ec);
}

bool MoveDirCrossDisk(const std::string& from, const std::string& to, bool replace,
                      error_code* ec) {
  const fs::path source = Native(from);
  const fs::path destination = Native(to);
  const bool roots_differ = source.root_path() != destination.root_path();
  error_code code;
  fs::rename(source, destination, code);
  if (code == boost::system::errc::cross_device_link ||
      code == boost::system::errc::permission_denied || roots_differ) {
    KLOG(Info) << "Renaming directory across disks is not possible. Copying from " << from
               << " to " << to;
    // What was at |to| before is not this move's to take away.
    const bool destination_existed = ExistsNoFollow(destination);
    if (!CopyRecursively(from, to, replace, &code)) {
      KLOG(Fail) << "Failed copy \"" << from << "\" to \"" << to << "\".";
      // Only a tree this move created is removed. RemoveRecursively's result is ignored, and the
      // copy's code is reported.
      if (!destination_existed) RemoveRecursively(to);
      return Report(false, code, ec);
    }
    KLOG(Info) << "Removing source location: " << from;
    // Failing to remove the source is only logged; the move still reports success.
    if (!RemoveRecursively(from)) KLOG(Info) << "Failed remove old location: " << from;
    // A fresh empty code is reported, because code may still hold the rename's error.
    return Report(true, error_code(), ec);
  }
  return Report(!code, code, ec);
}

bool CalculateFolderSize(const std::string& path, uint64_t* size, error_code* ec,
                         bool continue_on_error, const std::atomic<bool>& stop) {
  *size = 0;
  error_code code;
  // On a stop or failure, *size keeps what was summed up to then.
  fs::recursive_directory_iterator it(Native(path), code);
  for (; !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
    // Checked once per entry. A stop returns false with an empty code.
    if (stop.load()) {
      KLOG(Special) << "Directory size calculation stopped for \"" << path << "\"";
      return Report(false, code, ec);
    }
    error_code entry_code;
    // Links are not followed, so a symlink adds nothing to the total.
    const fs::file_status status = it->symlink_status(entry_code);
    if (!fs::is_regular_file(status)) continue;
    const uint64_t file_size = fs::file_size(it->path(), entry_code);
    if (entry_code) {
      KLOG(Fail) << "Failed getting size for \"" << it->path().string() << "\", error "
                 << entry_code.message();
      // continue_on_error covers only per-file size errors. A listing error still ends the walk
      // through the loop condition.
      if (!continue_on_error) return Report(false, entry_code, ec);
      continue;
    }
    *size += file_size;
  }
  if (code) {
    KLOG(Fail) << "Failed to list directory \"" << path << "\"";
    return Report(false, code, ec);
  }
  return Report(true, code, ec);
}

std::optional<uint64_t> FileSize(std::string_view path) {
  uint64_t size = 0;
  int error = 0;
  std::FILE* file = Platform::Default()->OpenForReading(
      LocalFileSystemUtils::ToNativeAbsolutePath(std::string(path)), &size, &error);
  if (file == nullptr) {
    KLOG(Fail) << "Failed open file.";
    TallyLogger::instance().SendMetric("can_not_open_file", 1, "");
    return std::nullopt;
  }
  std::fclose(file);
  return size;
}

uint64_t FileSize(std::FILE* file, bool* ok) {
  *ok = false;
  // The caller's position is put back. A file of 1000 bytes read at offset 10 seeks to the end,
  // reads 1000, seeks back to 10 and returns 1000 with *ok true.
  const long position = std::ftell(file);
  if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  // The restore is tried before end is checked, and any failure returns 0 with *ok false.
  if (std::fseek(file, position, SEEK_SET) != 0 || end < 0) return 0;
  *ok = true;
  return static_cast<uint64_t>(end);
}

QString GetFileVersion(const QString& path) {
  const std::string native = LocalFileSystemUtils::ToNativePath(QStrToStrFast(path));
  LocalDisk* disk = LocalDisk::Default();
  LocalDisk::FileInfo info;
  if (const int error = disk->Stat(native, true, &info); error != 0) {
    if (LocalDisk::Classify(error) == LocalDisk::Error::kNotFound) {
      KLOG(Fatal) << "GetFileVersionInfoSize failed because the file not found: " << native;
    } else {
      KLOG(Fatal) << "Failed to get file version info size, path: " << native
                  << ", error: " << error;
    }
    return QString();
  }
  // Only the running program's executable has a version to give: its own.
  NativePath self;
  error_code code;
  const int error = disk->ExecutablePath(&self);
  if (error != 0) {
    KLOG(Fatal) << "Failed to get file version info, path: " << native
                << ", error: " << Platform::Default()->ErrorText(error);
    return QString();
  }
  // fs::equivalent compares file identity, not spelling, so another path to the same executable
  // passes. It sets code when either path cannot be queried.
  if (!fs::equivalent(fs::path(self), fs::path(native), code) || code) {
    KLOG(Fatal) << "Failed to get file version info size, path: " << native
                << ", error: " << LocalDisk::CodeOf(LocalDisk::Error::kNoData);
    return QString();
  }
  // "20.10.0141" is the fixed file version 20.10.141.0.
  const QStringList parts = QString::fromLatin1(AppInfo::Version()).split('.');
  uint32_t numbers[4] = {};
  for (int i = 0; i < 4 && i < parts.size(); ++i) numbers[i] = parts[i].toUInt() & 0xFFFF;
  return QString("%1.%2.%3.%4").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]).arg(numbers[3]);
}

}  // namespace utils
