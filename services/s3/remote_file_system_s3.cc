// The S3 file system: its connection to the request engine, its fixed
// answers, and the entry points of the byte operations, which hand each open
// object to its reader or its upload.

#include "services/s3/remote_file_system_s3.h"

#include <QCoreApplication>
#include <algorithm>
#include <utility>

#include "core/auth/auth_cookie_s3.h"
#include "core/infra/logger.h"
#include "core/net/url_processor.h"
#include "services/s3/object_reader.h"
#include "services/s3/object_upload.h"
#include "services/s3/part_digests.h"
#include "services/s3/s3_requests.h"

namespace s3 {

// The reader and the upload are given this file system and use it for their requests; root_key_
// has the root path's slashes stripped.
RemoteFileSystemS3::RemoteFileSystemS3(CloudServiceId service,
                                       std::shared_ptr<RemoteFileSystemS3SharedData> shared,
                                       const std::string& root_path)
    : RemoteFileSystemNoChangesSupport(shared, root_path),
      service_(service),
      shared_(std::move(shared)),
      root_key_(StripSlashes(root_path)),
      reader_(std::make_unique<ObjectReader>(this)),
      upload_(std::make_unique<ObjectUpload>(this)) {}

RemoteFileSystemS3::~RemoteFileSystemS3() { Disconnect(); }

// ------------------------------------------------------------------ connection

bool RemoteFileSystemS3::Connect(std::shared_ptr<URLProcessorFactory> factory) {
  // The factory is kept so OpenPartProcessor can create more request objects later. The processor
  // is published under the lock before Open, so Stop from another thread can reach it while it
  // opens.
  factory_ = std::move(factory);
  std::shared_ptr<URLProcessor> processor = factory_ ? factory_->CreateUrlProcessor(true) : nullptr;
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor_ = processor;
  }
  response_headers_.clear();
  if (!processor || !processor->Open(&response_headers_)) {
    KLOG(Fatal) << "Failed to open http client";
    return false;
  }
  const auto* credentials = dynamic_cast<const AuthCookieS3*>(processor->GetAuthInfo());
  // Closes the processor and unpublishes it, so Stop and Disconnect no longer see it.
  const auto drop = [this, &processor] {
    processor->Close();
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor_.reset();
  };
  if (credentials == nullptr) {
    drop();
    KLOG(Fatal) << "S3 cookie not set";
    return false;
  }
  domain_ = credentials->Domain();
  if (domain_.empty()) {
    drop();
    KLOG(Fatal) << "S3 host is empty";
    return false;
  }
  bucket_ = credentials->Bucket();
  if (bucket_.empty()) {
    KLOG(Fatal) << "Bucket host is empty";
    return false;
  }
  // Byte operations are accepted only from kIdle, and a stale key error from an earlier session is
  // cleared.
  transfer_state_ = kIdle;
  key_error_ = kNoKeyError;
  return true;
}

void RemoteFileSystemS3::Disconnect() {
  // The processor is copied under the lock and closed outside it, so Close never runs while
  // processor_mutex_ is held.
  std::shared_ptr<URLProcessor> processor;
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    processor = processor_;
  }
  if (processor) processor->Close();
  // kClosed makes Start leave the state alone and the byte operations refuse.
  transfer_state_ = kClosed;
  response_headers_.clear();
}

void RemoteFileSystemS3::Start() {
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    stop_requested_ = false;
    if (processor_) processor_->Start();
  }
  // A file system that is not connected stays closed.
  int open = transfer_state_.load();
  // The compare-exchange sets kIdle from any state but kClosed; if the state changes meanwhile,
  // open is reloaded and the test repeats.
  while (open != kClosed && !transfer_state_.compare_exchange_weak(open, kIdle)) {
  }
}

void RemoteFileSystemS3::Stop() {
  std::lock_guard<std::mutex> lock(processor_mutex_);
  stop_requested_ = true;
  if (processor_) processor_->Stop();
  // Part processors are stopped too, so range workers and part uploads return Stopped.
  for (const std::shared_ptr<URLProcessor>& part : part_processors_) part->Stop();
}

bool RemoteFileSystemS3::StopRequested() const {
  std::lock_guard<std::mutex> lock(processor_mutex_);
  return stop_requested_;
}

std::shared_ptr<URLProcessor> RemoteFileSystemS3::OpenPartProcessor(std::string* headers) {
  // Needs Connect to have set factory_; each call makes a new request object.
  std::shared_ptr<URLProcessor> processor = factory_ ? factory_->CreateUrlProcessor(true) : nullptr;
  if (!processor || !processor->Open(headers)) {
    KLOG(Fail) << "Failed to open a request object for a part.";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(processor_mutex_);
  // A stop that came before it was there holds for it too.
  if (stop_requested_) processor->Stop();
  // Registered so that a later Stop reaches it; ClosePartProcessor removes it.
  part_processors_.push_back(processor);
  return processor;
}

void RemoteFileSystemS3::ClosePartProcessor(const std::shared_ptr<URLProcessor>& processor) {
  {
    std::lock_guard<std::mutex> lock(processor_mutex_);
    part_processors_.erase(std::remove(part_processors_.begin(), part_processors_.end(), processor),
                           part_processors_.end());
  }
  // Closed outside the lock, after it is no longer registered.
  processor->Close();
}

uint64_t RemoteFileSystemS3::PartSizeFor(uint64_t size) {
  // Sizes up to kMaxParts parts of kPartSize keep the standard part size.
  if (size <= kMaxParts * kPartSize) return kPartSize;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t least = (size + kMaxParts - 1) / kMaxParts;
  // Larger sizes use the smallest part that fits in kMaxParts, rounded up to a whole MiB: a least
  // of 5 MiB plus one byte gives 6 MiB.
  return (least + kMiB - 1) / kMiB * kMiB;
}

// ------------------------------------------------------------- fixed answers

QString RemoteFileSystemS3::GetLastErrorDescription() const {
  // The text follows the last key error recorded; any other value is logged and gives an empty
  // string.
  switch (key_error_.load()) {
    case kNonEmptyFolderMarker:
      return QCoreApplication::translate("RemoteFileSystemS3",
                                         "Не пустой элемент со слешом в конце");
    case kDoubleSlash:
      return QCoreApplication::translate("RemoteFileSystemS3", "Двой слеш в названии");
    case kFileKeyEndsWithSlash:
      return QCoreApplication::translate("RemoteFileSystemS3", "Слеш в конце названия файла");
    case kPrefixWithoutSlash:
      return QCoreApplication::translate("RemoteFileSystemS3",
                                         "Нет слеша в конце названия папки");
    case kInvalidObject:
      return QCoreApplication::translate("RemoteFileSystemS3", "Неверный ключ");
    default:
      KLOG(Fatal) << "Invalid state of errors";
      return QString();
  }
}

// Fixed figures, not asked of the storage.
FileSystem::Result RemoteFileSystemS3::GetQuota(uint64_t* used, uint64_t* total) {
  *used = 0;
  *total = 0x100000;
  return Succeeded;
}

// ----------------------------------------------------------------------- bytes

FileSystem::Result RemoteFileSystemS3::OpenFileForReadImpl(const std::string& path,
                                                           uint64_t offset, uint64_t end,
                                                           uint64_t file_size,
                                                           FileProperties* properties) {
  if (!Connected()) return Fatal;
  KLOG(Info) << "Reading remote file \"" << path << "\".";
  std::string key;
  // A path that maps to no valid key returns that result before anything is opened.
  if (const Result named = KeyOf(path, &key); named != Succeeded) return named;
  reader_->Open(key, offset, end, file_size, properties);
  // kReading is what ReadFileImpl and FinishFileImpl check for.
  transfer_state_ = kReading;
  return Succeeded;
}

FileSystem::Result RemoteFileSystemS3::ReadFileImpl(uint8_t* buffer, size_t requested,
                                                    size_t* count) {
  *count = 0;
  if (transfer_state_ != kReading) {
    KLOG(Fatal) << "No file open for reading.";
    return Fatal;
  }
  return reader_->Read(buffer, requested, count);
}

FileSystem::Result RemoteFileSystemS3::CreateFileImpl(const OverwriteControl& control,
                                                      const std::string& path,
                                                      FileProperties* properties, uint64_t size,
                                                      uint64_t time, uint64_t* start_offset,
                                                      void* reserved) {
  // Creating and overwriting take the same path into the upload.
  return upload_->Open(path, properties, size, start_offset);
}

FileSystem::Result RemoteFileSystemS3::OverwriteFileImpl(const OverwriteControl& control,
                                                         const std::string& path,
                                                         FileProperties* properties,
                                                         uint64_t size, uint64_t time,
                                                         uint64_t* start_offset) {
  return upload_->Open(path, properties, size, start_offset);
}

void RemoteFileSystemS3::SetUploadPartDigests(std::vector<HashBase<16>> digests) {
  upload_->SetPartDigests(std::move(digests));
}

FileSystem::Result RemoteFileSystemS3::WriteFileImpl(const uint8_t* data, size_t size) {
  // Writes are accepted only while the upload is open.
  if (transfer_state_ != kWriting) {
    KLOG(Fatal) << "No file open for writing.";
    return Fatal;
  }
  return upload_->Write(data, size);
}

FileSystem::Result RemoteFileSystemS3::UploadFileInParts(
    const std::string& local_file, const std::string& path, uint64_t size,
    FileProperties* properties, std::vector<HashBase<16>> part_digests, int transfers,
    const std::function<void(uint64_t done, bool resumed)>& progress) {
  // A parted upload needs an idle, connected file system, so it cannot start while another
  // transfer is open.
  if (transfer_state_ != kIdle) {
    KLOG(Fatal) << (transfer_state_ == kClosed ? "Not connected." : "A file is open.");
    return Fatal;
  }
  // The feed is built from the part digests, the size and the whole-file hash.
  PartDigestFeed digests(size, std::move(part_digests), properties->hash);
  return upload_->UploadInParts(local_file, path, properties, &digests, transfers, progress);
}

FileSystem::Result RemoteFileSystemS3::UploadFileInParts(
    const std::string& local_file, const std::string& path, FileProperties* properties,
    PartDigestFeed* digests, int transfers,
    const std::function<void(uint64_t done, bool resumed)>& progress) {
  if (transfer_state_ != kIdle) {
    KLOG(Fatal) << (transfer_state_ == kClosed ? "Not connected." : "A file is open.");
    return Fatal;
  }
  return upload_->UploadInParts(local_file, path, properties, digests, transfers, progress);
}

FileSystem::Result RemoteFileSystemS3::FinishFileImpl(FileProperties* properties) {
  const int state = transfer_state_;
  // The state goes back to idle before finishing, so it is idle whatever Finish returns; with
  // nothing open, the result is Failed.
  transfer_state_ = kIdle;
  if (state == kReading) return reader_->Finish();
  if (state == kWriting) return upload_->Finish(properties);
  return Failed;
}

FileSystem::Result RemoteFileSystemS3::InterruptImpl() {
  // An open multipart write is interrupted through the upload, without stopping the main request
  // object.
  if (transfer_state_ == kWriting && upload_->Multipart()) {
    upload_->Interrupt();
    transfer_state_ = kIdle;
    return Succeeded;
  }
  // Otherwise, the main processor is stopped and the open transfer is finished, before
  // RestartUnlessStopped.
  if (!processor_) return Failed;
  processor_->Stop();
  const Result result = FinishFileImpl(nullptr);
  RestartUnlessStopped();
  return result;
}

void RemoteFileSystemS3::SetFileHashToResumeInterruptedUpload(const SomeHash& hash) {
  // The upload is told whether a write is still open.
  upload_->KeepForResume(hash, transfer_state_ == kWriting);
}

void RemoteFileSystemS3::DiscardInterruptedUpload() {
  upload_->Discard(transfer_state_ == kWriting);
}

}  // namespace s3
