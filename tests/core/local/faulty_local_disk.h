/*
 * Wraps the current default LocalDisk and installs itself as the default while it lives, restoring
 * the previous one when destroyed, so instances must be destroyed in the reverse order of
 * creation. Each overridden operation first calls Count, which adds one to that operation's
 * counter and returns the scheduled error, if any, instead of calling the real disk. Files opened
 * successfully are wrapped in FaultyFile, whose calls go through the same counters and schedule.
 * ShortReads caps how much each file read asks for.
 */
#ifndef KORVO_TESTS_CORE_LOCAL_FAULTY_LOCAL_DISK_H_
#define KORVO_TESTS_CORE_LOCAL_FAULTY_LOCAL_DISK_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/local_disk.h"

namespace testing_env {

// The real disk, except that the Nth call of a chosen operation fails with
// a chosen error; installed as the default for as long as it lives. Calls
// are counted per operation: "open", "create", "stat", "readdir", "rename",
// "rename_noreplace", "remove", "mkdir", "rmdir", "syncdir",
// "create_unnamed", "read", "write", "seek", "info", "sync", "settime",
// "chmod", "link", "close".
class FaultyLocalDisk : public LocalDiskWrapper {
 public:
  // The base class forwards to the disk that was the default before, so calls that are not failed
  // reach it unchanged.
  FaultyLocalDisk() : LocalDiskWrapper(LocalDisk::Default()) {
    previous_ = LocalDisk::SetDefaultForTesting(this);
  }
  ~FaultyLocalDisk() override { LocalDisk::SetDefaultForTesting(previous_); }

  // The |nth| call (1 = the next) of |operation| fails with |kind|.
  void FailNth(const std::string& operation, int nth, LocalDisk::Error kind) {
    // nth counts from the calls already made: after 3 opens, FailNth("open", 2, ...) targets call
    // 5. Only one fault is kept per operation, so this replaces any earlier one, and a numbered
    // fault fires only once because counters only grow.
    faults_[operation] = {calls_[operation] + nth, LocalDisk::CodeOf(kind)};
  }
  // Every call of |operation| from now on fails with |kind|.
  void FailAll(const std::string& operation, LocalDisk::Error kind) {
    faults_[operation] = {kEveryCall, LocalDisk::CodeOf(kind)};
  }
  // Reads of files give at most |bytes| at a time, however many are asked.
  void ShortReads(size_t bytes) { short_reads_ = bytes; }
  // Counts attempts, failed ones included; asking about an unseen operation gives 0 and adds no
  // entry.
  int Calls(const std::string& operation) const {
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
  }

  int Open(const NativePath& path, OpenMode mode, std::unique_ptr<File>* file) override {
    // A scheduled failure returns before the real disk is touched, so nothing changes on disk.
    if (int error = Count("open")) return error;
    return Wrap(LocalDiskWrapper::Open(path, mode, file), file);
  }
  int CreateNew(const NativePath& path, uint32_t permissions,
                std::unique_ptr<File>* file) override {
    if (int error = Count("create")) return error;
    return Wrap(LocalDiskWrapper::CreateNew(path, permissions, file), file);
  }
  int CreateUnnamed(const NativePath& folder, uint32_t permissions,
                    std::unique_ptr<File>* file) override {
    if (int error = Count("create_unnamed")) return error;
    return Wrap(LocalDiskWrapper::CreateUnnamed(folder, permissions, file), file);
  }
  int Stat(const NativePath& path, bool follow, FileInfo* info) override {
    if (int error = Count("stat")) return error;
    return LocalDiskWrapper::Stat(path, follow, info);
  }
  int ReadDirectory(const NativePath& path, std::vector<DirEntry>* entries) override {
    if (int error = Count("readdir")) return error;
    return LocalDiskWrapper::ReadDirectory(path, entries);
  }
  int Rename(const NativePath& from, const NativePath& to) override {
    if (int error = Count("rename")) return error;
    return LocalDiskWrapper::Rename(from, to);
  }
  int RenameNoReplace(const NativePath& from, const NativePath& to) override {
    if (int error = Count("rename_noreplace")) return error;
    return LocalDiskWrapper::RenameNoReplace(from, to);
  }
  int RemoveFile(const NativePath& path) override {
    if (int error = Count("remove")) return error;
    return LocalDiskWrapper::RemoveFile(path);
  }
  int MakeDirectory(const NativePath& path, uint32_t permissions) override {
    if (int error = Count("mkdir")) return error;
    return LocalDiskWrapper::MakeDirectory(path, permissions);
  }
  int RemoveDirectory(const NativePath& path) override {
    if (int error = Count("rmdir")) return error;
    return LocalDiskWrapper::RemoveDirectory(path);
  }
  int SyncDirectory(const NativePath& path) override {
    if (int error = Count("syncdir")) return error;
    return LocalDiskWrapper::SyncDirectory(path);
  }

 private:
  // Wraps a real file so its reads, writes and other calls are counted and can fail like the
  // disk's own operations.
  class FaultyFile : public File {
   public:
    FaultyFile(FaultyLocalDisk* disk, std::unique_ptr<File> file)
        : disk_(disk), file_(std::move(file)) {}
    int Read(void* buffer, size_t size, size_t* done) override {
      *done = 0;
      if (int error = disk_->Count("read")) return error;
      // Capped only when a limit is set and the request is larger: with ShortReads(4), a 10-byte
      // read asks the inner file for 4.
      if (disk_->short_reads_ != 0 && size > disk_->short_reads_) size = disk_->short_reads_;
      return file_->Read(buffer, size, done);
    }
    int Write(const void* data, size_t size) override {
      if (int error = disk_->Count("write")) return error;
      return file_->Write(data, size);
    }
    int Seek(uint64_t offset) override {
      if (int error = disk_->Count("seek")) return error;
      return file_->Seek(offset);
    }
    int Info(FileInfo* info) override {
      if (int error = disk_->Count("info")) return error;
      return file_->Info(info);
    }
    int Sync() override {
      if (int error = disk_->Count("sync")) return error;
      return file_->Sync();
    }
    int SetModificationTime(int64_t seconds) override {
      if (int error = disk_->Count("settime")) return error;
      return file_->SetModificationTime(seconds);
    }
    int SetPermissions(uint32_t permissions) override {
      if (int error = disk_->Count("chmod")) return error;
      return file_->SetPermissions(permissions);
    }
    int LinkAs(const NativePath& path) override {
      if (int error = disk_->Count("link")) return error;
      return file_->LinkAs(path);
    }
    int Close() override {
      if (int error = disk_->Count("close")) return error;
      return file_->Close();
    }

   private:
    // A plain pointer back to the disk, so every file it hands out must be gone before the
    // FaultyLocalDisk is destroyed.
    FaultyLocalDisk* const disk_;
    std::unique_ptr<File> file_;
  };

  // Counters start at 1, so -1 never equals a real call number.
  static constexpr int kEveryCall = -1;
  struct Fault {
    int call;  // Or kEveryCall.
    int error;
  };

  // 0, or the error this call of |operation| fails with.
  int Count(const std::string& operation) {
    // Counted before the fault lookup, whether or not this call fails.
    const int call = ++calls_[operation];
    auto it = faults_.find(operation);
    if (it == faults_.end()) return 0;
    // Fires on the exact scheduled call, or on every call for FailAll.
    if (it->second.call != call && it->second.call != kEveryCall) return 0;
    return it->second.error;
  }
  int Wrap(int error, std::unique_ptr<File>* file) {
    // Only a successful open is wrapped; after an error, |file| is left as the inner disk set it.
    if (error == 0) *file = std::make_unique<FaultyFile>(this, std::move(*file));
    return error;
  }

  LocalDisk* previous_ = nullptr;
  std::map<std::string, int> calls_;
  std::map<std::string, Fault> faults_;
  // 0 means reads are not capped.
  size_t short_reads_ = 0;
};

}  // namespace testing_env

#endif  // KORVO_TESTS_CORE_LOCAL_FAULTY_LOCAL_DISK_H_
