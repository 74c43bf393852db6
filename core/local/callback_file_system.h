#ifndef KORVO_CORE_LOCAL_CALLBACK_FILE_SYSTEM_H_
#define KORVO_CORE_LOCAL_CALLBACK_FILE_SYSTEM_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/export.h"
#include "core/tree/file_system.h"

class FileNode;
class FolderNode;

namespace utils {
class StdQReadWriteLockAdapter;
}  // namespace utils

// The vocabulary of the drive's callback layer: the driver bridge calls the
// application for every file system request, and the application answers
// through an implementation of this interface. The callback operations are
// the drive layer's own; the library fixes the records they exchange.
class KORVO_EXPORT FileSystemCallbacks {
 public:
  // These values reach logs: never renumber.
  enum CallbackResult : int32_t {
    OK = 0,
    FAILED = 1,
    NOT_FOUND = 2,
    IO_ERROR = 3,
    BAD_HANDLE = 4,
    NOT_A_DIRECTORY = 5,
    NOT_A_FILE = 6,
    NO_SPACE_LEFT = 7,
    CONTINUE = 8,
    END_OF_FILE = 9,
    IN_USE_BY_OTHERS = 10,
    ALREADY_EXISTS = 11,
    NOT_FOR_WRITING = 12,
    NOT_FOR_READING = 13,
    ACCESS_DENIED = 14,
    NAME_TOO_LONG = 15,
    NAME_INVALID = 16,
    DIRECTORY_NOT_EMPTY = 17,
    FILE_TOO_BIG = 18,
    DISK_UNAVAILABLE = 19,
    READ_ONLY = 20,
    ASYNC = 21,
    VIRUS_INFECTED = 22,
    BLOCKED = 23,
  };
  // "OK", "NOT_FOUND", ...; "!UNKNOWN!" for other values.
  static const char* CallbackResultToStr(CallbackResult result);

  enum AccessMode : int32_t {
    DIRECTORY = 0,
    READING = 1,
    WRITING = 2,
    READ_WRITE = 3,
  };
  // "DIRECTORY", ...; "UNKNOWN" for other values.
  static const char* AccessModeToStr(AccessMode mode);

  // An item named by text or by number. The text form keeps a pointer to
  // the caller's string: a Path must not outlive it.
  class KORVO_EXPORT Path {
   public:
    static const std::string kEmptyString;

    explicit Path(const std::string& path) : path_string(&path), has_string(true) {}
    explicit Path(uint64_t id) : path_string(&kEmptyString), path_id(id) {}

    bool HasPathString() const { return has_string; }
    bool HasPathId() const { return !has_string; }
    const std::string& PathString() const { return *path_string; }
    uint64_t PathId() const { return path_id; }

    const std::string* path_string;
    uint64_t path_id = 0;
    bool has_string = false;
  };

  struct KORVO_EXPORT PathInfo {
    // "{file ino_5 s=10 t=7 rdonly hid}", "{directory ino_1 t=2}", "{root ...}".
    void Dump(std::ostream& out) const;

    uint64_t inode = 0;
    uint64_t size = 0;
    uint64_t time = 0;
    bool is_directory = false;
    bool is_root = false;
    bool readonly = false;
    bool hidden = false;
  };

  struct VolumeInformation {
    uint64_t total_size = 0;
    uint64_t free_size = 0;
    std::string label;
  };

  // The state of one directory listing between the bridge's calls.
  struct DirListingHandle {
    uint32_t id = 0;
    uint32_t position = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint8_t state[36] = {};
    std::string pattern;
  };

  struct AsyncHandle {
    bool IsInitialized() const { return handle != 0; }

    uint32_t handle = 0;
    uint32_t context[3] = {};
  };

  // The process that caused a request.
  struct CallbackInitiator {
    bool IsInitialized() const { return pid > 0; }

    int32_t pid = -1;
    bool is_self = false;
    std::shared_ptr<std::string> process_name;
  };

  FileSystemCallbacks() = default;
  FileSystemCallbacks(const FileSystemCallbacks&) = delete;
  FileSystemCallbacks& operator=(const FileSystemCallbacks&) = delete;
  virtual ~FileSystemCallbacks() = 0;

  // Whether the driver bridge keeps item times by itself.
  void SetCbOptAutoManageTime(bool value) { cb_opt_auto_manage_time = value; }

 protected:
  bool cb_opt_auto_manage_time = false;
};

KORVO_EXPORT std::ostream& operator<<(std::ostream& out, FileSystemCallbacks::CallbackResult r);
KORVO_EXPORT std::ostream& operator<<(std::ostream& out, FileSystemCallbacks::AccessMode mode);
// " [self] ", " [name:pid] " or " [pidPID] ".
KORVO_EXPORT std::ostream& operator<<(std::ostream& out,
                                      const FileSystemCallbacks::CallbackInitiator& initiator);

// A mounted drive: owns the callback object that serves it. The drive
// layer derives from it.
class KORVO_EXPORT CallbackFileSystem {
 public:
  CallbackFileSystem(const CallbackFileSystem&) = delete;
  CallbackFileSystem& operator=(const CallbackFileSystem&) = delete;
  virtual ~CallbackFileSystem();

  void SetNormalizeUnicode(bool normalize) { normalize_unicode_ = normalize; }

  // Not available in the library: log and return false.
  virtual bool SwitchToReadonly();
  virtual bool SwitchToReadWrite();
  virtual bool IsDriverSignatureValid();
  virtual bool IsMountedForAllUsers();

 protected:
  explicit CallbackFileSystem(std::shared_ptr<FileSystemCallbacks> callbacks)
      : callbacks_(std::move(callbacks)) {}

  std::shared_ptr<FileSystemCallbacks> callbacks_;
  bool normalize_unicode_ = false;
};

// What the disk side answers about its files.
class KORVO_EXPORT DiskQueries {
 public:
  // Properties of a file, as bits of a mask.
  struct KORVO_EXPORT FileProps {
    static constexpr uint32_t NONE = 0x00;
    static constexpr uint32_t SIZE = 0x01;
    static constexpr uint32_t HASH = 0x02;
    static constexpr uint32_t TIME = 0x04;
    static constexpr uint32_t INODE = 0x08;
    static constexpr uint32_t WAS_CHANGED = 0x10;
    static constexpr uint32_t READONLY = 0x20;

    // Whether |node| and |props| agree on every property in |mask|. Hashes
    // of empty files always agree; WAS_CHANGED asks that the node is not
    // marked changed.
    static bool CheckMasked(const FileNode* node, FileSystem::FileProperties props,
                            unsigned mask);
  };

  virtual ~DiskQueries() = 0;
};

// The disk side of a drive: the local cache behind the callbacks.
class KORVO_EXPORT DiskFileSystem : public FileSystemCallbacks, public DiskQueries {
 public:
  struct DirectUploadedFileInfo {
    std::string path;
    FileSystem::FileProperties properties;
  };

  struct DirectUploadedDirInfo {
    DirectUploadedDirInfo(std::string&& path, uint64_t inode)
        : path(std::move(path)), inode(inode) {}

    std::string path;
    uint64_t inode = 0;
  };

  // Access to the tree while it lives: takes a lock the caller already
  // holds (for reading or writing) and releases it when destroyed.
  class KORVO_EXPORT LockedTree {
   public:
    LockedTree(FolderNode* root, utils::StdQReadWriteLockAdapter* lock)
        : root(root), lock(lock) {}
    LockedTree(LockedTree&& other) noexcept : root(other.root), lock(other.lock) {
      other.root = nullptr;
      other.lock = nullptr;
    }
    LockedTree(const LockedTree&) = delete;
    LockedTree& operator=(const LockedTree&) = delete;
    LockedTree& operator=(LockedTree&&) = delete;
    ~LockedTree();

    FolderNode* root;
    utils::StdQReadWriteLockAdapter* lock;
  };

  ~DiskFileSystem() override;

 protected:
  // Only the drive layer's own disk file system is made.
  DiskFileSystem() = default;
};

#endif  // KORVO_CORE_LOCAL_CALLBACK_FILE_SYSTEM_H_
