// The drive's write side: files modified here live in the queue (the queue
// journal's files in the cache folder) until their content is in the bucket.
// A close or an fsync commits what was written: the content becomes the
// queue's data file and the record is stored durably, so that a crash at
// any later moment uploads it on the next mount. Uploads run on threads of
// their own, a while after the last close.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/infra/logger.h"
#include "core/tree/inode_collection.h"
#include "drive/drive.h"
#include "drive/drive_internal.h"
#include "drive/errno_map.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"
#include "drive/queue_journal.h"
#include "services/s3/remote_file_system_s3.h"

namespace drive {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string ParentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "a/NAME (conflict 2026-12-14 101500).EXT", "… 101500 2).EXT" for |n| 2:
// where the local version of a file goes when another client changed the
// object meanwhile.
std::string ConflictPath(const std::string& path, int n) {
  const std::string folder = ParentPath(path);
  const std::string name = folder.empty() ? path : path.substr(folder.size() + 1);
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  const time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H%M%S", &local);
  const std::string count = n > 1 ? " " + std::to_string(n) : std::string();
  return Join(folder, stem + " (conflict " + stamp + count + ")" + ext);
}

// Results an upload does not get past by trying again.
bool RefusedForGood(FileSystem::Result result) {
  switch (result) {
    case FileSystem::Forbidden:
    case FileSystem::AuthorizationInvalid:
    case FileSystem::AccessDenied:
    case FileSystem::BadName:
    case FileSystem::NameTooLong:
    case FileSystem::TooLargeFile: return true;
    default: return false;
  }
}

int WriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t done = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += done;
    size -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return 0;
}

// |size| bytes of |from| into |to| from their starts.
int CopyFile(int from, int to, uint64_t size) {
  loff_t in = 0, out = 0;
  while (static_cast<uint64_t>(in) < size) {
    const ssize_t done = copy_file_range(from, &in, to, &out, size - static_cast<uint64_t>(in), 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL) return errno;
      // Byte by byte through a buffer.
      std::vector<char> buffer(1 << 20);
      while (static_cast<uint64_t>(in) < size) {
        const ssize_t got = pread(from, buffer.data(), buffer.size(), in);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : EIO;
        if (int failed = WriteAll(to, buffer.data(), static_cast<size_t>(got),
                                  static_cast<uint64_t>(out));
            failed != 0) {
          return failed;
        }
        in += got;
        out += got;
      }
      return 0;
    }
    if (done == 0) return EIO;  // The source ended early.
  }
  return 0;
}

}  // namespace

Drive::Dirty::~Dirty() {
  if (work_fd >= 0) close(work_fd);
}

// ------------------------------------------------------------ bookkeeping

std::shared_ptr<Drive::Dirty> Drive::DirtyOf(uint64_t inode) {
  std::lock_guard<std::mutex> lock(dirty_mutex_);
  auto it = dirty_by_inode_.find(inode);
  return it == dirty_by_inode_.end() ? nullptr : it->second;
}

size_t Drive::QueuedFiles() {
  std::lock_guard<std::mutex> lock(dirty_mutex_);
  return dirty_by_path_.size();
}

std::vector<std::shared_ptr<Drive::Dirty>> Drive::DirtyChildrenLocked(const std::string& path) {
  std::vector<std::shared_ptr<Dirty>> children;
  const std::string prefix = path.empty() ? std::string() : path + "/";
  for (auto it = dirty_by_path_.lower_bound(prefix);
       it != dirty_by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos) children.push_back(it->second);
  }
  return children;
}

bool Drive::ForgetIfSyncedLocked(const std::shared_ptr<Dirty>& dirty) {
  // (Generation 0: opened for writing and left unchanged.)
  if (dirty->writers > 0 || dirty->uploading || dirty->deleted || dirty->stop ||
      dirty->generation != dirty->uploaded) {
    return false;
  }
  // Not while its content is in use (a commit, a read): it goes with the
  // next upload or close then.
  std::unique_lock<std::mutex> io(dirty->io, std::try_to_lock);
  if (!io.owns_lock() || dirty->modified) return false;
  // A listing asked for before the upload ended may lack it: it stays.
  if (dirty->generation > 0) {
    FileSystem::FileProperties props;
    props.hash = dirty->uploaded_hash;
    props.size = dirty->uploaded_size;
    props.time = dirty->mtime.load();
    synced_[dirty->path] = Synced{Clock::now(), props};
  }
  ForgetDirtyLocked(dirty);
  cache_->ReleasePinned(dirty->charged);
  dirty->charged = 0;
  return true;
}

void Drive::ForgetDirtyLocked(const std::shared_ptr<Dirty>& dirty) {
  auto by_path = dirty_by_path_.find(dirty->path);
  if (by_path != dirty_by_path_.end() && by_path->second == dirty) dirty_by_path_.erase(by_path);
  auto by_inode = dirty_by_inode_.find(dirty->inode);
  if (by_inode != dirty_by_inode_.end() && by_inode->second == dirty) {
    dirty_by_inode_.erase(by_inode);
  }
  journal_->Remove(dirty->id);
}

int Drive::WriteRecord(Dirty* dirty) {
  QueueRecord record;
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    record.id = dirty->id;
    record.path = dirty->path;
    record.base = dirty->base;
    record.replace = dirty->replace;
    record.generation = dirty->generation;
    record.mtime = dirty->mtime.load();
    record.deleted = dirty->deleted;
    record.conflict = dirty->conflict;
    if (dirty->replaced) {
      // Renamed over: dropped after a crash, its object left alone.
      record.deleted = true;
      record.base.clear();
      record.replace = false;
    }
  }
  return journal_->Write(record);
}

// ---------------------------------------------------------------- content

int Drive::Charge(Dirty* dirty, uint64_t bytes) {
  if (bytes <= dirty->charged) {
    cache_->ReleasePinned(dirty->charged - bytes);
    dirty->charged = bytes;
    return 0;
  }
  const uint64_t more = bytes - dirty->charged;
  const auto deadline = Clock::now() + options_.space_wait;
  // Clean entries make room at once; content not in the bucket only once it
  // is there.
  while (!cache_->ReservePinned(more)) {
    if (Clock::now() >= deadline) {
      KLOG(Fail) << "The cache is full of files not uploaded yet: a write of \"" << dirty->id
                 << "\" fails with no space.";
      return ENOSPC;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  dirty->charged = bytes;
  return 0;
}

int Drive::EnsureWork(Dirty* dirty) {
  if (dirty->work_fd >= 0) return 0;
  const std::string work = journal_->WorkPath(dirty->id);
  const int fd = open(work.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    KLOG(Fail) << "Failed to make " << work << ": " << std::strerror(error);
    return error;
  }
  int failed = 0;
  if (dirty->has_data) {
    failed = Charge(dirty, dirty->data_size * 2);
    if (failed == 0) {
      const int data = open(journal_->DataPath(dirty->id).c_str(), O_RDONLY | O_CLOEXEC);
      failed = data < 0 ? errno : CopyFile(data, fd, dirty->data_size);
      if (data >= 0) close(data);
    }
    if (failed != 0) {
      KLOG(Fail) << "Failed to copy the queued content to " << work << ": "
                 << std::strerror(failed);
    }
  } else if (dirty->fetch_pending) {
    dirty->work_fd = fd;
    failed = Fetch(dirty);
    dirty->work_fd = -1;
    if (failed == 0) dirty->fetch_pending = false;
  }
  if (failed != 0) {
    close(fd);
    unlink(work.c_str());
    return failed;
  }
  dirty->work_fd = fd;
  return 0;
}

int Drive::ReadDirty(Dirty* dirty, uint64_t offset, size_t size, char* buffer, size_t* count,
                     bool* served) {
  *count = 0;
  std::lock_guard<std::mutex> lock(dirty->io);
  // Not fetched (nothing written yet): the object is read as any other.
  *served = !dirty->fetch_pending || dirty->work_fd >= 0 || dirty->has_data;
  if (!*served) return 0;
  const uint64_t file_size = dirty->size.load();
  if (offset >= file_size || (dirty->work_fd < 0 && !dirty->has_data)) return 0;
  // The committed content is opened for the read only: a queued file holds
  // no descriptor.
  int fd = dirty->work_fd;
  int opened = -1;
  if (fd < 0) {
    opened = open(journal_->DataPath(dirty->id).c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT) {
      // Uploaded and out of the queue since the caller found it: the
      // object is read, as the uploaded version.
      *served = false;
      return 0;
    }
    if (opened < 0) return errno;
    fd = opened;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(size, file_size - offset));
  int error = 0;
  while (want > 0) {
    const ssize_t got = pread(fd, buffer + *count, want, static_cast<off_t>(offset + *count));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;  // A sparse tail reads as what the file holds.
    *count += static_cast<size_t>(got);
    want -= static_cast<size_t>(got);
  }
  if (opened >= 0) close(opened);
  return error;
}

int Drive::MakeDirty(uint64_t inode, bool truncate, std::shared_ptr<Dirty>* out) {
  if (std::shared_ptr<Dirty> known = DirtyOf(inode)) {
    *out = std::move(known);
    return 0;
  }
  auto dirty = std::make_shared<Dirty>();
  FileSystem::FileProperties props;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FileNode* node = FileByInode(inode);
    if (node == nullptr) return FolderByInode(inode) != nullptr ? EISDIR : ENOENT;
    dirty->path = node->CollectPath();
    props = node->GetProperties();
  }
  dirty->id = journal_->NewId();
  dirty->inode = inode;
  dirty->base = VersionOf(props.hash);
  dirty->mtime = props.time;
  dirty->size = truncate ? 0 : props.size;
  dirty->fetch_pending = !truncate && props.size > 0;
  dirty->remote = props;
  std::lock_guard<std::mutex> lock(dirty_mutex_);
  if (writes_stopped_) return EROFS;
  auto it = dirty_by_inode_.find(inode);
  if (it != dirty_by_inode_.end()) {
    *out = it->second;
    return 0;
  }
  dirty_by_inode_[inode] = dirty;
  dirty_by_path_[dirty->path] = dirty;
  *out = std::move(dirty);
  return 0;
}

int Drive::Fetch(Dirty* dirty) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    path = dirty->path;
  }
  const FileSystem::FileProperties& props = dirty->remote;
  if (int failed = Charge(dirty, props.size); failed != 0) return failed;
  // The object, whole, of the version the file was opened from.
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  FileSystem::FileProperties read_props = props;
  FileSystem::Result result =
      (*lease)->OpenFileForReadImpl(path, 0, props.size, props.size, &read_props);
  std::vector<char> chunk(1 << 20);
  uint64_t at = 0;
  while (result == FileSystem::Succeeded && at < props.size) {
    size_t got = 0;
    result = (*lease)->ReadFileImpl(
        reinterpret_cast<uint8_t*>(chunk.data()),
        static_cast<size_t>(std::min<uint64_t>(chunk.size(), props.size - at)), &got);
    if (result == FileSystem::Succeeded && got == 0) result = FileSystem::Failed;
    if (result != FileSystem::Succeeded) break;
    if (int error = WriteAll(dirty->work_fd, chunk.data(), got, at); error != 0) {
      (*lease)->InterruptImpl();
      return error;
    }
    at += got;
  }
  if (result == FileSystem::Succeeded) result = (*lease)->FinishFileImpl(nullptr);
  if (result != FileSystem::Succeeded) {
    KLOG(Fail) << "Failed to fetch \"" << path << "\" for writing: " << result << ".";
    return ErrnoOf(result);
  }
  return 0;
}

int Drive::Commit(const std::shared_ptr<Dirty>& dirty) {
  std::lock_guard<std::mutex> io(dirty->io);
  if (!dirty->modified) return 0;
  {
    // Unlinked while open: its content goes nowhere.
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    if (dirty->deleted) {
      dirty->modified = false;
      return 0;
    }
  }
  const std::string work = journal_->WorkPath(dirty->id);
  const std::string data = journal_->DataPath(dirty->id);
  // The committed content is the size shown, not a byte more.
  struct stat st;
  if (fstat(dirty->work_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > dirty->size.load() &&
      ftruncate(dirty->work_fd, static_cast<off_t>(dirty->size.load())) != 0) {
    const int error = errno;
    KLOG(Fail) << "Failed to commit " << work << ": " << std::strerror(error);
    return error;
  }
  if (fsync(dirty->work_fd) != 0 || rename(work.c_str(), data.c_str()) != 0) {
    const int error = errno;
    KLOG(Fail) << "Failed to commit " << work << ": " << std::strerror(error);
    return error;
  }
  close(dirty->work_fd);
  dirty->work_fd = -1;
  dirty->has_data = true;
  dirty->data_size = dirty->size.load();
  dirty->modified = false;
  Charge(dirty.get(), dirty->data_size);
  std::lock_guard<std::mutex> journal_lock(journal_mutex_);
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    if (dirty->deleted) return 0;
    ++dirty->generation;
    dirty->due = Clock::now() + options_.write_back;
    dirty->tries = 0;
    dirty->failed.clear();
  }
  // Durable before the close returns: the record names the new generation.
  const int failed = WriteRecord(dirty.get());
  dirty_changed_.notify_all();
  return failed;
}

// ------------------------------------------------------------ operations

int Drive::Create(uint64_t parent, const std::string& name, int flags, PathInfo* info,
                  std::shared_ptr<OpenFile>* out) {
  if (!options_.writable) return EROFS;
  if (name.size() > kMaxNameBytes) return ENAMETOOLONG;
  const char* why = nullptr;
  uint64_t existing = 0;
  std::string path;
  const uint64_t now = NowSeconds();
  auto dirty = std::make_shared<Dirty>();
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const std::string folder_path = folder->CollectPath();
    if (!Representable(folder_path, name, &why)) return EINVAL;
    if (folder->GetFolder(name, false) != nullptr) return EISDIR;
    if (const FileNode* file = folder->GetFile(name, false)) {
      if ((flags & O_EXCL) != 0) return EEXIST;
      existing = file->GetInode();
    } else {
      path = Join(folder_path, name);
      std::lock_guard<std::mutex> dirty_lock(dirty_mutex_);
      if (writes_stopped_) return EROFS;
      if (!folder->CreateFile(std::string(name), nullptr, 0, SomeHash(), now, next_inode_,
                              false, false)) {
        return EINVAL;
      }
      dirty->id = journal_->NewId();
      dirty->inode = next_inode_++;
      dirty->path = path;
      dirty->mtime = now;
      dirty->writers = 1;
      dirty_by_inode_[dirty->inode] = dirty;
      dirty_by_path_[path] = dirty;
    }
  }
  if (existing != 0) {
    bool keep_cache = false;
    if (int error = Open(existing, flags, out, &keep_cache); error != 0) return error;
    CountLookup(existing);
    return GetAttr(existing, info);
  }
  {
    std::lock_guard<std::mutex> io(dirty->io);
    // A new file is a change even when nothing is written to it.
    dirty->modified = true;
    if (int error = EnsureWork(dirty.get()); error != 0) {
      std::unique_lock<std::shared_mutex> lock(tree_mutex_);
      if (FolderNode* folder = FolderByInode(parent)) {
        ChildIter<FileNode> it = folder->FindFile(name, false);
        if (it) folder->DeleteFile(&it);
      }
      std::lock_guard<std::mutex> dirty_lock(dirty_mutex_);
      dirty_by_inode_.erase(dirty->inode);
      dirty_by_path_.erase(path);
      return error;
    }
  }
  auto file = std::make_shared<OpenFile>();
  file->inode = dirty->inode;
  file->parent = parent;
  file->path = path;
  file->writable = true;
  file->dirty = dirty;
  file->opened_in_queue = true;
  *out = std::move(file);
  if (int error = GetAttr(dirty->inode, info); error != 0) return error;
  CountLookup(dirty->inode);
  return 0;
}

int Drive::Write(OpenFile* file, uint64_t offset, const char* data, size_t size) {
  Dirty* dirty = file->dirty.get();
  if (!file->writable || dirty == nullptr) return EBADF;
  std::lock_guard<std::mutex> io(dirty->io);
  if (int error = EnsureWork(dirty); error != 0) return error;
  const uint64_t old_size = dirty->size.load();
  const uint64_t new_size = std::max<uint64_t>(old_size, offset + size);
  if (int error = Charge(dirty, dirty->data_size + new_size); error != 0) return error;
  // What the write covers of the content so far, to put back should it fail
  // halfway: a failed write changes nothing that is shown or uploaded.
  std::string before;
  if (offset < old_size) {
    before.resize(static_cast<size_t>(std::min<uint64_t>(size, old_size - offset)));
    const ssize_t got = pread(dirty->work_fd, before.data(), before.size(), static_cast<off_t>(offset));
    if (got < 0) return errno;
    before.resize(static_cast<size_t>(got));
  }
  if (int error = WriteAll(dirty->work_fd, data, size, offset); error != 0) {
    KLOG(Fail) << "Failed to write the queued file " << journal_->WorkPath(dirty->id) << ": "
               << std::strerror(error);
    if (WriteAll(dirty->work_fd, before.data(), before.size(), offset) != 0 ||
        ftruncate(dirty->work_fd, static_cast<off_t>(old_size)) != 0) {
      KLOG(Fail) << "The queued file " << journal_->WorkPath(dirty->id)
                 << " could not be put back as it was before the failed write.";
    }
    return error;
  }
  dirty->size = new_size;
  dirty->mtime = NowSeconds();
  dirty->modified = true;
  return 0;
}

int Drive::Flush(OpenFile* file) {
  if (!file->writable || !file->dirty) return 0;
  return Commit(file->dirty);
}

int Drive::Fsync(OpenFile* file) {
  std::shared_ptr<Dirty> dirty = file->dirty ? file->dirty : DirtyOf(file->inode);
  if (!dirty) return 0;  // Nothing here the bucket lacks.
  if (int error = Commit(dirty); error != 0) return error;
  std::unique_lock<std::mutex> lock(dirty_mutex_);
  const uint64_t wanted = dirty->generation;
  // The wait ends with EIO once the upload failed twice from now on (the
  // forced try and the retry two seconds later): a server that fails
  // keeps the caller no longer than that, however long an upload that makes
  // progress takes. An interrupt ends it with EINTR. Either way the file
  // stays queued.
  const int failures = dirty->tries;
  dirty->forced = true;
  dirty->due = Clock::now();
  dirty_changed_.notify_all();
  dirty_changed_.wait(lock, [&] {
    return dirty->uploaded >= wanted || !dirty->failed.empty() || dirty->deleted ||
           uploads_ending_ || dirty->tries >= failures + 2 || file->interrupted.load();
  });
  if (dirty->uploaded >= wanted || dirty->deleted) return 0;
  if (file->interrupted.load() && dirty->failed.empty() && !uploads_ending_) return EINTR;
  KLOG(Fail) << "fsync of \"" << dirty->path << "\" failed: its upload "
             << (dirty->failed.empty() ? "keeps failing" : "was refused (" + dirty->failed + ")")
             << "; it stays in the queue.";
  return EIO;
}

int Drive::SetSize(uint64_t inode, OpenFile* file, uint64_t size) {
  if (!options_.writable) return EROFS;
  std::shared_ptr<Dirty> dirty = file != nullptr && file->dirty ? file->dirty : nullptr;
  if (!dirty) {
    if (int error = MakeDirty(inode, size == 0, &dirty); error != 0) return error;
  }
  {
    std::lock_guard<std::mutex> io(dirty->io);
    // Emptied: nothing of the object is needed.
    if (size == 0) dirty->fetch_pending = false;
    if (int error = EnsureWork(dirty.get()); error != 0) return error;
    if (size > dirty->size.load()) {
      if (int error = Charge(dirty.get(), dirty->data_size + size); error != 0) return error;
    }
    if (ftruncate(dirty->work_fd, static_cast<off_t>(size)) != 0) return errno;
    if (size < dirty->size.load()) Charge(dirty.get(), dirty->data_size + size);
    dirty->size = size;
    dirty->mtime = NowSeconds();
    dirty->modified = true;
  }
  bool open_for_writing = false;
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    open_for_writing = dirty->writers > 0;
  }
  // truncate(2) of a path: no close will commit it.
  return open_for_writing ? 0 : Commit(dirty);
}

int Drive::SetTime(uint64_t inode, uint64_t time) {
  if (!options_.writable) return EROFS;
  if (std::shared_ptr<Dirty> dirty = DirtyOf(inode)) dirty->mtime = time;
  // The tree's too: a file closed unchanged leaves the queue.
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  if (FileNode* file = FileByInode(inode)) {
    file->SetTime(time);
    return 0;
  }
  return FolderByInode(inode) != nullptr ? 0 : ENOENT;
}

int Drive::MakeFolder(uint64_t parent, const std::string& name, PathInfo* info) {
  if (!options_.writable) return EROFS;
  if (name.size() > kMaxNameBytes) return ENAMETOOLONG;
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const char* why = nullptr;
    const std::string folder_path = folder->CollectPath();
    if (!Representable(folder_path, name, &why)) return EINVAL;
    if (folder->HasChild(name, false)) return EEXIST;
    path = Join(folder_path, name);
  }
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  FileSystem::FolderProperties props;
  const FileSystem::Result made = (*lease)->CreateFolderImpl(path, &props);
  if (made != FileSystem::Succeeded) return ErrnoOf(made);
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    if (folder->GetFolder(name, false) == nullptr) {
      if (!folder->CreateFolder(std::string(name), nullptr, next_inode_++, 0, false, false)) {
        return EINVAL;
      }
    }
    const FolderNode* child = folder->GetFolder(name, false);
    if (child == nullptr) return EEXIST;
    // A new folder holds nothing: its listing is known.
    listed_at_[child->GetInode()] = Clock::now();
    FillFolder(child, info);
  }
  CountLookup(info->inode);
  return 0;
}

void Drive::StopUpload(Dirty* dirty) {
  dirty->stop = true;
  // A single PUT is let finish: a server that writes as it reads may still
  // make an object of a PUT cut short, after the delete that follows it.
  // A multipart upload stops at once; its parts never make an object.
  if (dirty->upload_fs != nullptr && dirty->sending > s3::RemoteFileSystemS3::kSinglePutLimit) {
    pool_->Stop(dirty->upload_fs);
  }
}

int Drive::DeleteObject(const std::string& path) {
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  (*lease)->DiscardStoredUpload(path);
  const FileSystem::Result deleted =
      (*lease)->DeleteFileImpl(FileSystem::OverwriteControl(), path);
  if (deleted == FileSystem::Succeeded || deleted == FileSystem::ItemMissed) return 0;
  return ErrnoOf(deleted);
}

int Drive::Unlink(uint64_t parent, const std::string& name) {
  if (!options_.writable) return EROFS;
  uint64_t inode = 0;
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const FileNode* file = folder->GetFile(name, false);
    if (file == nullptr) return folder->GetFolder(name, false) != nullptr ? EISDIR : ENOENT;
    inode = file->GetInode();
    path = file->CollectPath();
  }
  std::shared_ptr<Dirty> dirty = DirtyOf(inode);
  bool in_bucket = true;
  if (dirty) {
    std::unique_lock<std::mutex> lock(dirty_mutex_);
    dirty->deleted = true;
    StopUpload(dirty.get());
    dirty_changed_.wait(lock, [&] { return !dirty->uploading; });
    // An upload that ended meanwhile may have made the object.
    in_bucket = !dirty->base.empty() || dirty->attempted || dirty->replace;
    auto it = dirty_by_inode_.find(inode);
    if (it == dirty_by_inode_.end() || it->second != dirty) {
      dirty = nullptr;  // Uploaded and out of the queue before the stop.
      in_bucket = true;
    }
  }
  if (dirty) {
    std::unique_lock<std::mutex> lock(dirty_mutex_);
    lock.unlock();
    // A crash from here on finishes the deletion instead of uploading.
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    if (int error = WriteRecord(dirty.get()); error != 0) return error;
  }
  if (in_bucket) {
    if (int error = DeleteObject(path); error != 0) {
      if (dirty) {
        // Still here: it goes on as it was.
        {
          std::lock_guard<std::mutex> lock(dirty_mutex_);
          dirty->deleted = false;
          dirty->stop = false;
        }
        std::lock_guard<std::mutex> journal_lock(journal_mutex_);
        WriteRecord(dirty.get());
        dirty_changed_.notify_all();
      }
      return error;
    }
  } else if (dirty) {
    std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
    if (lease) (*lease)->DiscardStoredUpload(path);
  }
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    if (FolderNode* folder = FolderByInode(parent)) {
      ChildIter<FileNode> it = folder->FindFile(name, false);
      if (it && it->GetInode() == inode) folder->DeleteFile(&it);
    }
    if (dirty) {
      std::lock_guard<std::mutex> dirty_lock(dirty_mutex_);
      ForgetDirtyLocked(dirty);
    }
  }
  if (dirty) {
    std::lock_guard<std::mutex> io(dirty->io);
    cache_->ReleasePinned(dirty->charged);
    dirty->charged = 0;
  }
  dirty_changed_.notify_all();
  KeepFolder(parent);
  return 0;
}

void Drive::KeepFolder(uint64_t inode) {
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FolderNode* folder = FolderByInode(inode);
    if (folder == nullptr || folder == root_.get() || folder->FileCount() != 0 ||
        folder->FolderCount() != 0) {
      return;
    }
    path = folder->CollectPath();
  }
  // A folder only its keys made would go with its last key: its marker
  // keeps it, as a local disk keeps an emptied folder.
  if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
    FileSystem::FolderProperties props;
    (*lease)->CreateFolderImpl(path, &props);
  }
}

int Drive::RemoveFolder(uint64_t parent, const std::string& name) {
  if (!options_.writable) return EROFS;
  uint64_t inode = 0;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    if (folder == nullptr) return ENOENT;
    const FolderNode* child = folder->GetFolder(name, false);
    if (child == nullptr) return folder->GetFile(name, false) != nullptr ? ENOTDIR : ENOENT;
    inode = child->GetInode();
  }
  // What the bucket holds below it now.
  if (int error = Refresh(inode, true); error != 0) return error;
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    const FolderNode* child = FolderByInode(inode);
    if (child == nullptr) return ENOENT;
    if (child->FileCount() != 0 || child->FolderCount() != 0) return ENOTEMPTY;
    path = child->CollectPath();
  }
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  const FileSystem::Result deleted = (*lease)->DeleteFolderImpl(path);
  if (deleted != FileSystem::Succeeded && deleted != FileSystem::ItemMissed) {
    if ((*lease)->GetLastError().finding == s3::RemoteFileSystemS3::LastError::kNotEmpty) {
      return ENOTEMPTY;
    }
    return ErrnoOf(deleted);
  }
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  if (FolderNode* folder = FolderByInode(parent)) {
    ChildIter<FolderNode> it = folder->FindFolder(name, false);
    if (it && it->GetInode() == inode) folder->DeleteFolder(&it);
  }
  listed_at_.erase(inode);
  return 0;
}

int Drive::State(uint64_t inode, std::string* state) {
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    if (FileByInode(inode) == nullptr) return FolderByInode(inode) != nullptr ? ENODATA : ENOENT;
  }
  std::lock_guard<std::mutex> lock(dirty_mutex_);
  auto it = dirty_by_inode_.find(inode);
  if (it == dirty_by_inode_.end()) {
    *state = "synced";
  } else if (!it->second->failed.empty()) {
    *state = "failed: " + it->second->failed;
  } else if (it->second->uploading) {
    *state = "uploading";
  } else {
    *state = "pending";
  }
  return 0;
}

// --------------------------------------------------------------- renames

int Drive::Rename(uint64_t parent, const std::string& name, uint64_t new_parent,
                  const std::string& new_name, bool no_replace) {
  if (!options_.writable) return EROFS;
  if (new_name.size() > kMaxNameBytes) return ENAMETOOLONG;
  std::string from, to;
  uint64_t inode = 0, target_inode = 0;
  bool is_folder = false, target_is_folder = false;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    FolderNode* folder = FolderByInode(parent);
    FolderNode* new_folder = FolderByInode(new_parent);
    if (folder == nullptr || new_folder == nullptr) return ENOENT;
    const char* why = nullptr;
    const std::string new_folder_path = new_folder->CollectPath();
    if (!Representable(new_folder_path, new_name, &why)) return EINVAL;
    if (const FileNode* file = folder->GetFile(name, false)) {
      inode = file->GetInode();
      from = file->CollectPath();
    } else if (const FolderNode* child = folder->GetFolder(name, false)) {
      inode = child->GetInode();
      from = child->CollectPath();
      is_folder = true;
      // Not into itself.
      for (const FolderNode* up = new_folder; up != nullptr; up = up->Parent()) {
        if (up == child) return EINVAL;
      }
    } else {
      return ENOENT;
    }
    to = Join(new_folder_path, new_name);
    if (const FileNode* target = new_folder->GetFile(new_name, false)) {
      target_inode = target->GetInode();
    } else if (const FolderNode* target = new_folder->GetFolder(new_name, false)) {
      target_inode = target->GetInode();
      target_is_folder = true;
      if (!is_folder) return EISDIR;
      if (target->FileCount() != 0 || target->FolderCount() != 0) return ENOTEMPTY;
    }
  }
  if (target_inode == inode) return 0;
  if (target_inode != 0) {
    if (no_replace) return EEXIST;
    if (is_folder && !target_is_folder) return ENOTDIR;
    // The file renamed over goes once the rename succeeded (the copy
    // overwrites its object); until then it stays as it was.
    if (target_is_folder) {
      if (int error = RemoveFolder(new_parent, new_name); error != 0) return error;
    } else if (std::shared_ptr<Dirty> target = DirtyOf(target_inode)) {
      if (int error = HoldReplaced(target); error != 0) return error;
      const int error = RenameFile(parent, name, new_parent, new_name, inode, from, to);
      LetGoReplaced(target, error == 0);
      return error;
    }
  }
  if (is_folder) return RenameFolder(parent, name, new_parent, new_name, from, to);
  return RenameFile(parent, name, new_parent, new_name, inode, from, to);
}

int Drive::HoldReplaced(const std::shared_ptr<Dirty>& target) {
  {
    std::unique_lock<std::mutex> lock(dirty_mutex_);
    // No upload of it may land after the rename's copy.
    StopUpload(target.get());
    dirty_changed_.wait(lock, [&] { return !target->uploading; });
    target->replaced = true;
  }
  // A crash from here on drops it (the rename replaced it), and deletes
  // nothing: the bucket keeps either the object the rename copied there or
  // the one it had.
  std::lock_guard<std::mutex> journal_lock(journal_mutex_);
  if (int error = WriteRecord(target.get()); error != 0) {
    LetGoReplacedLocked(target);
    return error;
  }
  return 0;
}

void Drive::LetGoReplacedLocked(const std::shared_ptr<Dirty>& target) {
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    target->replaced = false;
    target->stop = false;
  }
  WriteRecord(target.get());
  dirty_changed_.notify_all();
}

void Drive::LetGoReplaced(const std::shared_ptr<Dirty>& target, bool renamed) {
  if (!renamed) {
    // A failed rename leaves the file it would have replaced as it was.
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    LetGoReplacedLocked(target);
    return;
  }
  {
    // Its content goes nowhere.
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    target->deleted = true;
    ForgetDirtyLocked(target);
  }
  std::lock_guard<std::mutex> io(target->io);
  cache_->ReleasePinned(target->charged);
  target->charged = 0;
}

int Drive::RenameFile(uint64_t parent, const std::string& name, uint64_t new_parent,
                      const std::string& new_name, uint64_t inode, const std::string& from,
                      const std::string& to) {
  std::shared_ptr<Dirty> dirty = DirtyOf(inode);
  bool in_bucket = false;
  if (dirty) {
    std::string object_base;
    {
      std::lock_guard<std::mutex> lock(dirty_mutex_);
      if (dirty->generation == 0) object_base = dirty->base;
    }
    // Nothing of it committed here yet: the object itself is all there is
    // of its content, and it moves in the bucket.
    if (!object_base.empty()) {
      std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
      if (!lease) return EIO;
      const FileSystem::Result moved = (*lease)->MoveObject(from, to, object_base);
      if (moved != FileSystem::Succeeded) return ErrnoOf(moved);
    }
    std::unique_lock<std::mutex> lock(dirty_mutex_);
    StopUpload(dirty.get());
    dirty_changed_.wait(lock, [&] { return !dirty->uploading; });
    auto it = dirty_by_inode_.find(inode);
    if (it == dirty_by_inode_.end() || it->second != dirty) {
      dirty = nullptr;  // Uploaded and out of the queue before the stop.
    } else if (!object_base.empty()) {
      dirty_by_path_.erase(dirty->path);
      dirty->path = to;
      dirty->replace = true;  // Over the copy made above.
      dirty->stop = false;
      dirty->remote.hash = SomeHash();  // Fetched from its new name.
      dirty_by_path_[to] = dirty;
    } else {
      // A stopped PUT may leave an object on a server that does not write
      // atomically: the old name is deleted whenever an upload began.
      in_bucket = !dirty->base.empty() || dirty->attempted;
      dirty_by_path_.erase(dirty->path);
      dirty->path = to;
      dirty->replace = true;
      dirty->base.clear();
      dirty->uploaded = 0;
      dirty->attempted = false;
      dirty->stop = false;
      dirty->due = Clock::now() + options_.write_back;
      dirty_by_path_[to] = dirty;
    }
  }
  if (dirty) {
    {
      std::lock_guard<std::mutex> journal_lock(journal_mutex_);
      if (int error = WriteRecord(dirty.get()); error != 0) return error;
    }
    in_bucket = in_bucket && from != to;
    {
      std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
      if (lease) (*lease)->DiscardStoredUpload(from);
    }
    // The old name's object goes; the queue uploads the new one.
    if (in_bucket) DeleteObject(from);
    dirty_changed_.notify_all();
  } else {
    std::string etag;
    {
      // The version the bucket has now (an upload may have just ended).
      std::shared_lock<std::shared_mutex> lock(tree_mutex_);
      if (const FileNode* node = FileByInode(inode)) etag = VersionOf(node->GetHash());
    }
    std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
    if (!lease) return EIO;
    const FileSystem::Result moved = (*lease)->MoveObject(from, to, etag);
    if (moved != FileSystem::Succeeded) return ErrnoOf(moved);
  }
  MoveInTree(parent, name, new_parent, new_name, false);
  if (new_parent != parent) KeepFolder(parent);
  return 0;
}

int Drive::RenameFolder(uint64_t parent, const std::string& name, uint64_t new_parent,
                        const std::string& new_name, const std::string& from,
                        const std::string& to) {
  // Recorded first: a crash from here on finishes it on the next mount,
  // which moves the queue's files below it too.
  QueueRecord record;
  record.kind = QueueRecord::Kind::kRename;
  record.id = journal_->NewId();
  record.from = from;
  record.to = to;
  if (int error = journal_->Write(record); error != 0) return error;
  const std::string prefix = from + "/";
  const auto below = [this, &prefix] {
    std::vector<std::shared_ptr<Dirty>> found;
    for (auto it = dirty_by_path_.lower_bound(prefix);
         it != dirty_by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      found.push_back(it->second);
    }
    return found;
  };
  // The queue's files below it upload nothing while the bucket's keys move,
  // and keep their paths until the move succeeded: an upload to the new
  // name could be overwritten by the copy of the old object, and a failed
  // rename leaves them where they were. Running uploads end first; the wait
  // holds no lock but the queue's, which an ending upload takes last.
  std::set<std::string> queued;  // Below |from|, relative: not copied.
  {
    std::unique_lock<std::mutex> lock(dirty_mutex_);
    renaming_.push_back(from);
    for (const std::shared_ptr<Dirty>& dirty : below()) {
      if (dirty->uploading) StopUpload(dirty.get());
    }
    dirty_changed_.wait(lock, [&] {
      for (const std::shared_ptr<Dirty>& dirty : below()) {
        if (dirty->uploading) return false;
      }
      return true;
    });
    // Files with content the bucket lacks (or unlinked): the queue writes
    // them under the new name, so their old objects are deleted, not
    // copied. One whose content is there already is copied, as any key: it
    // may leave the queue meanwhile.
    for (const std::shared_ptr<Dirty>& dirty : below()) {
      if (dirty->generation > dirty->uploaded || dirty->deleted) {
        queued.insert(dirty->path.substr(prefix.size()));
      }
    }
  }
  const int error = FinishFolderRename(from, to, queued);
  std::vector<std::shared_ptr<Dirty>> moved;
  std::vector<std::string> old_paths;
  {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    {
      // The tree and the queue's paths change together: a file made in the
      // folder meanwhile moves with it.
      std::unique_lock<std::shared_mutex> tree_lock(tree_mutex_);
      std::lock_guard<std::mutex> lock(dirty_mutex_);
      renaming_.erase(std::find(renaming_.begin(), renaming_.end(), from));
      for (const std::shared_ptr<Dirty>& dirty : below()) {
        dirty->stop = false;
        if (error != 0) continue;
        moved.push_back(dirty);
        dirty_by_path_.erase(dirty->path);
      }
      for (const std::shared_ptr<Dirty>& dirty : moved) {
        old_paths.push_back(dirty->path);
        dirty->path = to + dirty->path.substr(from.size());
        dirty->replace = true;
        dirty->uploaded = 0;
        dirty->due = Clock::now() + options_.write_back;
        dirty_by_path_[dirty->path] = dirty;
      }
      if (error == 0) MoveInTreeLocked(parent, name, new_parent, new_name, true);
    }
    for (const std::shared_ptr<Dirty>& dirty : moved) WriteRecord(dirty.get());
  }
  dirty_changed_.notify_all();
  if (error != 0) return error;  // The record stays: the next mount goes on.
  if (!old_paths.empty()) {
    // What they had sent under the old names goes.
    if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
      for (const std::string& old_path : old_paths) (*lease)->DiscardStoredUpload(old_path);
    }
  }
  journal_->Remove(record.id);
  if (new_parent != parent) KeepFolder(parent);
  return 0;
}

void Drive::MoveInTree(uint64_t parent, const std::string& name, uint64_t new_parent,
                       const std::string& new_name, bool is_folder) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  MoveInTreeLocked(parent, name, new_parent, new_name, is_folder);
}

void Drive::MoveInTreeLocked(uint64_t parent, const std::string& name, uint64_t new_parent,
                             const std::string& new_name, bool is_folder) {
  FolderNode* folder = FolderByInode(parent);
  FolderNode* new_folder = FolderByInode(new_parent);
  if (folder == nullptr || new_folder == nullptr) return;
  // What the target's name held is gone in the bucket.
  if (folder != new_folder || name != new_name) {
    ChildIter<FileNode> old_file = new_folder->FindFile(new_name, false);
    if (old_file) new_folder->DeleteFile(&old_file);
  }
  bool moved = false;
  if (is_folder) {
    ChildIter<FolderNode> it = folder->FindFolder(name, false);
    moved = it && (folder == new_folder
                       ? folder->RenameFolder(&it, std::string(new_name))
                       : FolderNode::MoveFolder(folder, new_folder, &it, std::string(new_name)));
  } else {
    ChildIter<FileNode> it = folder->FindFile(name, false);
    moved = it && (folder == new_folder
                       ? folder->RenameFile(&it, std::string(new_name))
                       : FolderNode::MoveFile(folder, new_folder, &it, std::string(new_name)));
  }
  if (!moved) {
    // Listed again at the next look.
    listed_at_.erase(parent);
    listed_at_.erase(new_parent);
  }
}

int Drive::FinishFolderRename(const std::string& from, const std::string& to,
                              const std::set<std::string>& queued) {
  // Every folder below |from|, breadth first, and the files of each.
  std::vector<std::string> folders = {std::string()};
  std::vector<std::pair<std::string, std::string>> files;  // (relative path, etag)
  {
    std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
    if (!lease) return EIO;
    for (size_t i = 0; i < folders.size(); ++i) {
      const std::string relative = folders[i];
      RemoteFileSystem::FolderListing listing;
      std::vector<s3::RemoteFileSystemS3::SkippedKey> skipped;
      const FileSystem::Result listed =
          (*lease)->GetFolderListing(Join(from, relative), &listing, &skipped);
      if (listed == FileSystem::Conflict || listed == FileSystem::ItemMissed) continue;
      if (listed != FileSystem::Succeeded) return ErrnoOf(listed);
      for (const std::string& name : listing.folders) folders.push_back(Join(relative, name));
      for (const auto& [name, props] : listing.files) {
        files.emplace_back(Join(relative, name), VersionOf(props.hash));
      }
    }
  }
  // Several copies at once, each on a file system of its own.
  std::atomic<size_t> next{0};
  std::atomic<int> failure{0};
  const size_t workers = std::min<size_t>(8, std::max<size_t>(1, files.size()));
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
      if (!lease) {
        failure = EIO;
        return;
      }
      for (size_t i = next++; i < files.size() && failure.load() == 0; i = next++) {
        const std::string old_key = Join(from, files[i].first);
        // The queue writes its own content under the new name: a copy
        // there could land after it.
        if (queued.count(files[i].first) != 0) {
          const FileSystem::Result deleted =
              (*lease)->DeleteFileImpl(FileSystem::OverwriteControl(), old_key);
          if (deleted != FileSystem::Succeeded && deleted != FileSystem::ItemMissed) {
            failure = ErrnoOf(deleted);
          }
          continue;
        }
        const FileSystem::Result moved =
            (*lease)->MoveObject(old_key, Join(to, files[i].first), files[i].second);
        if (moved != FileSystem::Succeeded && moved != FileSystem::ItemMissed) {
          failure = ErrnoOf(moved);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failure.load() != 0) {
    KLOG(Fail) << "The rename of \"" << from << "\" to \"" << to << "\" stopped; it goes on later.";
    return failure.load();
  }
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  // The folders' markers: made under the new name, gone from the old, the
  // deepest first.
  for (const std::string& relative : folders) {
    FileSystem::FolderProperties props;
    const FileSystem::Result made = (*lease)->CreateFolderImpl(Join(to, relative), &props);
    if (made != FileSystem::Succeeded) return ErrnoOf(made);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    (*lease)->DeleteFolderMarker(Join(from, *it));
  }
  KLOG(Info) << "Renamed the folder \"" << from << "\" to \"" << to << "\" (" << files.size()
             << " files).";
  return 0;
}

// ---------------------------------------------------------------- uploads

void Drive::UploadOne(const std::shared_ptr<Dirty>& dirty) {
  uint64_t generation = 0;
  uint64_t size = 0;  // Of the content uploaded.
  const std::string up = journal_->UploadPath(dirty->id);
  int linked = 0;
  {
    // The data as it is now, under a name no commit replaces.
    std::lock_guard<std::mutex> io(dirty->io);
    {
      std::lock_guard<std::mutex> lock(dirty_mutex_);
      generation = dirty->generation;
    }
    size = dirty->data_size;
    unlink(up.c_str());
    if (link(journal_->DataPath(dirty->id).c_str(), up.c_str()) != 0) linked = errno;
  }
  std::string path, base;
  bool replace = false;
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    path = dirty->path;
    base = dirty->base;
    replace = dirty->replace;
  }
  UploadOutcome outcome;
  bool conflict = false;
  std::string target = path;
  std::string other_version;
  std::unique_ptr<FileSystemPool::Lease> lease = linked == 0 ? pool_->Acquire() : nullptr;
  if (linked != 0) {
    outcome.cause = std::string("the queued file cannot be read: ") + std::strerror(linked);
  } else if (!lease) {
    outcome.result = FileSystem::Stopped;
  } else {
    {
      std::lock_guard<std::mutex> lock(dirty_mutex_);
      dirty->upload_fs = lease->get();
      dirty->sending = size;  // What a stop judges by, whatever the file grew to.
      if (dirty->stop) pool_->Stop(lease->get());
    }
    // Another client's change since the file was opened keeps both.
    bool checked = true;
    FileSystem::FileProperties remote_props;
    if (!replace) {
      auto remote = (*lease)->ReadObjectProps(path);
      if (remote.HasValue()) {
        remote_props = remote.GetValue();
        other_version = VersionOf(remote_props.hash);
        conflict = base.empty() || other_version != base;
      } else if (remote.GetError() != FileSystem::ItemMissed) {
        outcome.result = remote.GetError();
        outcome.cause = "the bucket could not be asked for the object's version";
        checked = false;
      }
    }
    if (checked && !conflict) {
      // The check above leaves a moment for another client's change; a
      // server that honours the precondition closes it.
      const std::string precondition = replace        ? std::string()
                                        : base.empty() ? "If-None-Match: *"
                                                       : "If-Match: " + base;
      outcome = uploader_(lease->get(), up, target, precondition, &dirty->stop);
      if (outcome.precondition_failed) {
        // What it sent of a multipart upload goes nowhere now.
        (*lease)->DiscardStoredUpload(path);
        if (auto remote = (*lease)->ReadObjectProps(path); remote.HasValue()) {
          remote_props = remote.GetValue();
          other_version = VersionOf(remote_props.hash);
        }
        conflict = true;
      }
    }
    // The version found may be this very content: an earlier upload whose
    // answer was lost, or a run that ended before it noted the answer.
    if (checked && conflict && !dirty->stop.load() && IsThisContent(up, remote_props, &dirty->stop)) {
      KLOG(Info) << "\"" << path << "\" is in the bucket already, from an earlier upload.";
      conflict = false;
      outcome = UploadOutcome();
      outcome.result = FileSystem::Succeeded;
      outcome.properties = remote_props;
    }
    if (checked && conflict && !dirty->stop.load()) {
      outcome = UploadConflictCopy(dirty, lease->get(), up, path, &target);
    }
  }
  unlink(up.c_str());
  const bool stopped = dirty->stop.load();
  if (stopped && outcome.result != FileSystem::Succeeded && lease) {
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(dirty_mutex_);
      cancelled = dirty->deleted || dirty->path != path;
    }
    // Sent parts of content no one will send again under that name.
    if (cancelled) (*lease)->DiscardStoredUpload(target);
  }
  {
    // A stop from now on must not reach whoever leases the file system next.
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    dirty->upload_fs = nullptr;
  }
  lease.reset();
  const bool succeeded = outcome.result == FileSystem::Succeeded;
  if (succeeded && conflict) {
    KLOG(Fail) << "\"" << path << "\" was changed by another client; this version is kept as \""
               << target << "\".";
  }
  if (succeeded && !conflict) {
    std::unique_lock<std::shared_mutex> tree_lock(tree_mutex_);
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    if (dirty->path == path && dirty->inode != 0) {
      if (FileNode* node = FileByInode(dirty->inode)) {
        node->SetProperties(outcome.properties.hash, size, dirty->mtime.load(), node->GetInode());
      }
    }
  }
  if (succeeded && conflict) {
    std::unique_lock<std::shared_mutex> tree_lock(tree_mutex_);
    // The next look at the folder shows both versions.
    if (ParentPath(path).empty()) {
      listed_at_.erase(kRootInode);
    } else if (FolderNode* folder = root_->GetFolderAtPath(ParentPath(path), false)) {
      listed_at_.erase(folder->GetInode());
    }
  }
  std::lock_guard<std::mutex> journal_lock(journal_mutex_);
  bool forget = false, rewrite = false;
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    dirty->uploading = false;
    dirty->upload_fs = nullptr;
    if (succeeded && !conflict) dirty->uploaded = std::max(dirty->uploaded, generation);
    if (dirty->deleted || stopped) {
      // Unlinked or renamed meanwhile: that operation goes on with it (it
      // reset the stop); or the drive is ending.
      if (!succeeded && !dirty->deleted && dirty->path == path) dirty->due = Clock::now();
    } else if (succeeded) {
      dirty->uploaded = generation;
      dirty->base = conflict ? other_version : VersionOf(outcome.properties.hash);
      dirty->conflict.clear();
      if (!conflict) {
        dirty->uploaded_hash = outcome.properties.hash;
        dirty->uploaded_size = size;
      }
      dirty->replace = false;
      dirty->tries = 0;
      dirty->forced = dirty->generation > generation && dirty->forced;
      forget = ForgetIfSyncedLocked(dirty);
      rewrite = !forget;
    } else if (RefusedForGood(outcome.result)) {
      dirty->failed = outcome.cause.empty() ? FileSystem::ResultToString(outcome.result)
                                            : outcome.cause;
      KLOG(Fail) << "The upload of \"" << path << "\" was refused (" << dirty->failed
                 << "); it stays in the queue.";
    } else {
      ++dirty->tries;
      const int pause = 1 << std::min(dirty->tries, 6);
      dirty->due = Clock::now() + std::chrono::seconds(pause);
      KLOG(Info) << "The upload of \"" << path << "\" failed (" << outcome.cause
                 << "); trying again in " << pause << " s.";
    }
  }
  // The new base, so that a crash does not take this upload for a conflict.
  if (rewrite) WriteRecord(dirty.get());
  dirty_changed_.notify_all();
}

std::string Drive::FreeConflictPath(s3::RemoteFileSystemS3* fs, const std::string& local,
                                    const std::string& path, const std::atomic<bool>* stop) {
  for (int n = 1; n <= 20 && !stop->load(); ++n) {
    const std::string candidate = ConflictPath(path, n);
    auto there = fs->ReadObjectProps(candidate);
    if (!there.HasValue()) {
      if (there.GetError() == FileSystem::ItemMissed) return candidate;
      return std::string();  // Asked again at the next try.
    }
    // An earlier try of this copy, whose answer was lost.
    if (IsThisContent(local, there.GetValue(), stop)) return candidate;
  }
  return std::string();
}

UploadOutcome Drive::UploadConflictCopy(const std::shared_ptr<Dirty>& dirty,
                                        s3::RemoteFileSystemS3* fs, const std::string& local,
                                        const std::string& path, std::string* target) {
  UploadOutcome outcome;
  // The name is chosen once and kept in the record: every try, in this run
  // or the next, goes to the same key and resumes what an earlier one sent.
  std::string chosen;
  {
    std::lock_guard<std::mutex> lock(dirty_mutex_);
    chosen = dirty->conflict;
  }
  for (int attempt = 0; attempt < 5 && !dirty->stop.load(); ++attempt) {
    if (chosen.empty()) {
      chosen = FreeConflictPath(fs, local, path, &dirty->stop);
      if (chosen.empty()) {
        outcome.cause = "no free name for the conflict copy";
        break;
      }
      std::lock_guard<std::mutex> journal_lock(journal_mutex_);
      {
        std::lock_guard<std::mutex> lock(dirty_mutex_);
        dirty->conflict = chosen;
      }
      if (int error = WriteRecord(dirty.get()); error != 0) {
        outcome.cause = std::string("the queue record cannot be written: ") + std::strerror(error);
        break;
      }
    }
    *target = chosen;
    // Never over a key someone else made meanwhile.
    outcome = uploader_(fs, local, chosen, "If-None-Match: *", &dirty->stop);
    if (!outcome.precondition_failed) break;
    if (auto there = fs->ReadObjectProps(chosen);
        there.HasValue() && IsThisContent(local, there.GetValue(), &dirty->stop)) {
      outcome = UploadOutcome();
      outcome.result = FileSystem::Succeeded;
      outcome.properties = there.GetValue();
      break;
    }
    // Taken: what was sent under it goes, and the next free name is tried.
    fs->DiscardStoredUpload(chosen);
    chosen.clear();
  }
  return outcome;
}

bool Drive::IsThisContent(const std::string& local, const FileSystem::FileProperties& remote,
                          const std::atomic<bool>* stop) {
  if (remote.hash.Type() != SomeHash::S3) return false;
  std::string version = VersionOf(remote.hash);
  if (version.size() >= 2 && version.front() == '"' && version.back() == '"') {
    version = version.substr(1, version.size() - 2);
  }
  s3::UploadSource source;
  if (s3::HashForUpload(local, local, stop, s3::UploadProgress(), &source).result !=
      FileSystem::Succeeded) {
    return false;
  }
  // The ETag of an upload in parts, or the content's MD5 (as some servers
  // make the ETag of any object).
  return source.size == remote.size && !version.empty() &&
         (version == s3::UploadETagText(source) ||
          version == source.hash.GetHashS3().md5.ToHexString(/*lowercase=*/true));
}

bool Drive::UnderRenameLocked(const std::string& path) const {
  for (const std::string& folder : renaming_) {
    if (path.size() > folder.size() && path[folder.size()] == '/' &&
        path.compare(0, folder.size(), folder) == 0) {
      return true;
    }
  }
  return false;
}

void Drive::UploadLoop() {
  std::unique_lock<std::mutex> lock(dirty_mutex_);
  while (!uploads_ending_) {
    std::shared_ptr<Dirty> chosen;
    // In the bucket already, but not let go when its upload ended (a read
    // held its content then): it goes now.
    std::vector<std::shared_ptr<Dirty>> synced;
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    const Clock::time_point now = Clock::now();
    for (const auto& [path, dirty] : dirty_by_path_) {
      if (!dirty->uploading && !dirty->deleted && !dirty->stop && dirty->writers == 0 &&
          dirty->generation <= dirty->uploaded && !UnderRenameLocked(path)) {
        synced.push_back(dirty);
      }
      // A stop holds it for the rename or unlink that asked for it.
      if (dirty->uploading || dirty->deleted || dirty->stop || !dirty->failed.empty() ||
          dirty->generation <= dirty->uploaded || (dirty->writers > 0 && !dirty->forced) ||
          UnderRenameLocked(path)) {
        continue;
      }
      if (dirty->due > now) {
        next = std::min(next, dirty->due);
        continue;
      }
      if (!chosen || dirty->forced || dirty->due < chosen->due) chosen = dirty;
      if (dirty->forced) break;
    }
    if (!chosen) {
      if (!synced.empty()) {
        // (The journal's lock comes first: the record goes.)
        lock.unlock();
        {
          std::lock_guard<std::mutex> journal_lock(journal_mutex_);
          std::lock_guard<std::mutex> relock(dirty_mutex_);
          for (const std::shared_ptr<Dirty>& dirty : synced) ForgetIfSyncedLocked(dirty);
        }
        lock.lock();
      }
      dirty_changed_.wait_until(lock, next);
      continue;
    }
    chosen->uploading = true;
    chosen->attempted = true;
    lock.unlock();
    dirty_changed_.notify_all();  // "uploading" can be seen.
    UploadOne(chosen);
    lock.lock();
  }
}

// ------------------------------------------------------------ start, stop

int Drive::FinishStoredRename(const QueueRecord& rename, std::vector<QueueRecord>* files) {
  KLOG(Info) << "Finishing the rename of \"" << rename.from << "\" to \"" << rename.to << "\".";
  const std::string prefix = rename.from + "/";
  const auto below = [&prefix](const QueueRecord& file) {
    return file.kind == QueueRecord::Kind::kFile && file.path.compare(0, prefix.size(), prefix) == 0;
  };
  // Files of the queue below it with content of their own go up under the
  // new name: their old objects are not copied there.
  std::set<std::string> queued;
  for (const QueueRecord& file : *files) {
    if (!below(file)) continue;
    struct stat st;
    if (file.deleted ||
        (file.generation > 0 && stat(journal_->DataPath(file.id).c_str(), &st) == 0)) {
      queued.insert(file.path.substr(prefix.size()));
    }
  }
  if (int error = FinishFolderRename(rename.from, rename.to, queued); error != 0) return error;
  // The moved files' records name where they went before the rename's goes.
  for (QueueRecord& file : *files) {
    if (!below(file)) continue;
    file.path = rename.to + file.path.substr(rename.from.size());
    if (int error = journal_->Write(file); error != 0) return error;
  }
  journal_->Remove(rename.id);
  return 0;
}

int Drive::Resume(const QueueRecord& record) {
  if (record.deleted) {
    if (!record.base.empty() || record.replace) {
      if (int error = DeleteObject(record.path); error != 0) return error;
    } else if (std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire()) {
      (*lease)->DiscardStoredUpload(record.path);
    }
    journal_->Remove(record.id);
    return 0;
  }
  if (record.generation == 0) {
    // Opened for writing and never committed: nothing of it was promised.
    journal_->Remove(record.id);
    return 0;
  }
  const std::string data = journal_->DataPath(record.id);
  struct stat st;
  if (stat(data.c_str(), &st) != 0) {
    const int error = errno;
    // Kept for a later run unless its content is gone for good.
    if (error != ENOENT) return error;
    KLOG(Fail) << "The queued content of \"" << record.path << "\" (" << data
               << ") is missing; its record is dropped.";
    journal_->Remove(record.id);
    return 0;
  }
  auto dirty = std::make_shared<Dirty>();
  dirty->id = record.id;
  dirty->path = record.path;
  dirty->base = record.base;
  dirty->replace = record.replace;
  dirty->conflict = record.conflict;
  dirty->generation = record.generation;
  dirty->mtime = record.mtime;
  dirty->has_data = true;
  dirty->data_size = static_cast<uint64_t>(st.st_size);
  dirty->size = dirty->data_size;
  dirty->due = Clock::now();
  dirty->charged = dirty->data_size;
  // Counted even beyond the limit: it is kept whatever the cache's size.
  if (!cache_->ReservePinned(dirty->charged)) dirty->charged = 0;
  std::lock_guard<std::mutex> lock(dirty_mutex_);
  dirty_by_path_[dirty->path] = dirty;
  return 0;
}

int Drive::StartWrites(QueueJournal* journal, size_t* resumed) {
  const int parts_at_once = std::max(1, options_.upload_threads);
  return StartWrites(
      journal,
      [parts_at_once, resumed_at = options_.upload_resumed](
          s3::RemoteFileSystemS3* fs, const std::string& local, const std::string& path,
          const std::string& precondition, const std::atomic<bool>* stop) {
        s3::UploadProgress progress;
        if (resumed_at) {
          progress.resumed = [&resumed_at, &path](uint64_t at, uint64_t total) {
            resumed_at(path, at, total);
          };
        }
        fs->ClearLastError();
        fs->SetUploadPrecondition(precondition);
        UploadOutcome outcome =
            s3::HashAndUpload(fs, local, path, path, stop, parts_at_once, progress);
        fs->SetUploadPrecondition(std::string());
        if (outcome.result != FileSystem::Succeeded && outcome.cause.empty()) {
          outcome.cause = FileSystem::ResultToString(outcome.result);
        }
        return outcome;
      },
      resumed);
}

int Drive::StartWrites(QueueJournal* journal, Uploader uploader, size_t* resumed) {
  journal_ = journal;
  uploader_ = std::move(uploader);
  std::vector<QueueRecord> records;
  if (int error = journal_->Open(&records); error != 0) return error;
  // Folder renames first, each moving the files' records below it.
  std::vector<QueueRecord> renames;
  std::vector<QueueRecord> files;
  for (QueueRecord& record : records) {
    (record.kind == QueueRecord::Kind::kRename ? renames : files).push_back(std::move(record));
  }
  for (const QueueRecord& rename : renames) {
    if (int error = FinishStoredRename(rename, &files); error != 0) {
      KLOG(Fail) << "The rename of \"" << rename.from << "\" to \"" << rename.to
                 << "\" cannot be finished now: " << std::strerror(error)
                 << "; it is kept for the next run.";
    }
  }
  for (const QueueRecord& record : files) {
    if (int error = Resume(record); error != 0) {
      KLOG(Fail) << "The queue record " << record.id << " cannot be taken up now: "
                 << std::strerror(error) << "; it is kept for the next run.";
    }
  }
  *resumed = QueuedFiles();
  const int threads = std::max(1, options_.upload_threads);
  for (int i = 0; i < threads; ++i) uploaders_.emplace_back([this] { UploadLoop(); });
  return 0;
}

void Drive::StopWrites(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(dirty_mutex_);
  writes_stopped_ = true;
  // Running uploads may end; no new one starts.
  const auto deadline = Clock::now() + wait;
  uploads_ending_ = true;
  dirty_changed_.notify_all();
  dirty_changed_.wait_until(lock, deadline, [&] {
    for (const auto& [path, dirty] : dirty_by_path_) {
      if (dirty->uploading) return false;
    }
    return true;
  });
  // The rest stop where the next run goes on.
  for (const auto& [path, dirty] : dirty_by_path_) {
    if (dirty->uploading) StopUpload(dirty.get());
  }
  lock.unlock();
  for (std::thread& thread : uploaders_) thread.join();
  uploaders_.clear();
}

}  // namespace drive
