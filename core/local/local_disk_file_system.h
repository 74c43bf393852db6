#ifndef KORVO_CORE_LOCAL_LOCAL_DISK_FILE_SYSTEM_H_
#define KORVO_CORE_LOCAL_LOCAL_DISK_FILE_SYSTEM_H_

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/export.h"
#include "core/hash/hashes.h"
#include "core/platform/local_disk.h"
#include "core/tree/file_system.h"

class FolderNode;

// A FileSystem over one folder of the local disk. Paths are relative to the
// folder ("a/b.txt"), in the tree's form; an empty, ".", ".." or otherwise
// non-canonical path, or a name with a zero byte, is BadName, and a name
// longer than the disk allows NameTooLong.
//
// A write goes to a temporary file beside the target with the target's
// permissions (0644 under the umask for a new file): one without a name
// where the disk can make one, so that a process killed while writing
// leaves nothing, else one named ".korvo-<16 hex digits>.tmp", created
// exclusively and locked while it is made. FinishFileImpl syncs it, sets its
// modification time, names it, renames it over the target and syncs the
// folder, so the target is always either the old file or the new one. An
// overwrite notes the target's identity (device, inode, size, modification
// time to the nanosecond) at the open and ends in Conflict, the target
// kept, when it differs just before the rename: what a user saved meanwhile
// is not replaced. InterruptImpl and every failure remove the temporary
// file. The first write into a folder removes the named temporary files
// there that no living process holds.
// A read fails with Conflict when the file's size or modification time
// differs from the properties the caller passed, at the open or by the
// finish. One file is open at a time; one thread uses the object at a time,
// and Stop() may come from any thread.
class KORVO_EXPORT LocalDiskFileSystem : public FileSystem {
 public:
  // |root|: an existing folder.
  explicit LocalDiskFileSystem(NativePath root);
  ~LocalDiskFileSystem() override;

  void Start() override;
  // Makes the open read or write, and a listing, fail with Stopped at their
  // next step.
  void Stop() override;

  // The hash that FinishFileImpl of a write stores in |properties->hash|:
  // the written bytes hashed as |type| does. None (the default) asks for
  // none and leaves |properties->hash| alone.
  void SetHashTypeOfWrites(SomeHash::HashType type);

  // Fills |root| (cleared first) with the folder's subfolders and regular
  // files: names, sizes, modification times, inodes and read-only flags;
  // hashes stay empty (LocalFileSystemUtils::CalculateFileHashAndSize gives
  // one). Symbolic links, other special files, names the tree cannot hold
  // and this file system's own temporary files are left out.
  Result ListTree(FolderNode* root);

  // The native path of |path| under the folder.
  NativePath NativePathOf(const std::string& path) const;

  Result WriteFileImpl(const uint8_t* data, size_t size) override;
  Result FinishFileImpl(FileProperties* properties) override;
  Result InterruptImpl() override;
  Result CreateFolderImpl(const std::string& path, FolderProperties* properties) override;
  // |control.hash|, when set, must be the file's current hash.
  Result DeleteFileImpl(const OverwriteControl& control, const std::string& path) override;
  // An empty folder only.
  Result DeleteFolderImpl(const std::string& path) override;
  // Fails with Conflict when |path| exists.
  Result CreateFileImpl(const OverwriteControl& control, const std::string& path,
                        FileProperties* properties, uint64_t size, uint64_t time,
                        uint64_t* start_offset, void* reserved) override;
  // Reads [offset, end) of a file of |file_size| bytes.
  Result OpenFileForReadImpl(const std::string& path, uint64_t offset, uint64_t end,
                             uint64_t file_size, FileProperties* properties) override;
  // Fails with Conflict when |path| is missing or, with |control.hash| set,
  // holds other content.
  Result OverwriteFileImpl(const OverwriteControl& control, const std::string& path,
                           FileProperties* properties, uint64_t size, uint64_t time,
                           uint64_t* start_offset) override;
  Result ReadFileImpl(uint8_t* buffer, size_t requested, size_t* count) override;
  Result ReadInodeImpl(const std::string& path, uint64_t* inode) override;
  utils::ValueOrError<FileProperties, Result> ReadFilePropsImpl(std::string_view path) override;
  // Refuses to replace an existing file (Conflict).
  Result MoveFileImpl(const FileNode& file, const OverwriteControl& from,
                      const std::string& from_path, const OverwriteControl& to,
                      const std::string& to_path) override;
  Result MoveFolderImpl(const std::string& from_path, const std::string& to_path) override;

  // The last failure of the disk, for a user's message: the error number,
  // what was being done ("write", "create folder", ...) and the item's path
  // below the root (or the native path where no item was meant). Read from
  // the thread that uses the file system.
  struct DiskError {
    int error = 0;
    std::string action;
    std::string path;
  };
  const DiskError& LastDiskError() const { return last_error_; }

 private:
  struct Open;

  // Keeps the failure for LastDiskError(); the caller logs it.
  void Remember(int error, const char* action, const std::string& path);

  Result OpenForWrite(bool create, const OverwriteControl& control, const std::string& path,
                      FileProperties* properties, uint64_t size, uint64_t time,
                      uint64_t* start_offset);
  Result FinishWrite(FileProperties* properties);
  Result FinishRead();
  // Closes the open file; a write's temporary file goes.
  void Abandon();

  const NativePath root_;
  std::atomic<bool> stop_{false};
  SomeHash::HashType write_hash_type_ = SomeHash::None;
  std::unique_ptr<Open> open_;
  // The folders written into, swept of stale temporary files once each.
  std::set<NativePath> swept_folders_;
  DiskError last_error_;
};

// The failure of the local disk |error| in a few words for the user:
// "no space left on the device writing 'a/b'"; |folder| is the file
// system's root as the user named it ("." for the current folder).
KORVO_EXPORT std::string DescribeDiskFailure(const LocalDiskFileSystem::DiskError& error,
                                             const std::string& folder);

#endif  // KORVO_CORE_LOCAL_LOCAL_DISK_FILE_SYSTEM_H_
