#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

#include "core/platform/local_disk.h"

namespace {

LocalDisk::FileInfo InfoOf(const struct stat& st) {
  LocalDisk::FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  return info;
}

// Takes an open file description lock of |type| (F_RDLCK, F_WRLCK) on the
// whole of |fd|: it conflicts with the locks of every other opener, in this
// process or another, and ends with the file (or with its process).
// EWOULDBLOCK while another opener holds a conflicting lock.
int LockWhole(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
}

// A file that is being made: locked so that others can tell that its maker
// lives. A file system without such locks makes files all the same.
int LockNewFile(int fd) {
  const int error = LockWhole(fd, F_WRLCK);
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP ? 0 : error;
}

class PosixFile final : public LocalDisk::File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { Close(); }

  int Read(void* buffer, size_t size, size_t* done) override {
    *done = 0;
    auto* out = static_cast<char*>(buffer);
    while (*done < size) {
      const ssize_t got = ::read(fd_, out + *done, size - *done);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (got == 0) break;
      *done += static_cast<size_t>(got);
    }
    return 0;
  }

  int Write(const void* data, size_t size) override {
    const auto* in = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
      const ssize_t put = ::write(fd_, in + written, size - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // A regular file takes at least one byte or reports why not.
      if (put == 0) return ENOSPC;
      written += static_cast<size_t>(put);
    }
    return 0;
  }

  int Seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return EINVAL;
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
  }

  int Info(LocalDisk::FileInfo* info) override {
    struct stat st = {};
    if (::fstat(fd_, &st) != 0) return errno;
    *info = InfoOf(st);
    return 0;
  }

  int Sync() override { return ::fsync(fd_) != 0 ? errno : 0; }

  int SetModificationTime(int64_t seconds) override {
    // Access time stays; the modification time is what the tree compares.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    return ::futimens(fd_, times) != 0 ? errno : 0;
  }

  int SetPermissions(uint32_t permissions) override {
    return ::fchmod(fd_, static_cast<mode_t>(permissions & 07777)) != 0 ? errno : 0;
  }

  int LinkAs(const NativePath& path) override {
    if (fd_ < 0) return EBADF;
    // Through /proc, which needs no privilege; where /proc is not mounted,
    // the empty path, which needs CAP_DAC_READ_SEARCH.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    if (error != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return error;
    return ::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0 ? errno : 0;
  }

  int Close() override {
    if (fd_ < 0) return EBADF;
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; a
    // retry could close a descriptor another thread just opened.
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
  }

 private:
  int fd_;
};

class PosixLocalDisk final : public LocalDisk {
 public:
  int Open(const NativePath& path, OpenMode mode, std::unique_ptr<File>* file) override {
    const bool exclusive = mode == OpenMode::kReadWriteExclusive;
    // Without O_NONBLOCK a FIFO would hold the open until a writer comes.
    const int fd =
        ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY | O_NONBLOCK) | O_CLOEXEC);
    if (fd < 0) return errno;
    auto fail = [fd](int error) {
      ::close(fd);
      return error;
    };
    if (!exclusive && ::fcntl(fd, F_SETFL, 0) != 0) return fail(errno);
    if (mode == OpenMode::kReadShared) {
      struct stat st = {};
      if (::fstat(fd, &st) != 0) return fail(errno);
      if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    }
    if (mode != OpenMode::kRead) {
      const int error = LockWhole(fd, exclusive ? F_WRLCK : F_RDLCK);
      if (error != 0) return fail(error);
    }
    *file = std::make_unique<PosixFile>(fd);
    return 0;
  }

  int CreateNew(const NativePath& path, uint32_t permissions,
                std::unique_ptr<File>* file) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          static_cast<mode_t>(permissions & 07777));
    if (fd < 0) return errno;
    if (const int error = LockNewFile(fd); error != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return error;
    }
    *file = std::make_unique<PosixFile>(fd);
    return 0;
  }

  int CreateUnnamed(const NativePath& folder, uint32_t permissions,
                    std::unique_ptr<File>* file) override {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                          static_cast<mode_t>(permissions & 07777));
    if (fd < 0) {
      // A kernel that does not know the flag sees O_DIRECTORY in it.
      return errno == EISDIR || errno == EINVAL ? EOPNOTSUPP : errno;
    }
    if (const int error = LockNewFile(fd); error != 0) {
      ::close(fd);
      return error;
    }
    *file = std::make_unique<PosixFile>(fd);
    return 0;
  }

  int Stat(const NativePath& path, bool follow, FileInfo* info) override {
    struct stat st = {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    *info = InfoOf(st);
    return 0;
  }

  int ReadDirectory(const NativePath& path, std::vector<DirEntry>* entries) override {
    entries->clear();
    const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return errno;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(dir_fd);
      return error;
    }
    int error = 0;
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st = {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone between the listing and the look: not an entry any more.
        if (errno == ENOENT) continue;
        error = errno;
        break;
      }
      entries->push_back({name, InfoOf(st)});
    }
    ::closedir(dir);
    if (error != 0) entries->clear();
    return error;
  }

  int Rename(const NativePath& from, const NativePath& to) override {
    return ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
  }

  int RenameNoReplace(const NativePath& from, const NativePath& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second name, then the first goes.
    // link() never replaces.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
  }

  int RemoveFile(const NativePath& path) override {
    return ::unlink(path.c_str()) != 0 ? errno : 0;
  }

  int MakeDirectory(const NativePath& path, uint32_t permissions) override {
    return ::mkdir(path.c_str(), static_cast<mode_t>(permissions & 07777)) != 0 ? errno : 0;
  }

  int RemoveDirectory(const NativePath& path) override {
    return ::rmdir(path.c_str()) != 0 ? errno : 0;
  }

  int SyncDirectory(const NativePath& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return error;
  }

  int ExecutablePath(NativePath* path) override {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length < 0) return errno;
    // readlink cuts a longer target short without a word.
    if (length == PATH_MAX) return ENAMETOOLONG;
    path->assign(buffer, static_cast<size_t>(length));
    return 0;
  }
};

std::atomic<LocalDisk*> g_override{nullptr};

LocalDisk* OsDisk() {
  static LocalDisk* const disk = new PosixLocalDisk();
  return disk;
}

}  // namespace

LocalDisk::~LocalDisk() = default;
LocalDisk::File::~File() = default;

LocalDisk* LocalDisk::Default() {
  LocalDisk* override = g_override.load(std::memory_order_acquire);
  return override != nullptr ? override : OsDisk();
}

LocalDisk* LocalDisk::SetDefaultForTesting(LocalDisk* disk) {
  LocalDisk* previous = g_override.exchange(disk, std::memory_order_acq_rel);
  return previous != nullptr ? previous : OsDisk();
}

LocalDisk::Error LocalDisk::Classify(int code) {
  switch (code) {
    case ENOENT: return Error::kNotFound;
    case ENOTDIR: return Error::kNotDirectory;
    case EEXIST: return Error::kExists;
    case ENOSPC:
    case EDQUOT: return Error::kNoSpace;
    case EACCES: return Error::kAccessDenied;
    case EROFS: return Error::kReadOnly;
    // What an open gives when an on-access scanner denies its fanotify
    // permission event. Elsewhere (a rename in a sticky directory, an
    // immutable file) EPERM is a refusal as well.
    case EPERM: return Error::kBlockedByScanner;
    case EWOULDBLOCK: return Error::kInUse;
    case EXDEV: return Error::kCrossDevice;
    case ENAMETOOLONG: return Error::kNameTooLong;
    case EISDIR: return Error::kIsDirectory;
    case ENODATA: return Error::kNoData;
    case EOPNOTSUPP: return Error::kNotSupported;
    default: return Error::kOther;
  }
}

int LocalDisk::CodeOf(Error kind) {
  switch (kind) {
    case Error::kOther: return EIO;
    case Error::kNotFound: return ENOENT;
    case Error::kNotDirectory: return ENOTDIR;
    case Error::kExists: return EEXIST;
    case Error::kNoSpace: return ENOSPC;
    case Error::kAccessDenied: return EACCES;
    case Error::kReadOnly: return EROFS;
    case Error::kBlockedByScanner: return EPERM;
    case Error::kInUse: return EWOULDBLOCK;
    case Error::kCrossDevice: return EXDEV;
    case Error::kNameTooLong: return ENAMETOOLONG;
    case Error::kIsDirectory: return EISDIR;
    case Error::kNoData: return ENODATA;
    case Error::kNotSupported: return EOPNOTSUPP;
  }
  return EIO;
}
