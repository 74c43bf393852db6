// A multipart upload with several parts in flight: each on a request object
// of its own, each reading its range of the local file itself.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/hash/digest.h"
#include "core/infra/logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/url_processor.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"
#include "core/text/cloud_utils.h"
#include "services/s3/object_upload.h"
#include "services/s3/part_digests.h"
#include "services/s3/remote_file_system_s3.h"
#include "services/s3/s3_requests.h"

namespace s3 {

using FS = FileSystem;

// The workers of one upload and what they share.
class PartsInFlight {
 public:
  // A failed part is sent again this many times at most, after pauses that
  // double from the first.
  static constexpr int kRetries = 3;
  static constexpr std::chrono::milliseconds kFirstPause{500};

  // |digests| (null: the bytes read are hashed) gives each part's digest
  // from the hashing of the file, which may still be under way.
  PartsInFlight(ObjectUpload* upload, const std::string& local_file, PartDigestFeed* digests,
                std::vector<uint32_t> missing, uint64_t done_bytes,
                const std::function<void(uint64_t done, bool resumed)>& progress)
      : upload_(upload),
        fs_(upload->fs_),
        local_file_(local_file),
        digests_(digests),
        part_size_(RemoteFileSystemS3::PartSizeFor(upload->session_.totalSize)),
        missing_(std::move(missing)),
        done_bytes_(done_bytes),
        progress_(progress) {}

  // Runs up to |transfers| workers until every part is sent, one fails for
  // good, or a stop; the first failure's result.
  FS::Result Run(int transfers) {
    const size_t workers = std::min<size_t>(std::max(transfers, 1), missing_.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([this] { Work(); });
      } catch (const std::system_error& error) {
        KLOG(Fail) << "No thread for a part: " << error.what();
        if (threads.empty()) Fail(FS::Failed, RemoteFileSystemS3::LastError());
        break;
      }
    }
    for (std::thread& thread : threads) thread.join();
    if (result_ != FS::Succeeded) fs_->last_error_ = error_;
    return result_;
  }

 private:
  uint64_t PartLength(uint32_t number) const {
    const uint64_t begin = (uint64_t{number} - 1) * part_size_;
    return std::min(part_size_, upload_->session_.totalSize - begin);
  }

  // The next part to send; false when none is left or the upload ends.
  bool Next(uint32_t* number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_ || next_ >= missing_.size()) return false;
    *number = missing_[next_++];
    return true;
  }

  bool Ending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ending_;
  }

  // The upload fails with |result|: the first failure is the upload's; no
  // part starts after it (those in flight still complete, for a resume).
  void Fail(FS::Result result, const RemoteFileSystemS3::LastError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result_ == FS::Succeeded || (result_ == FS::Stopped && result != FS::Stopped)) {
      result_ = result;
      error_ = error;
    }
    ending_ = true;
  }

  // A part is in the bucket: into the session (kept in the order of the
  // part numbers) and the journal, so that a later run sends it no more.
  void Completed(uint32_t number, const std::string& etag, const HashBase<16>& md5) {
    std::lock_guard<std::mutex> lock(mutex_);
    UploadSession& session = upload_->session_;
    const auto at = std::lower_bound(
        session.parts.begin(), session.parts.end(), number,
        [](const std::pair<uint32_t, std::string>& part, uint32_t n) { return part.first < n; });
    const size_t index = static_cast<size_t>(at - session.parts.begin());
    session.parts.insert(at, {number, etag});
    session.partDigests.insert(session.partDigests.begin() + static_cast<ptrdiff_t>(index), md5);
    session.writtenBytes = ObjectUpload::BytesInParts(session);
    session.nextPartNumber = std::max(session.nextPartNumber, number + 1);
    upload_->NoteRunningSession();
    done_bytes_ += PartLength(number);
    if (progress_) progress_(done_bytes_, false);
  }

  // Pauses before a part is tried again; false when a stop came meanwhile.
  bool Pause(int attempt) {
    const auto until = std::chrono::steady_clock::now() + kFirstPause * (1 << attempt);
    while (std::chrono::steady_clock::now() < until) {
      if (fs_->StopRequested()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !fs_->StopRequested();
  }

  // Reads part |number| into |buffer| (|*length| bytes); Conflict when the
  // file is shorter than it was, Failed when it cannot be read.
  FS::Result ReadPart(LocalDisk::File* file, uint32_t number, std::vector<uint8_t>* buffer,
                      size_t* length) {
    *length = static_cast<size_t>(PartLength(number));
    buffer->resize(*length);
    if (const int error = file->Seek((uint64_t{number} - 1) * part_size_); error != 0) {
      KLOG(Fail) << "Failed to seek in \"" << local_file_
                 << "\", error: " << Platform::Default()->ErrorText(error);
      return FS::Failed;
    }
    size_t got = 0;
    while (got < *length) {
      size_t piece = 0;
      if (const int error = file->Read(buffer->data() + got, *length - got, &piece); error != 0) {
        KLOG(Fail) << "Failed to read \"" << local_file_
                   << "\", error: " << Platform::Default()->ErrorText(error);
        return FS::Failed;
      }
      if (piece == 0) {
        KLOG(Fail) << "\"" << local_file_ << "\" ended inside part " << number << ".";
        return FS::Conflict;
      }
      got += piece;
    }
    return FS::Succeeded;
  }

  static HashBase<16> DigestOf(const uint8_t* data, size_t size) {
    hash_internal::Digest digest(hash_internal::DigestKind::kMd5);
    digest.Update(data, size);
    return FinalDigest(&digest);
  }

  static bool WorthAnotherTry(url_processor::Result result, int status) {
    if (url_processor::IsNetworkError(result)) return true;
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
  }

  // One worker: parts from the list until none is left or the upload ends.
  void Work() {
    std::string headers;
    const std::shared_ptr<URLProcessor> processor = fs_->OpenPartProcessor(&headers);
    if (!processor) {
      Fail(FS::Failed, RemoteFileSystemS3::LastError());
      return;
    }
    std::unique_ptr<LocalDisk::File> file;
    if (const int error =
            LocalDisk::Default()->Open(local_file_, LocalDisk::OpenMode::kReadShared, &file);
        error != 0) {
      KLOG(Fail) << "Failed to open \"" << local_file_
                 << "\" for reading, error: " << Platform::Default()->ErrorText(error);
      Fail(FS::Failed, RemoteFileSystemS3::LastError());
      fs_->ClosePartProcessor(processor);
      return;
    }
    std::vector<uint8_t> buffer;
    uint32_t number = 0;
    while (Next(&number)) {
      if (fs_->StopRequested()) {
        Fail(FS::Stopped, RemoteFileSystemS3::LastError());
        break;
      }
      if (!SendPart(processor.get(), &headers, file.get(), number, &buffer)) break;
    }
    fs_->ClosePartProcessor(processor);
  }

  // Sends part |number|, tried again after failures worth it; false when
  // the upload ends.
  bool SendPart(URLProcessor* processor, std::string* headers, LocalDisk::File* file,
                uint32_t number, std::vector<uint8_t>* buffer) {
    // The digest the hashing gives the part, waited for when the hashing
    // has not reached it yet.
    HashBase<16> hashed;
    if (digests_ != nullptr) {
      const FS::Result known = digests_->Wait(
          number, &hashed, [this] { return fs_->StopRequested() || Ending(); });
      if (known != FS::Succeeded) {
        RemoteFileSystemS3::LastError error;
        if (known == FS::Conflict) {
          // The file is no longer the size its upload began with.
          error.finding = RemoteFileSystemS3::LastError::kSourceChanged;
          error.item = upload_->session_key_;
        }
        Fail(known, error);
        return false;
      }
    }
    size_t length = 0;
    if (const FS::Result read = ReadPart(file, number, buffer, &length); read != FS::Succeeded) {
      RemoteFileSystemS3::LastError error;
      error.finding = read == FS::Conflict ? RemoteFileSystemS3::LastError::kSourceChanged
                                           : RemoteFileSystemS3::LastError::kNoFinding;
      error.item = upload_->session_key_;
      Fail(read, error);
      return false;
    }
    // The part goes out under the digest its bytes had when the file was
    // hashed: a server that checks Content-MD5 refuses bytes that changed
    // since, and the part's ETag (the digest of what the server stored) is
    // compared with it below, so that the bytes are not hashed once more
    // here. Without a digest from the hashing pass they are.
    const HashBase<16> md5 = digests_ != nullptr ? hashed : DigestOf(buffer->data(), length);
    std::string query = "partNumber=" + std::to_string(number) + "&uploadId=";
    utils::PercentEncode(upload_->session_.uploadId, &query, /*encode_slash=*/true);
    const DispatcherUrl url = fs_->BuildObjectUrl(upload_->session_key_, query);
    for (int attempt = 0;; ++attempt) {
      headers->clear();
      processor->Put(url, length, true, {ContentMd5(md5)}, nullptr);
      OutputStream::Result written = OutputStream::kAccepted;
      constexpr size_t kPiece = size_t{1} << 20;
      for (size_t at = 0; at < length && written == OutputStream::kAccepted; at += kPiece) {
        written = processor->Write(std::string_view(
            reinterpret_cast<const char*>(buffer->data()) + at, std::min(kPiece, length - at)));
      }
      const url_processor::Result result = processor->Finish();
      const int status = processor->LastResponseCode();
      if (result == URLProcessor::STOPPED || fs_->StopRequested()) {
        Fail(FS::Stopped, RemoteFileSystemS3::LastError());
        return false;
      }
      if (result == URLProcessor::SUCCEEDED && status == 200) {
        const std::string etag = LoweredHeader(*headers, "etag");
        // An ETag that is no digest (an object encrypted with a key of its
        // own) tells nothing of the bytes: they are checked here then.
        const bool stored_as_hashed = IsPlainMd5(etag) ? HashFromETag(etag).md5 == md5
                                                       : DigestOf(buffer->data(), length) == md5;
        if (etag.empty() || !stored_as_hashed) {
          // The bytes read now are not those hashed (the file changed), or
          // they were damaged on the way.
          const bool changed = DigestOf(buffer->data(), length) != md5;
          KLOG(Fail) << "Part " << number << " of \"" << upload_->session_key_
                     << "\" was stored with ETag \"" << etag << "\", the file had MD5 "
                     << md5.ToHexString(true) << " when it was hashed"
                     << (changed ? "; the file changed since." : ".");
          RemoteFileSystemS3::LastError error;
          error.finding = changed        ? RemoteFileSystemS3::LastError::kSourceChanged
                          : etag.empty() ? RemoteFileSystemS3::LastError::kBadAnswer
                                         : RemoteFileSystemS3::LastError::kWrongBytes;
          error.item = upload_->session_key_;
          Fail(changed ? FS::Conflict : FS::Failed, error);
          return false;
        }
        Completed(number, etag, md5);
        return true;
      }
      const RemoteFileSystemS3::LastError error =
          RemoteFileSystemS3::ErrorOfRequest(processor, result, status);
      if (attempt < kRetries && WorthAnotherTry(result, status) && !Ending()) {
        KLOG(Info) << "Part " << number << " of \"" << upload_->session_key_ << "\" failed (result "
                   << url_processor::ResultName(result) << ", status " << status
                   << "), sent again after a pause.";
        if (Pause(attempt)) continue;
        Fail(FS::Stopped, RemoteFileSystemS3::LastError());
        return false;
      }
      KLOG(Fail) << "Part " << number << " of \"" << upload_->session_key_ << "\" failed, result "
                 << url_processor::ResultName(result) << ", status " << status << ".";
      FS::Result failed = FS::Failed;
      if (result == URLProcessor::FORBIDDEN) failed = FS::AuthorizationInvalid;
      if (status == 404) failed = FS::Conflict;  // The upload is gone.
      Fail(failed, error);
      return false;
    }
  }

  ObjectUpload* const upload_;
  RemoteFileSystemS3* const fs_;
  const std::string local_file_;
  PartDigestFeed* const digests_;
  const uint64_t part_size_;
  const std::vector<uint32_t> missing_;

  std::mutex mutex_;  // Guards what follows, and the upload's session.
  size_t next_ = 0;
  bool ending_ = false;
  uint64_t done_bytes_;
  FS::Result result_ = FS::Succeeded;
  RemoteFileSystemS3::LastError error_;
  const std::function<void(uint64_t done, bool resumed)>& progress_;
};

FileSystem::Result ObjectUpload::UploadInParts(
    const std::string& local_file, const std::string& path, FileSystem::FileProperties* properties,
    PartDigestFeed* digests, int transfers,
    const std::function<void(uint64_t done, bool resumed)>& progress) {
  if (!fs_->Connected()) return FS::Fatal;
  const uint64_t size = digests->size();
  if (size <= RemoteFileSystemS3::kSinglePutLimit || size > RemoteFileSystemS3::kMaxObjectSize) {
    KLOG(Fatal) << "No upload in parts for " << size << " bytes.";
    return FS::Fatal;
  }
  std::string key;
  if (const Result named = fs_->KeyOf(path, &key); named != FS::Succeeded) return named;
  open_key_ = key;
  open_hash_ = properties->hash;
  open_part_digests_.clear();
  next_part_digests_.clear();
  session_.Clear();
  session_key_.clear();
  hash_pending_ = false;
  const auto stopped = [this] { return fs_->StopRequested(); };
  // Digests that do not fit the file's parts are not used: the bytes read
  // are hashed instead.
  PartDigestFeed* feed = digests;
  bool resumed = false;
  UploadSession stored;
  if (digests->Complete() || fs_->shared_->journal.Find(key, &stored)) {
    // Which parts of a stored upload still hold the file's bytes only the
    // digests of every part can tell: the hashing ends first.
    SomeHash whole;
    if (const Result hashed = digests->WaitAll(&open_part_digests_, &whole, stopped);
        hashed != FS::Succeeded) {
      if (hashed == FS::Conflict) {
        fs_->NoteFinding(RemoteFileSystemS3::LastError::kSourceChanged, key);
      }
      return hashed;
    }
    if (!whole.IsEmpty()) open_hash_ = whole;
    if (open_part_digests_.size() != PartCount(size)) {
      open_part_digests_.clear();
      feed = nullptr;
    }
    resumed = TryResume(key, open_hash_, size, /*prefix_only=*/false);
  } else {
    // A new upload goes out while the file is hashed; its parts wait for
    // their digests, and its journal entry has none of the file's hash.
    open_hash_ = SomeHash(HashS3());
    hash_pending_ = true;
  }
  if (resumed) {
    KLOG(Info) << "Resumed upload session for file \"" << key << "\", size = " << size << ", "
               << session_.parts.size() << " parts in the bucket.";
  } else if (const Result created = CreateMultipartUpload(key, size); created != FS::Succeeded) {
    KLOG(Info) << "Upload session for file \"" << key << "\" not created, result: " << created;
    hash_pending_ = false;
    return created;
  } else {
    NoteRunningSession();
  }
  std::vector<uint32_t> missing;
  const uint64_t parts = PartCount(size);
  size_t next_done = 0;
  for (uint32_t number = 1; number <= parts; ++number) {
    if (next_done < session_.parts.size() && session_.parts[next_done].first == number) {
      ++next_done;
    } else {
      missing.push_back(number);
    }
  }
  const uint64_t done_bytes = BytesInParts(session_);
  if (resumed && progress) progress(done_bytes, true);
  Result result = FS::Succeeded;
  if (!missing.empty()) {
    PartsInFlight flight(this, local_file, feed, std::move(missing), done_bytes, progress);
    result = flight.Run(transfers);
    const RemoteFileSystemS3::LastError& error = fs_->GetLastError();
    if (error.http_status == 404 && error.code == "NoSuchUpload") {
      // Aborted, expired or completed by another process: nothing to resume.
      DropDeadSession();
      fs_->last_error_ = error;
      return FS::Failed;
    }
  }
  if (result == FS::Succeeded && hash_pending_) {
    // Every part went under its digest; the whole file's hash ends the
    // hashing (and tells a file that grew meanwhile).
    std::vector<HashBase<16>> all;
    SomeHash whole;
    result = digests->WaitAll(&all, &whole, stopped);
    if (result == FS::Succeeded) {
      open_hash_ = whole;
      hash_pending_ = false;
    } else if (result == FS::Conflict) {
      fs_->NoteFinding(RemoteFileSystemS3::LastError::kSourceChanged, key);
    }
  }
  if (result == FS::Succeeded) {
    session_.writtenBytes = size;
    result = CompleteMultipartUpload(properties);
    if (result == FS::Succeeded) {
      fs_->shared_->journal.Forget(session_key_);
      session_.Clear();
      session_key_.clear();
      return result;
    }
  }
  hash_pending_ = false;
  if (session_.uploadId.empty()) return result;  // Gone from the server.
  if (result == FS::Conflict &&
      fs_->GetLastError().finding == RemoteFileSystemS3::LastError::kSourceChanged) {
    // Parts of another version of the file: no later run may take them.
    Discard(/*writing=*/false);
    return result;
  }
  // Kept under the file's hash, or, when the hashing did not end, under
  // none: a later run takes the parts whose digests it finds again.
  KeepForResume(open_hash_, /*writing=*/false);
  return result;
}

}  // namespace s3
