/*
 * Hands out S3 file systems one operation at a time. Acquire takes an idle one or makes a new one,
 * and the Lease gives it back through Return when destroyed. Return keeps it idle up to the limit,
 * or disconnects it. One mutex guards the idle list, the set of leased file systems and the
 * stopping flag. Once StopAll sets that flag, Acquire refuses, and every file system returned or
 * newly made is disconnected.
 */
#include "drive/file_system_pool.h"

#include <utility>

#include "services/s3/remote_file_system_s3.h"

namespace drive {

FileSystemPool::FileSystemPool(Maker maker, size_t idle)
    : maker_(std::move(maker)), idle_limit_(idle) {}

FileSystemPool::~FileSystemPool() {
  for (auto& fs : idle_) fs->Disconnect();
}

FileSystemPool::Lease::Lease(FileSystemPool* pool, std::unique_ptr<s3::RemoteFileSystemS3> fs)
    : pool_(pool), fs_(std::move(fs)) {}

FileSystemPool::Lease::~Lease() { pool_->Return(std::move(fs_)); }

std::unique_ptr<FileSystemPool::Lease> FileSystemPool::Acquire() {
  std::unique_ptr<s3::RemoteFileSystemS3> fs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return nullptr;
    if (!idle_.empty()) {
      fs = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // The maker runs outside the mutex, so opening a connection does not block other leases or
  // returns.
  if (!fs) fs = maker_();
  if (!fs) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // The stop flag is checked again: StopAll may have run while the file system was being made.
  if (stopping_) {
    fs->Disconnect();
    return nullptr;
  }
  // A stop meant for the last lease is not this one's.
  fs->Start();
  leased_.insert(fs.get());
  return std::unique_ptr<Lease>(new Lease(this, std::move(fs)));
}

void FileSystemPool::Return(std::unique_ptr<s3::RemoteFileSystemS3> fs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // It leaves the leased set before any disconnect, so a later Stop with this pointer does
  // nothing.
  leased_.erase(fs.get());
  if (stopping_ || idle_.size() >= idle_limit_) {
    fs->Disconnect();
    return;
  }
  idle_.push_back(std::move(fs));
}

void FileSystemPool::Stop(s3::RemoteFileSystemS3* fs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only leased file systems are stopped; a pointer already returned or disconnected is ignored.
  if (leased_.count(fs) != 0) fs->Stop();
}

void FileSystemPool::StopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (s3::RemoteFileSystemS3* fs : leased_) fs->Stop();
}

bool FileSystemPool::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

}  // namespace drive
