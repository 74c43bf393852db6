#ifndef KORVO_CORE_PLATFORM_LOCAL_DISK_H_
#define KORVO_CORE_PLATFORM_LOCAL_DISK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/export.h"

// A path as the OS takes it: UTF-8 with "/" separators on Linux.
using NativePath = std::string;

// The files of the local disk, behind one interface so that tests can put a
// wrapper in front that fails a chosen call. Every call returns 0 or the C
// library's error code (errno); Classify tells what an error means and
// Platform::ErrorText gives its text. Never logs. Safe to call from any
// thread; one File is used by one thread at a time.
class KORVO_EXPORT LocalDisk {
 public:
  struct FileInfo {
    uint64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtime = 0;  // Unix seconds.
    uint32_t mtime_nsec = 0;
    uint32_t permissions = 0;  // The permission bits (07777).
    bool is_regular = false;
    bool is_directory = false;
    bool is_symlink = false;
  };
  struct DirEntry {
    std::string name;
    FileInfo info;  // Of the entry itself: a symbolic link is not followed.
  };

  // What an error code stands for, where callers treat it apart.
  enum class Error {
    kOther = 0,
    kNotFound,
    kNotDirectory,
    kExists,
    kNoSpace,
    kAccessDenied,
    kReadOnly,
    // An on-access scanner refused the open (its permission event denied it).
    kBlockedByScanner,
    // Another opener holds the file under an exclusive lock.
    kInUse,
    kCrossDevice,
    kNameTooLong,
    kIsDirectory,
    kNoData,
    // The file system cannot do what was asked (CreateUnnamed).
    kNotSupported,
  };
  static Error Classify(int code);
  // An error code of |kind|, for wrappers that make faults up.
  static int CodeOf(Error kind);

  // An open file; closed when destroyed.
  class KORVO_EXPORT File {
   public:
    virtual ~File();
    // Reads up to |size| bytes at the current position into |*done| bytes;
    // fewer than |size| only at the end of the file.
    virtual int Read(void* buffer, size_t size, size_t* done) = 0;
    // Writes all |size| bytes at the current position.
    virtual int Write(const void* data, size_t size) = 0;
    virtual int Seek(uint64_t offset) = 0;
    virtual int Info(FileInfo* info) = 0;
    // Flushes the file's data and metadata to the device.
    virtual int Sync() = 0;
    virtual int SetModificationTime(int64_t seconds) = 0;
    // Sets the permission bits exactly, whatever the umask.
    virtual int SetPermissions(uint32_t permissions) = 0;
    // Gives a file that CreateUnnamed made the name |path|, which must not
    // exist (kExists otherwise: never replaces). The file stays open.
    virtual int LinkAs(const NativePath& path) = 0;
    // Closes now and reports what closing found; later calls fail.
    virtual int Close() = 0;
  };

  enum class OpenMode {
    kRead,
    // Reading and writing, and no other opener that locks the file: fails
    // with kInUse while another open file description holds a lock on it,
    // and holds an exclusive lock of its own until closed.
    kReadWriteExclusive,
    // Reading, under a shared lock: fails with kInUse while another opener
    // holds an exclusive lock on the file (a writer: kReadWriteExclusive,
    // or a file being made by CreateNew or CreateUnnamed); other shared
    // openers are welcome. Fails with kIsDirectory for a folder. A FIFO or
    // device does not block the open.
    kReadShared,
  };

  virtual ~LocalDisk();

  // This OS's implementation. Owned by the library; never delete it.
  static LocalDisk* Default();
  // Replaces what Default() returns until called again; returns the
  // previous one. For tests: set it before other threads use the disk.
  static LocalDisk* SetDefaultForTesting(LocalDisk* disk);

  // Opens an existing file (a symbolic link is followed).
  virtual int Open(const NativePath& path, OpenMode mode, std::unique_ptr<File>* file) = 0;
  // Creates |path|, which must not exist (a symbolic link there counts as
  // existing), for writing, with |permissions| narrowed by the umask. The
  // new file is held under an exclusive lock until closed (where the file
  // system has locks), so that others can tell that its maker still lives.
  virtual int CreateNew(const NativePath& path, uint32_t permissions,
                        std::unique_ptr<File>* file) = 0;
  // Creates a file without a name in the folder |folder|, for writing, with
  // |permissions| narrowed by the umask, locked as CreateNew's; File::LinkAs
  // names it. A file without a name vanishes with its last descriptor, so a
  // process killed while writing it leaves nothing behind. kNotSupported
  // where the file system cannot make one.
  virtual int CreateUnnamed(const NativePath& folder, uint32_t permissions,
                            std::unique_ptr<File>* file) = 0;
  // With |follow| false a symbolic link is described itself.
  virtual int Stat(const NativePath& path, bool follow, FileInfo* info) = 0;
  // The entries of a directory, without "." and "..", in no set order.
  virtual int ReadDirectory(const NativePath& path, std::vector<DirEntry>* entries) = 0;
  // Replaces |to| when it exists.
  virtual int Rename(const NativePath& from, const NativePath& to) = 0;
  // Fails with kExists when |to| exists, atomically.
  virtual int RenameNoReplace(const NativePath& from, const NativePath& to) = 0;
  // Removes a file or a symbolic link.
  virtual int RemoveFile(const NativePath& path) = 0;
  // One directory, with |permissions| narrowed by the umask.
  virtual int MakeDirectory(const NativePath& path, uint32_t permissions) = 0;
  // One empty directory.
  virtual int RemoveDirectory(const NativePath& path) = 0;
  // Makes the directory's entries (new names, renames) durable.
  virtual int SyncDirectory(const NativePath& path) = 0;
  // The executable of the running program.
  virtual int ExecutablePath(NativePath* path) = 0;

  // Helpers built on the calls above, so that a wrapper sees their parts.
  // The whole of a small file, refused (EFBIG) above |max_size| bytes.
  int ReadSmallFile(const NativePath& path, size_t max_size, std::string* data);
  // Replaces |path| with |data| whole or not at all: a temporary file beside
  // it with exactly |permissions|, flushed, renamed over it, and the folder
  // flushed.
  int WriteFileAtomically(const NativePath& path, const std::string& data, uint32_t permissions);
  // Makes the folder |path| and its missing parents, each with |permissions|
  // narrowed by the umask; 0 when it is there. kNotDirectory when |path| or
  // a parent is something else.
  int MakeDirectories(const NativePath& path, uint32_t permissions);
  // An exclusive lock on the file |path| (made with |permissions| when
  // missing), held until |*held| is closed or destroyed; kInUse while
  // another opener holds it.
  int TryLockFile(const NativePath& path, uint32_t permissions, std::unique_ptr<File>* held);
};

// Forwards every call to another LocalDisk; tests derive from it and
// override what they make fail.
class KORVO_EXPORT LocalDiskWrapper : public LocalDisk {
 public:
  explicit LocalDiskWrapper(LocalDisk* target) : target_(target) {}

  int Open(const NativePath& path, OpenMode mode, std::unique_ptr<File>* file) override {
    return target_->Open(path, mode, file);
  }
  int CreateNew(const NativePath& path, uint32_t permissions,
                std::unique_ptr<File>* file) override {
    return target_->CreateNew(path, permissions, file);
  }
  int CreateUnnamed(const NativePath& folder, uint32_t permissions,
                    std::unique_ptr<File>* file) override {
    return target_->CreateUnnamed(folder, permissions, file);
  }
  int Stat(const NativePath& path, bool follow, FileInfo* info) override {
    return target_->Stat(path, follow, info);
  }
  int ReadDirectory(const NativePath& path, std::vector<DirEntry>* entries) override {
    return target_->ReadDirectory(path, entries);
  }
  int Rename(const NativePath& from, const NativePath& to) override {
    return target_->Rename(from, to);
  }
  int RenameNoReplace(const NativePath& from, const NativePath& to) override {
    return target_->RenameNoReplace(from, to);
  }
  int RemoveFile(const NativePath& path) override { return target_->RemoveFile(path); }
  int MakeDirectory(const NativePath& path, uint32_t permissions) override {
    return target_->MakeDirectory(path, permissions);
  }
  int RemoveDirectory(const NativePath& path) override { return target_->RemoveDirectory(path); }
  int SyncDirectory(const NativePath& path) override { return target_->SyncDirectory(path); }
  int ExecutablePath(NativePath* path) override { return target_->ExecutablePath(path); }

  LocalDisk* target() const { return target_; }

 private:
  LocalDisk* const target_;
};

#endif  // KORVO_CORE_PLATFORM_LOCAL_DISK_H_
