// Whole-file helpers of LocalDisk, built on its primitive calls.

#include <atomic>
#include <cerrno>
#include <string>

#include "core/platform/local_disk.h"
#include "core/platform/platform.h"

int LocalDisk::ReadSmallFile(const NativePath& path, size_t max_size, std::string* data) {
  data->clear();
  std::unique_ptr<File> file;
  if (const int error = Open(path, OpenMode::kRead, &file); error != 0) return error;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (const int error = file->Read(buffer, sizeof(buffer), &got); error != 0) return error;
    data->append(buffer, got);
    if (data->size() > max_size) return EFBIG;
    if (got < sizeof(buffer)) return 0;
  }
}

int LocalDisk::WriteFileAtomically(const NativePath& path, const std::string& data,
                                   uint32_t permissions) {
  const size_t slash = path.rfind('/');
  const NativePath folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // One name per process and write: two threads writing one file at once
  // each replace it whole.
  static std::atomic<uint64_t> writes{0};
  const NativePath temporary = path + ".tmp" +
                               std::to_string(Platform::Default()->ProcessId()) + "-" +
                               std::to_string(writes.fetch_add(1));
  // A temporary file a killed run of this process id left behind.
  RemoveFile(temporary);
  std::unique_ptr<File> file;
  int error = CreateNew(temporary, permissions, &file);
  if (error != 0) return error;
  error = file->SetPermissions(permissions);
  if (error == 0) error = file->Write(data.data(), data.size());
  if (error == 0) error = file->Sync();
  const int closed = file->Close();
  if (error == 0) error = closed;
  if (error == 0) error = Rename(temporary, path);
  if (error != 0) {
    RemoveFile(temporary);
    return error;
  }
  // The new name is what must survive a crash; a folder that cannot be
  // flushed still has it.
  SyncDirectory(folder);
  return 0;
}

int LocalDisk::MakeDirectories(const NativePath& path, uint32_t permissions) {
  if (path.empty()) return 0;
  FileInfo info;
  if (Stat(path, true, &info) == 0) return info.is_directory ? 0 : ENOTDIR;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int error = MakeDirectories(path.substr(0, slash), permissions); error != 0) {
      return error;
    }
  }
  const int error = MakeDirectory(path, permissions);
  // Made by another in the meantime.
  return error == EEXIST ? 0 : error;
}

int LocalDisk::TryLockFile(const NativePath& path, uint32_t permissions,
                           std::unique_ptr<File>* held) {
  std::unique_ptr<File> created;
  const int error = CreateNew(path, permissions, &created);
  if (error != 0 && Classify(error) != Error::kExists) return error;
  created.reset();
  return Open(path, OpenMode::kReadWriteExclusive, held);
}
