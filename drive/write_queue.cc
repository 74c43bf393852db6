// The write queue's files, their content and commits, the namespace
// changes it takes part in, and what a run takes up from the last one.
// Uploads: write_queue_upload.cc.

#include "drive/write_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/infra/logger.h"
#include "drive/bucket_moves.h"
#include "drive/errno_map.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"
#include "drive/queue_journal.h"
#include "services/s3/remote_file_system_s3.h"

namespace drive {
namespace {

using Clock = std::chrono::steady_clock;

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

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string ParentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

QueuedFile::~QueuedFile() {
  if (work_fd >= 0) close(work_fd);
}

WriteQueue::WriteQueue(FileSystemPool* pool, ObjectCache* cache, const DriveOptions& options,
                       Hooks hooks)
    : pool_(pool), cache_(cache), options_(options), hooks_(std::move(hooks)) {}

WriteQueue::~WriteQueue() {
  if (Running()) Stop(std::chrono::milliseconds(0));
}

// ------------------------------------------------------------ bookkeeping

std::chrono::milliseconds WriteQueue::RetryPause(int tries) const {
  return options_.retry_pause * (1 << std::clamp(tries - 1, 0, 5));
}

std::string WriteQueue::PauseText(std::chrono::milliseconds pause) {
  return pause.count() % 1000 == 0 ? std::to_string(pause.count() / 1000) + " s"
                                   : std::to_string(pause.count()) + " ms";
}

std::shared_ptr<QueuedFile> WriteQueue::Find(uint64_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_inode_.find(inode);
  return it == by_inode_.end() ? nullptr : it->second;
}

size_t WriteQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_path_.size();
}

std::vector<std::shared_ptr<QueuedFile>> WriteQueue::Children(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<QueuedFile>> children;
  const std::string prefix = path.empty() ? std::string() : path + "/";
  for (auto it = by_path_.lower_bound(prefix);
       it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos) children.push_back(it->second);
  }
  return children;
}

bool WriteQueue::SetInode(const std::shared_ptr<QueuedFile>& file, uint64_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(file->path);
  if (it == by_path_.end() || it->second != file) return false;
  auto old = by_inode_.find(file->inode);
  if (old != by_inode_.end() && old->second == file) by_inode_.erase(old);
  file->inode = inode;
  by_inode_[inode] = file;
  return true;
}

uint64_t WriteQueue::InodeOf(const std::shared_ptr<QueuedFile>& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  return file->inode;
}

std::string WriteQueue::UncommittedBase(const std::shared_ptr<QueuedFile>& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  return file->generation == 0 ? file->base : std::string();
}

std::vector<std::pair<std::string, FileSystem::FileProperties>> WriteQueue::SyncedSince(
    const std::string& path, Clock::time_point asked) {
  std::lock_guard<std::mutex> lock(mutex_);
  // What no listing can have missed any more.
  for (auto it = synced_.begin(); it != synced_.end();) {
    it = Clock::now() - it->second.at > std::chrono::minutes(10) ? synced_.erase(it) : ++it;
  }
  std::vector<std::pair<std::string, FileSystem::FileProperties>> found;
  const std::string prefix = path.empty() ? std::string() : path + "/";
  for (auto it = synced_.lower_bound(prefix);
       it != synced_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    const std::string name = it->first.substr(prefix.size());
    if (it->second.at < asked || name.find('/') != std::string::npos) continue;
    found.emplace_back(name, it->second.properties);
  }
  return found;
}

bool WriteQueue::Shown(uint64_t inode, uint64_t* size, uint64_t* mtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (by_inode_.empty()) return false;
  auto it = by_inode_.find(inode);
  if (it == by_inode_.end()) return false;
  *size = it->second->size.load();
  *mtime = it->second->mtime.load();
  return true;
}

void WriteQueue::SetTime(uint64_t inode, uint64_t time) {
  if (std::shared_ptr<QueuedFile> file = Find(inode)) file->mtime = time;
}

std::string WriteQueue::State(uint64_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_inode_.find(inode);
  if (it == by_inode_.end()) return "synced";
  if (!it->second->failed.empty()) return "failed: " + it->second->failed;
  return it->second->uploading ? "uploading" : "pending";
}

bool WriteQueue::ForgetIfSyncedLocked(const std::shared_ptr<QueuedFile>& file) {
  // (Generation 0: opened for writing and left unchanged.)
  if (file->writers > 0 || file->uploading || file->deleted || file->stop ||
      file->generation != file->uploaded) {
    return false;
  }
  // Not while its content is in use (a commit, a read): it goes with the
  // next upload or close then.
  std::unique_lock<std::mutex> io(file->io, std::try_to_lock);
  if (!io.owns_lock() || file->modified) return false;
  // A listing asked for before the upload ended may lack it: it stays.
  if (file->generation > 0) {
    FileSystem::FileProperties props;
    props.hash = file->uploaded_hash;
    props.size = file->uploaded_size;
    props.time = file->mtime.load();
    synced_[file->path] = Synced{Clock::now(), props};
  }
  ForgetLocked(file);
  cache_->ReleasePinned(file->charged);
  file->charged = 0;
  return true;
}

void WriteQueue::ForgetLocked(const std::shared_ptr<QueuedFile>& file) {
  auto by_path = by_path_.find(file->path);
  if (by_path != by_path_.end() && by_path->second == file) by_path_.erase(by_path);
  auto by_inode = by_inode_.find(file->inode);
  if (by_inode != by_inode_.end() && by_inode->second == file) by_inode_.erase(by_inode);
  journal_->Remove(file->id);
}

int WriteQueue::WriteRecord(QueuedFile* file) {
  QueueRecord record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record.id = file->id;
    record.path = file->path;
    record.base = file->base;
    record.replace = file->replace;
    record.generation = file->generation;
    record.mtime = file->mtime.load();
    record.deleted = file->deleted;
    record.conflict = file->conflict;
    if (file->replaced) {
      // Renamed over: dropped after a crash, its object left alone.
      record.deleted = true;
      record.base.clear();
      record.replace = false;
    }
  }
  return journal_->Write(record);
}

void WriteQueue::StopUploadLocked(QueuedFile* file) {
  file->stop = true;
  // A single PUT is let finish: a server that writes as it reads may still
  // make an object of a PUT cut short, after the delete that follows it.
  // A multipart upload stops at once; its parts never make an object.
  if (file->upload_fs != nullptr && file->sending > s3::RemoteFileSystemS3::kSinglePutLimit) {
    pool_->Stop(file->upload_fs);
  }
}

bool WriteQueue::StopAndWaitLocked(const std::shared_ptr<QueuedFile>& file,
                                   std::unique_lock<std::mutex>& lock) {
  StopUploadLocked(file.get());
  changed_.wait(lock, [&] { return !file->uploading; });
  auto it = by_path_.find(file->path);
  return it != by_path_.end() && it->second == file;
}

void WriteQueue::ReleaseRoom(QueuedFile* file) {
  std::lock_guard<std::mutex> io(file->io);
  cache_->ReleasePinned(file->charged);
  file->charged = 0;
}

bool WriteQueue::UnderRenameLocked(const std::string& path) const {
  for (const std::string& folder : renaming_) {
    if (path.size() > folder.size() && path[folder.size()] == '/' &&
        path.compare(0, folder.size(), folder) == 0) {
      return true;
    }
  }
  return false;
}

void WriteQueue::Wake() {
  {
    // A waiter between its check and its wait sees the change.
    std::lock_guard<std::mutex> lock(mutex_);
  }
  changed_.notify_all();
}

// ------------------------------------------------------------ adding files

int WriteQueue::Add(uint64_t inode, const std::string& path,
                    const FileSystem::FileProperties& props, bool truncate, bool writer,
                    std::shared_ptr<QueuedFile>* out) {
  auto file = std::make_shared<QueuedFile>();
  file->id = journal_->NewId();
  file->inode = inode;
  file->path = path;
  file->base = VersionOf(props.hash);
  file->mtime = props.time;
  file->size = truncate ? 0 : props.size;
  file->fetch_pending = !truncate && props.size > 0;
  file->remote = props;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return EROFS;
  auto it = by_inode_.find(inode);
  if (it != by_inode_.end()) {
    if (it->second->deleted) return ENOENT;
    file = it->second;
  } else {
    by_inode_[inode] = file;
    by_path_[path] = file;
  }
  if (writer) ++file->writers;
  *out = std::move(file);
  return 0;
}

int WriteQueue::AddNewLocked(uint64_t inode, const std::string& path, uint64_t mtime,
                             std::shared_ptr<QueuedFile>* out) {
  auto file = std::make_shared<QueuedFile>();
  file->inode = inode;
  file->path = path;
  file->mtime = mtime;
  file->writers = 1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return EROFS;
  file->id = journal_->NewId();
  by_inode_[inode] = file;
  by_path_[path] = file;
  *out = std::move(file);
  return 0;
}

int WriteQueue::Begin(const std::shared_ptr<QueuedFile>& file) {
  int error = 0;
  {
    std::lock_guard<std::mutex> io(file->io);
    // A new file is a change even when nothing is written to it.
    file->modified = true;
    error = EnsureWork(file.get());
  }
  if (error != 0) {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetLocked(file);
  }
  return error;
}

void WriteQueue::DropWriter(const std::shared_ptr<QueuedFile>& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  --file->writers;
}

void WriteQueue::Release(const std::shared_ptr<QueuedFile>& file) {
  // Written through a mapping, with no flush after it.
  Commit(file);
  bool unlinked = false;
  {
    std::lock_guard<std::mutex> journal_lock(journal_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    unlinked = --file->writers == 0 && file->deleted;
    // Uploaded while it was open (fsync): nothing is left to do.
    if (!unlinked) ForgetIfSyncedLocked(file);
  }
  if (unlinked) {
    // Unlinked while open, its last writer gone: what it was written with
    // goes, and so does the room the cache counted for it.
    std::lock_guard<std::mutex> io(file->io);
    if (file->work_fd >= 0) {
      close(file->work_fd);
      unlink(journal_->WorkPath(file->id).c_str());
    }
    file->work_fd = -1;
    file->modified = false;
    cache_->ReleasePinned(file->charged);
    file->charged = 0;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------- content

int WriteQueue::Charge(QueuedFile* file, uint64_t bytes) {
  if (bytes <= file->charged) {
    cache_->ReleasePinned(file->charged - bytes);
    file->charged = bytes;
    return 0;
  }
  const uint64_t more = bytes - file->charged;
  const auto deadline = Clock::now() + options_.space_wait;
  // Clean entries make room at once; content not in the bucket only once it
  // is there.
  while (!cache_->ReservePinned(more)) {
    if (Clock::now() >= deadline) {
      KLOG(Fail) << "The cache is full of files not uploaded yet: a write of \"" << file->id
                 << "\" fails with no space.";
      return ENOSPC;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  file->charged = bytes;
  return 0;
}

int WriteQueue::EnsureWork(QueuedFile* file, const std::atomic<bool>* interrupted) {
  if (file->work_fd >= 0) return 0;
  const std::string work = journal_->WorkPath(file->id);
  if (file->has_data && TakeUploadedData(file)) return 0;
  const int fd = open(work.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    KLOG(Fail) << "Failed to make " << work << ": " << std::strerror(error);
    return error;
  }
  int failed = 0;
  if (file->has_data) {
    failed = Charge(file, file->data_size * 2);
    if (failed == 0) {
      const int data = open(journal_->DataPath(file->id).c_str(), O_RDONLY | O_CLOEXEC);
      failed = data < 0 ? errno : CopyFile(data, fd, file->data_size);
      if (data >= 0) close(data);
    }
    if (failed != 0) {
      KLOG(Fail) << "Failed to copy the queued content to " << work << ": "
                 << std::strerror(failed);
    }
  } else if (file->fetch_pending) {
    file->work_fd = fd;
    failed = Fetch(file, interrupted);
    file->work_fd = -1;
    if (failed == 0) file->fetch_pending = false;
  }
  if (failed != 0) {
    close(fd);
    unlink(work.c_str());
    return failed;
  }
  file->work_fd = fd;
  return 0;
}

bool WriteQueue::TakeUploadedData(QueuedFile* file) {
  std::lock_guard<std::mutex> journal_lock(journal_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file->uploaded != file->generation || file->uploading || file->deleted ||
        file->replaced) {
      return false;
    }
  }
  // Its last commit is in the bucket: the data file itself becomes the
  // work file, neither copied nor counted twice, and the file is as one
  // opened from that object and not committed yet (a rename moves the
  // object, a crash leaves it). The record goes first: a crash from here on
  // leaves the bucket's version, which is this content.
  const std::string data = journal_->DataPath(file->id);
  const std::string work = journal_->WorkPath(file->id);
  journal_->RemoveRecord(file->id);
  int fd = -1;
  if (rename(data.c_str(), work.c_str()) == 0) {
    fd = open(work.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) rename(work.c_str(), data.c_str());
  }
  if (fd < 0) {
    // As it was: copied as any other.
    WriteRecord(file);
    return false;
  }
  file->work_fd = fd;
  file->has_data = false;
  file->data_size = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  file->generation = 0;
  file->uploaded = 0;
  return true;
}

namespace {

// The object |path| of the version |props| into |fd| from byte 0: Conflict
// when the bucket holds another version now.
FileSystem::Result FetchVersion(s3::RemoteFileSystemS3* fs, const std::string& path,
                                const FileSystem::FileProperties& props, int fd, int* error) {
  FileSystem::FileProperties read_props = props;
  FileSystem::Result result = fs->OpenFileForReadImpl(path, 0, props.size, props.size, &read_props);
  std::vector<char> chunk(1 << 20);
  uint64_t at = 0;
  while (result == FileSystem::Succeeded && at < props.size) {
    size_t got = 0;
    result = fs->ReadFileImpl(
        reinterpret_cast<uint8_t*>(chunk.data()),
        static_cast<size_t>(std::min<uint64_t>(chunk.size(), props.size - at)), &got);
    if (result == FileSystem::Succeeded && got == 0) result = FileSystem::Failed;
    if (result != FileSystem::Succeeded) break;
    if ((*error = WriteAll(fd, chunk.data(), got, at)) != 0) {
      fs->InterruptImpl();
      return FileSystem::Failed;
    }
    at += got;
  }
  if (result == FileSystem::Succeeded) result = fs->FinishFileImpl(nullptr);
  return result;
}

}  // namespace

bool WriteQueue::FetchFromCache(const std::string& path, const FileSystem::FileProperties& props,
                                int fd) {
  std::shared_ptr<CacheEntry> entry = cache_->Get(path, VersionOf(props.hash));
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(props.size, 1 << 20)));
  uint64_t at = 0;
  while (at < props.size) {
    uint64_t got = 0;
    if (entry->ReadRun(at, std::min<uint64_t>(props.size, at + chunk.size()), chunk.data(),
                       &got) != 0 ||
        got == 0 || WriteAll(fd, chunk.data(), static_cast<size_t>(got), at) != 0) {
      return false;
    }
    at += got;
  }
  return true;
}

void WriteQueue::InterruptFetch(QueuedFile* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file->fetch_fs != nullptr) pool_->Stop(file->fetch_fs);
}

int WriteQueue::Fetch(QueuedFile* file, const std::atomic<bool>* interrupted) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = file->path;
  }
  const FileSystem::FileProperties props = file->remote;
  if (int failed = Charge(file, props.size); failed != 0) return failed;
  // The version the file was opened from: whole in the read cache (a
  // program that read it before it writes), or from the bucket.
  if (FetchFromCache(path, props, file->work_fd)) return 0;
  if (ftruncate(file->work_fd, 0) != 0) return errno;
  std::unique_ptr<FileSystemPool::Lease> lease = pool_->Acquire();
  if (!lease) return EIO;
  {
    // An interrupt from now on stops the request; one that came before
    // stops it here.
    std::lock_guard<std::mutex> lock(mutex_);
    file->fetch_fs = lease->get();
    if (interrupted != nullptr && interrupted->load()) pool_->Stop(lease->get());
  }
  struct Unregister {
    WriteQueue* queue;
    QueuedFile* file;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(queue->mutex_);
      file->fetch_fs = nullptr;
    }
  } unregister{this, file};
  int error = 0;
  FileSystem::Result result = FetchVersion(lease->get(), path, props, file->work_fd, &error);
  if (result == FileSystem::Conflict) {
    // Another client replaced it since it was opened, and that version is
    // not here whole: the change goes on from the object as it is now. The
    // base stays the version opened, so the upload keeps both (this one as
    // a conflict copy), and nothing written here is refused.
    auto now = (*lease)->ReadObjectProps(path);
    if (now.HasValue() && Charge(file, now.GetValue().size) == 0 &&
        ftruncate(file->work_fd, 0) == 0) {
      KLOG(Fail) << "\"" << path << "\" was changed by another client since it was opened; "
                 << "the change here goes on from its new version, and both are kept.";
      file->remote = now.GetValue();
      file->size = now.GetValue().size;
      result = FetchVersion(lease->get(), path, file->remote, file->work_fd, &error);
    }
  }
  if (error != 0) return error;
  if (result == FileSystem::Stopped && interrupted != nullptr && interrupted->load()) {
    KLOG(Info) << "The fetch of \"" << path << "\" for writing was interrupted.";
    return EINTR;
  }
  if (result != FileSystem::Succeeded) {
    KLOG(Fail) << "Failed to fetch \"" << path << "\" for writing: " << result << ".";
    return ErrnoOf(result);
  }
  return 0;
}

int WriteQueue::Read(QueuedFile* file, uint64_t offset, size_t size, char* buffer,
                     size_t* count, bool* served) {
  *count = 0;
  std::lock_guard<std::mutex> lock(file->io);
  // Not fetched (nothing written yet): the object is read as any other.
  *served = !file->fetch_pending || file->work_fd >= 0 || file->has_data;
  if (!*served) return 0;
  const uint64_t file_size = file->size.load();
  if (offset >= file_size || (file->work_fd < 0 && !file->has_data)) return 0;
  // The committed content is opened for the read only: a queued file holds
  // no descriptor.
  int fd = file->work_fd;
  int opened = -1;
  if (fd < 0) {
    opened = open(journal_->DataPath(file->id).c_str(), O_RDONLY | O_CLOEXEC);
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

int WriteQueue::Write(QueuedFile* file, uint64_t offset, const char* data, size_t size,
                      const std::atomic<bool>* interrupted) {
  std::lock_guard<std::mutex> io(file->io);
  if (int error = EnsureWork(file, interrupted); error != 0) return error;
  const uint64_t old_size = file->size.load();
  const uint64_t new_size = std::max<uint64_t>(old_size, offset + size);
  if (int error = Charge(file, file->data_size + new_size); error != 0) return error;
  // What the write covers of the content so far, to put back should it fail
  // halfway: a failed write changes nothing that is shown or uploaded.
  std::string before;
  if (offset < old_size) {
    before.resize(static_cast<size_t>(std::min<uint64_t>(size, old_size - offset)));
    const ssize_t got = pread(file->work_fd, before.data(), before.size(), static_cast<off_t>(offset));
    if (got < 0) return errno;
    before.resize(static_cast<size_t>(got));
  }
  if (int error = WriteAll(file->work_fd, data, size, offset); error != 0) {
    KLOG(Fail) << "Failed to write the queued file " << journal_->WorkPath(file->id) << ": "
               << std::strerror(error);
    if (WriteAll(file->work_fd, before.data(), before.size(), offset) != 0 ||
        ftruncate(file->work_fd, static_cast<off_t>(old_size)) != 0) {
      KLOG(Fail) << "The queued file " << journal_->WorkPath(file->id)
                 << " could not be put back as it was before the failed write.";
    }
    return error;
  }
  file->size = new_size;
  file->mtime = NowSeconds();
  file->modified = true;
  return 0;
}

int WriteQueue::Truncate(const std::shared_ptr<QueuedFile>& file, uint64_t size) {
  {
    std::lock_guard<std::mutex> io(file->io);
    // Emptied: nothing of the object is needed.
    if (size == 0) file->fetch_pending = false;
    if (int error = EnsureWork(file.get()); error != 0) return error;
    if (size > file->size.load()) {
      if (int error = Charge(file.get(), file->data_size + size); error != 0) return error;
    }
    if (ftruncate(file->work_fd, static_cast<off_t>(size)) != 0) return errno;
    if (size < file->size.load()) Charge(file.get(), file->data_size + size);
    file->size = size;
    file->mtime = NowSeconds();
    file->modified = true;
  }
  bool open_for_writing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_for_writing = file->writers > 0;
  }
  // truncate(2) of a path: no close will commit it.
  return open_for_writing ? 0 : Commit(file);
}

int WriteQueue::Commit(const std::shared_ptr<QueuedFile>& file) {
  std::lock_guard<std::mutex> io(file->io);
  if (!file->modified) return 0;
  {
    // Unlinked while open: its content goes nowhere.
    std::lock_guard<std::mutex> lock(mutex_);
    if (file->deleted) {
      file->modified = false;
      return 0;
    }
  }
  const std::string work = journal_->WorkPath(file->id);
  const std::string data = journal_->DataPath(file->id);
  // The committed content is the size shown, not a byte more.
  struct stat st;
  if (fstat(file->work_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > file->size.load() &&
      ftruncate(file->work_fd, static_cast<off_t>(file->size.load())) != 0) {
    const int error = errno;
    KLOG(Fail) << "Failed to commit " << work << ": " << std::strerror(error);
    return error;
  }
  if (fsync(file->work_fd) != 0 || rename(work.c_str(), data.c_str()) != 0) {
    const int error = errno;
    KLOG(Fail) << "Failed to commit " << work << ": " << std::strerror(error);
    return error;
  }
  close(file->work_fd);
  file->work_fd = -1;
  file->has_data = true;
  file->data_size = file->size.load();
  file->modified = false;
  Charge(file.get(), file->data_size);
  std::lock_guard<std::mutex> journal_lock(journal_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file->deleted) return 0;
    ++file->generation;
    file->due = Clock::now() + options_.write_back;
    file->tries = 0;
    file->failed.clear();
  }
  // Durable before the close returns: the record names the new generation.
  const int failed = WriteRecord(file.get());
  changed_.notify_all();
  return failed;
}

int WriteQueue::Fsync(const std::shared_ptr<QueuedFile>& file,
                      const std::atomic<bool>* interrupted) {
  if (int error = Commit(file); error != 0) return error;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t wanted = file->generation;
  // The wait ends with EIO once the upload failed twice from now on (the
  // forced try and the retry one pause later): a server that fails
  // keeps the caller no longer than that, however long an upload that makes
  // progress takes. An interrupt ends it with EINTR. Either way the file
  // stays queued.
  const int failures = file->tries;
  file->forced = true;
  file->due = Clock::now();
  changed_.notify_all();
  changed_.wait(lock, [&] {
    return file->uploaded >= wanted || !file->failed.empty() || file->deleted ||
           uploads_ending_ || file->tries >= failures + 2 || interrupted->load();
  });
  if (file->uploaded >= wanted || file->deleted) return 0;
  if (interrupted->load() && file->failed.empty() && !uploads_ending_) return EINTR;
  KLOG(Fail) << "fsync of \"" << file->path << "\" failed: its upload "
             << (file->failed.empty() ? "keeps failing" : "was refused (" + file->failed + ")")
             << "; it stays in the queue.";
  return EIO;
}

}  // namespace drive
