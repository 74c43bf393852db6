// The kernel's side of the drive: libfuse's low-level operations translated
// to the drive's core and back.

#define FUSE_USE_VERSION 314

#include "tools/mount/fuse_drive.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/infra/logger.h"
#include "drive/drive.h"
#include "drive/file_system_pool.h"
#include "drive/object_cache.h"

namespace korvo {
namespace {

// The largest read, write and readahead offered to the kernel, 1 MiB. The same value goes into the
// max_read mount option so both limits agree.
constexpr unsigned kMaxIo = 1 << 20;
// The only extended attribute served. It reports a file's state from the drive and can never be
// set or removed.
constexpr char kStateAttribute[] = "user.korvo.state";

// A folder's listing, taken whole at opendir. Every readdir on that handle pages through this one
// snapshot by index.
struct Folder {
  std::vector<drive::Drive::Entry> entries;
};

// What fi->fh points to for an open file. The kernel gets a plain pointer that the session can
// also track and free.
struct Handle {
  std::shared_ptr<drive::Drive::OpenFile> file;
};

// State shared by every request thread of one mount, reached through each request's userdata. It
// lives on ServeDrive's stack for the whole loop.
struct Session {
  drive::Drive* drive = nullptr;
  drive::ObjectCache* cache = nullptr;
  double timeout = 10;  // Entry and attribute timeouts, in seconds.
  bool read_only = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // Set once the session exists. The notifier thread sends invalidations through it.
  fuse_session* se = nullptr;

  // The handles the kernel holds: those it never released (a session that
  // ends with files still open) go when it ends.
  std::mutex handles_mutex;
  // Handles that were replied to the kernel and not yet released, kept so that any still open at
  // the end can be freed. Guarded by handles_mutex.
  std::unordered_set<Handle*> files;
  std::unordered_set<Folder*> folders;

  // Inodes whose cached pages and attributes the kernel must drop; sent
  // from a thread of its own, never from inside a request.
  std::mutex notify_mutex;
  // Wakes the notifier when an inode is queued or when the session ends.
  std::condition_variable notify_wake;
  std::deque<fuse_ino_t> to_invalidate;
  // Set under notify_mutex after the loop has ended. The notifier then stops, and inodes still
  // queued are not sent.
  bool ending = false;
};

// Every operation finds its session this way, because fuse_session_new was given the session's
// address as userdata.
Session* Of(fuse_req_t req) { return static_cast<Session*>(fuse_req_userdata(req)); }

// Objects carry no modes or owners. Every file shows as 0644 and every folder as 0755, all owned
// by the mounting user. Access and change times repeat the modification time, with zero
// nanoseconds.
void ToStat(const Session& s, const drive::Drive::PathInfo& info, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = info.inode;
  st->st_mode = info.is_directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st->st_nlink = info.is_directory ? 2 : 1;
  st->st_uid = s.uid;
  st->st_gid = s.gid;
  st->st_size = static_cast<off_t>(info.size);
  // Counts 512-byte blocks, rounded up: a 1000-byte file takes 2.
  st->st_blocks = static_cast<blkcnt_t>((info.size + 511) / 512);
  st->st_blksize = 4096;
  st->st_mtim.tv_sec = static_cast<time_t>(info.time);
  st->st_atim = st->st_mtim;
  st->st_ctim = st->st_mtim;
}

// The kernel trusts the name and its attributes for the session's timeout, then asks again.
void ToEntry(const Session& s, const drive::Drive::PathInfo& info, fuse_entry_param* e) {
  std::memset(e, 0, sizeof(*e));
  e->ino = info.inode;
  e->attr_timeout = s.timeout;
  e->entry_timeout = s.timeout;
  ToStat(s, info, &e->attr);
}

// ---- the operations

void Init(void* userdata, fuse_conn_info* conn) {
  conn->max_write = kMaxIo;
  conn->max_read = kMaxIo;
  conn->max_readahead = kMaxIo;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // Always with attributes: a listing answers every stat that follows it.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  // The drive tells when a file changed; the kernel need not check on every
  // read.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

// A sent reply counts as one kernel lookup of the inode, which a Forget later balances. If the
// reply cannot be sent, that count is given back at once.
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session* s = Of(req);
  drive::Drive::PathInfo info;
  if (int error = s->drive->Lookup(parent, name, &info); error != 0) {
    if (error == ENOENT) {
      // A negative entry, trusted as long as a listing.
      fuse_entry_param e;
      // Inode 0 with an entry timeout makes the kernel cache the name's absence for that long
      // instead of asking again.
      std::memset(&e, 0, sizeof(e));
      e.entry_timeout = s->timeout;
      fuse_reply_entry(req, &e);
      return;
    }
    fuse_reply_err(req, error);
    return;
  }
  fuse_entry_param e;
  ToEntry(*s, info, &e);
  if (fuse_reply_entry(req, &e) != 0) s->drive->Forget(info.inode, 1);
}

// The kernel drops nlookup of its lookups at once. No reply is expected.
void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Of(req)->drive->Forget(ino, nlookup);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Of(req)->drive->Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// fi is null, or has no handle, for a stat by path. The drive then resolves the inode alone.
void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session* s = Of(req);
  // The kernel names the handle of a regular file (fstat).
  drive::Drive::OpenFile* file =
      fi != nullptr && fi->fh != 0 ? reinterpret_cast<Handle*>(fi->fh)->file.get() : nullptr;
  drive::Drive::PathInfo info;
  if (int error = s->drive->GetAttr(ino, &info, file); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  struct stat st;
  ToStat(*s, info, &st);
  fuse_reply_attr(req, &st, s->timeout);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto folder = std::make_unique<Folder>();
  // The listing is read here once, so a drive failure fails the opendir itself.
  if (int error = Of(req)->drive->ReadFolder(ino, &folder->entries); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  Session* s = Of(req);
  // The folder is registered before the reply. If the session ends right after, the final sweep
  // still finds and frees it.
  fi->fh = reinterpret_cast<uint64_t>(folder.get());
  {
    std::lock_guard<std::mutex> lock(s->handles_mutex);
    s->folders.insert(folder.get());
  }
  // If the reply fails, the kernel never got the handle and will not release it. It is
  // unregistered, and the unique_ptr deletes it.
  if (fuse_reply_open(req, fi) == 0) {
    folder.release();
    return;
  }
  std::lock_guard<std::mutex> lock(s->handles_mutex);
  s->folders.erase(folder.get());
}

// Offsets are one past an entry's index. A next call with off 3 resumes at entries[3], and entries
// that did not fit wait for that call.
void ReadDirAny(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Session* s = Of(req);
  const Folder* folder = reinterpret_cast<Folder*>(fi->fh);
  std::vector<char> buffer(size);
  size_t used = 0;
  // A negative offset starts from the first entry.
  for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < folder->entries.size(); ++i) {
    const drive::Drive::Entry& entry = folder->entries[i];
    size_t needed = 0;
    if (plus) {
      fuse_entry_param e;
      ToEntry(*s, entry.info, &e);
      needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.name.c_str(),
                                      &e, static_cast<off_t>(i + 1));
    } else {
      struct stat st;
      ToStat(*s, entry.info, &st);
      needed = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &st,
                                 static_cast<off_t>(i + 1));
    }
    // The add call returns the size the entry needs even when it did not fit. In that case nothing
    // was added and the page ends here.
    if (needed > size - used) break;
    used += needed;
    // Each entry with attributes counts as a lookup of the kernel's.
    if (plus) s->drive->CountLookup(entry.info.inode);
  }
  // A reply of zero bytes tells the kernel the listing has ended.
  fuse_reply_buf(req, buffer.data(), used);
}

void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ReadDirAny(req, size, off, fi, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ReadDirAny(req, size, off, fi, true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Folder* folder = reinterpret_cast<Folder*>(fi->fh);
  {
    std::lock_guard<std::mutex> lock(Of(req)->handles_mutex);
    // Unregistered before deletion so the end-of-session sweep never frees this folder a second
    // time.
    Of(req)->folders.erase(folder);
  }
  delete folder;
  fuse_reply_err(req, 0);
}

// |handle| now belongs to the kernel (its reply went out), or goes.
void Keep(Session* s, std::unique_ptr<Handle> handle, bool replied) {
  if (replied) {
    handle.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s->handles_mutex);
    s->files.erase(handle.get());
  }
  s->drive->Release(handle->file.get());
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session* s = Of(req);
  auto handle = std::make_unique<Handle>();
  bool keep_cache = false;
  if (int error = s->drive->Open(ino, fi->flags, &handle->file, &keep_cache); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  // The drive decides whether pages the kernel cached from earlier opens of this file may still be
  // used.
  fi->keep_cache = keep_cache ? 1 : 0;
  fi->fh = reinterpret_cast<uint64_t>(handle.get());
  {
    std::lock_guard<std::mutex> lock(s->handles_mutex);
    s->files.insert(handle.get());
  }
  Keep(s, std::move(handle), fuse_reply_open(req, fi) == 0);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* fi) {
  Session* s = Of(req);
  // Only regular files can be created. Other kinds, such as a FIFO requested through create, get
  // ENOTSUP.
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, ENOTSUP);
    return;
  }
  auto handle = std::make_unique<Handle>();
  drive::Drive::PathInfo info;
  if (int error = s->drive->Create(parent, name, fi->flags, &info, &handle->file); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(handle.get());
  {
    std::lock_guard<std::mutex> lock(s->handles_mutex);
    s->files.insert(handle.get());
  }
  fuse_entry_param e;
  ToEntry(*s, info, &e);
  const bool replied = fuse_reply_create(req, &e, fi) == 0;
  // The reply counted as a lookup of the new inode, so an unsent reply gives that count back, as
  // in Lookup.
  if (!replied) s->drive->Forget(info.inode, 1);
  Keep(s, std::move(handle), replied);
}

void OnInterrupt(fuse_req_t req, void* data);

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off,
           fuse_file_info* fi) {
  drive::Drive::OpenFile* file = reinterpret_cast<Handle*>(fi->fh)->file.get();
  // The first change of a file fetches its object: an interrupt stops it.
  Of(req)->drive->ClearInterrupt(file);
  // The flag is cleared first, then the handler is registered. If the request was already
  // interrupted, libfuse calls OnInterrupt during registration, and that mark must not be wiped.
  fuse_req_interrupt_func(req, &OnInterrupt, file);
  if (int error = Of(req)->drive->Write(file, static_cast<uint64_t>(off), data, size);
      error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  // The whole size is reported as written, since the drive's Write returns only a status.
  fuse_reply_write(req, size);
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  drive::Drive::OpenFile* file = reinterpret_cast<Handle*>(fi->fh)->file.get();
  // Called on each close of a descriptor, so it can run several times for one handle before
  // Release.
  fuse_reply_err(req, Of(req)->drive->Flush(file));
}

void OnInterrupt(fuse_req_t req, void* data) {
  // Only marks the open file through the drive. The request it concerns may be running on another
  // thread.
  Of(req)->drive->Interrupt(static_cast<drive::Drive::OpenFile*>(data));
}

void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  drive::Drive::OpenFile* file = reinterpret_cast<Handle*>(fi->fh)->file.get();
  Of(req)->drive->ClearInterrupt(file);
  fuse_req_interrupt_func(req, &OnInterrupt, file);
  // As in Write and Read, a long sync can be cut short by an interrupt from the kernel.
  fuse_reply_err(req, Of(req)->drive->Fsync(file));
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  Session* s = Of(req);
  drive::Drive::OpenFile* file =
      fi != nullptr && fi->fh != 0 ? reinterpret_cast<Handle*>(fi->fh)->file.get() : nullptr;
  // On a read-only mount every attribute change is refused with EROFS, even one naming only modes
  // or owners.
  int error = s->read_only ? EROFS : 0;
  if (error == 0 && (to_set & FUSE_SET_ATTR_SIZE) != 0) {
    error = s->drive->SetSize(ino, file, static_cast<uint64_t>(attr->st_size));
  }
  if (error == 0 && (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0) {
    // MTIME_NOW takes the clock here in whole seconds. An explicit MTIME keeps only the seconds
    // given and drops the nanoseconds.
    const uint64_t time = (to_set & FUSE_SET_ATTR_MTIME_NOW) != 0
                              ? static_cast<uint64_t>(std::time(nullptr))
                              : static_cast<uint64_t>(attr->st_mtim.tv_sec);
    error = s->drive->SetTime(ino, time);
  }
  // Modes, owners and access times are taken and not kept: a bucket has
  // none of them.
  drive::Drive::PathInfo info;
  // The reply carries the attributes as they are after the changes, read through the open file
  // when there is one.
  if (error == 0) error = s->drive->GetAttr(ino, &info, file);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  struct stat st;
  ToStat(*s, info, &st);
  fuse_reply_attr(req, &st, s->timeout);
}

// The requested mode is ignored: every folder shows as 0755.
void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Session* s = Of(req);
  drive::Drive::PathInfo info;
  if (int error = s->drive->MakeFolder(parent, name, &info); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_entry_param e;
  ToEntry(*s, info, &e);
  // As in Lookup: an unsent reply gives back the lookup the new folder counted.
  if (fuse_reply_entry(req, &e) != 0) s->drive->Forget(info.inode, 1);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, Of(req)->drive->Unlink(parent, name));
}

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, Of(req)->drive->RemoveFolder(parent, name));
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
            const char* new_name, unsigned int flags) {
  // Only RENAME_NOREPLACE is accepted. It reaches the drive as a flag so an existing target is
  // refused rather than replaced.
  if ((flags & ~RENAME_NOREPLACE) != 0) {
    fuse_reply_err(req, EINVAL);  // RENAME_EXCHANGE, RENAME_WHITEOUT.
    return;
  }
  fuse_reply_err(req, Of(req)->drive->Rename(parent, name, new_parent, new_name,
                                             (flags & RENAME_NOREPLACE) != 0));
}

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  if (std::strcmp(name, kStateAttribute) != 0) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  std::string state;
  if (int error = Of(req)->drive->State(ino, &state); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  // Size 0 asks how large a buffer the value needs. A buffer that is too small gets ERANGE, as
  // getxattr expects.
  if (size == 0) {
    fuse_reply_xattr(req, state.size());
  } else if (size < state.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, state.data(), state.size());
  }
}

void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::string state;
  const int error = Of(req)->drive->State(ino, &state);
  // Files have the one attribute; folders none.
  const std::string names = error == 0 ? std::string(kStateAttribute, sizeof(kStateAttribute))
                                       : std::string();
  // ENODATA from the drive gives an empty list rather than an error. A listed name includes its
  // terminating NUL, which the list format needs after each name.
  if (error != 0 && error != ENODATA) {
    fuse_reply_err(req, error);
  } else if (size == 0) {
    fuse_reply_xattr(req, names.size());
  } else if (size < names.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, names.data(), names.size());
  }
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Session* s = Of(req);
  drive::Drive::OpenFile* file = reinterpret_cast<Handle*>(fi->fh)->file.get();
  // Sized to the kernel's request, at most max_read. count can come back smaller near the end of
  // the file.
  std::unique_ptr<char[]> buffer(new char[size]);
  s->drive->ClearInterrupt(file);
  fuse_req_interrupt_func(req, &OnInterrupt, file);
  size_t count = 0;
  const int error = s->drive->Read(file, static_cast<uint64_t>(off), size, buffer.get(), &count);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_buf(req, buffer.get(), count);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<Handle*>(fi->fh);
  {
    // Unregistered before the release so the end-of-session sweep cannot release this handle a
    // second time.
    std::lock_guard<std::mutex> lock(Of(req)->handles_mutex);
    Of(req)->files.erase(handle);
  }
  Of(req)->drive->Release(handle->file.get());
  delete handle;
  fuse_reply_err(req, 0);
}

// Reports the local cache, not the bucket. The total is the cache limit, and the free space is the
// smaller of what the limit leaves and what the cache's disk has. With a 10 GiB limit, 3 GiB used
// and 2 GiB free on disk, free shows 2 GiB.
void StatFs(fuse_req_t req, fuse_ino_t) {
  Session* s = Of(req);
  struct statvfs disk;
  uint64_t disk_free = 0;
  // If statvfs fails, disk_free stays 0, so the drive shows as full.
  if (statvfs(s->cache->Folder().c_str(), &disk) == 0) {
    disk_free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  }
  const uint64_t limit = s->cache->Limit();
  // Capping used at the limit keeps limit - used from wrapping below zero.
  const uint64_t used = std::min(limit, s->cache->Used());
  const uint64_t free = std::min(limit - used, disk_free);
  struct statvfs st;
  std::memset(&st, 0, sizeof(st));
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = limit / 4096;
  st.f_bfree = free / 4096;
  st.f_bavail = free / 4096;
  // The drive's limit on name length, so tools can check names before creating them.
  st.f_namemax = drive::Drive::kMaxNameBytes;
  if (s->read_only) st.f_flag |= ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

// ---- what a bucket cannot hold.

void NoMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) {
  fuse_reply_err(req, ENOTSUP);
}
void NoSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
  fuse_reply_err(req, ENOTSUP);
}
void NoLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }
void NoSetXattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(req, ENOTSUP);
}
void NoRemoveXattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }
void NoFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
  fuse_reply_err(req, EOPNOTSUPP);
}
// No object is a symbolic link, so readlink is invalid on every inode.
void NoReadlink(fuse_req_t req, fuse_ino_t) { fuse_reply_err(req, EINVAL); }

// Zeroed first so that every operation not set below is null, which libfuse treats as not
// implemented.
fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.getattr = GetAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.readdirplus = ReadDirPlus;
  ops.releasedir = ReleaseDir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  ops.statfs = StatFs;
  ops.setattr = SetAttr;
  ops.mknod = NoMknod;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.symlink = NoSymlink;
  ops.link = NoLink;
  ops.rename = Rename;
  ops.create = Create;
  ops.write = Write;
  ops.flush = Flush;
  ops.fsync = Fsync;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  ops.setxattr = NoSetXattr;
  ops.removexattr = NoRemoveXattr;
  ops.fallocate = NoFallocate;
  ops.readlink = NoReadlink;
  return ops;
}

}  // namespace

// Mounts the drive and serves it until unmount or a signal. It then stops writes, ends the helper
// threads, frees any handles the kernel kept, and unmounts. It returns 1 only when the session,
// signal handlers or mount could not be set up.
int ServeDrive(drive::Drive* drive, drive::FileSystemPool* pool, drive::ObjectCache* cache,
               const FuseMountOptions& options) {
  Session session;
  session.drive = drive;
  session.cache = cache;
  // Entry, attribute and negative-entry lifetimes all come from dir_cache_time, in fractional
  // seconds.
  session.timeout = std::chrono::duration<double>(options.dir_cache_time).count();
  session.read_only = options.read_only;
  session.uid = getuid();
  session.gid = getgid();

  // default_permissions makes the kernel check access against the modes ToStat reports, so only
  // the mounting user may write files.
  std::string mount_options =
      "-ofsname=" + options.fs_name +
      ",subtype=korvo,default_permissions,max_read=" + std::to_string(kMaxIo);
  if (options.read_only) mount_options += ",ro";
  std::vector<std::string> arg_texts = {"korvo", mount_options};
  std::vector<char*> argv;
  // argv points into arg_texts, which stays alive until the args are freed at the end.
  for (std::string& text : arg_texts) argv.push_back(text.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_lowlevel_ops ops = MakeOps();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), &session);
  if (se == nullptr) {
    std::fprintf(stderr, "korvo: cannot start a FUSE session\n");
    return 1;
  }
  session.se = se;
  // May be called from any thread, including one serving a request. It only queues the inode and
  // wakes the notifier.
  drive->SetInvalidator([&session](uint64_t inode) {
    std::lock_guard<std::mutex> lock(session.notify_mutex);
    session.to_invalidate.push_back(inode);
    session.notify_wake.notify_one();
  });
  // libfuse takes only signals left at their default: SIGINT inherited as
  // ignored (a job started in the background by a shell) must end the
  // drive too.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_session_destroy(se);
    std::fprintf(stderr, "korvo: cannot handle signals\n");
    return 1;
  }
  if (fuse_session_mount(se, options.mount_point.c_str()) != 0) {
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    std::fprintf(stderr, "korvo: cannot mount at '%s' (is FUSE there? /dev/fuse, fusermount3)\n",
                 options.mount_point.c_str());
    return 1;
  }
  KLOG(Info) << "Drive mounted at " << options.mount_point << ".";

  // Invalidations are sent with the lock released, so the drive can keep queuing while one is in
  // flight. Offset 0 and length 0 drop all of the inode's cached pages.
  std::thread notifier([&session] {
    std::unique_lock<std::mutex> lock(session.notify_mutex);
    while (!session.ending) {
      if (session.to_invalidate.empty()) {
        // Wakes on notify_one or spuriously; the loop then checks the queue and the ending flag
        // again.
        session.notify_wake.wait(lock);
        continue;
      }
      const fuse_ino_t inode = session.to_invalidate.front();
      session.to_invalidate.pop_front();
      lock.unlock();
      fuse_lowlevel_notify_inval_inode(session.se, inode, 0, 0);
      lock.lock();
    }
  });
  // Once the session ends (unmount or signal), running requests are stopped
  // so that the loop's threads can end.
  std::atomic<bool> served{false};
  // Polls every 100 ms because the loop gives no signal of its own when the session exits. It also
  // stops once served is set after a normal return.
  std::thread watcher([&] {
    while (!served.load() && !fuse_session_exited(se)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // New changes are refused; running uploads may reach a point the next
    // run goes on from.
    if (!options.read_only) drive->StopWrites(options.exit_wait);
    // Stops the pool after the writes, whether or not the mount was read-only.
    pool->StopAll();
  });

  // Called only after the mount succeeded and both helper threads started.
  if (options.on_ready != nullptr) options.on_ready(options.on_ready_context);
  fuse_loop_config* config = fuse_loop_cfg_create();
  // All worker threads share one /dev/fuse descriptor. At most 16 threads run, and up to 4 are
  // kept idle.
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, 16);
  fuse_loop_cfg_set_idle_threads(config, 4);
  const int served_result = fuse_session_loop_mt(se, config);
  fuse_loop_cfg_destroy(config);
  // Set before the join so the watcher leaves its poll even if the session was never marked
  // exited.
  served = true;
  watcher.join();
  {
    std::lock_guard<std::mutex> lock(session.notify_mutex);
    session.ending = true;
    session.notify_wake.notify_all();
  }
  // The notifier is joined before the session is destroyed, because it uses session.se until it
  // ends.
  notifier.join();
  // What the kernel never released: the loop has ended, nothing uses them.
  for (Handle* handle : session.files) {
    drive->Release(handle->file.get());
    delete handle;
  }
  // Folders hold only listings, so they need no call to the drive.
  for (Folder* folder : session.folders) delete folder;
  session.files.clear();
  session.folders.clear();
  // Unmounted only after the drive stopped and every handle was released. The loop's result is
  // only logged, and 0 is returned regardless.
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  fuse_opt_free_args(&args);
  KLOG(Info) << "Drive at " << options.mount_point << " unmounted (" << served_result << ").";
  return 0;
}

}  // namespace korvo
