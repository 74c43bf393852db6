#include "services/s3/object_reader.h"

#include <algorithm>
#include <limits>

#include "core/hash/digest.h"
#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/url_processor.h"
#include "services/s3/list_objects_parser.h"
#include "services/s3/range_prefetch.h"
#include "services/s3/remote_file_system_s3.h"
#include "services/s3/s3_requests.h"

namespace s3 {

using FS = FileSystem;

ObjectReader::ObjectReader(RemoteFileSystemS3* fs) : fs_(fs) {}

ObjectReader::~ObjectReader() = default;

void ObjectReader::Open(const std::string& key, uint64_t offset, uint64_t end, uint64_t file_size,
                        const FileSystem::FileProperties* properties) {
  expected_hash_ = properties != nullptr && properties->hash.Type() == SomeHash::S3
                       ? properties->hash.GetHashS3()
                       : HashS3();
  check_etag_pending_ = !RemoteFileSystemS3::ETagForm(expected_hash_).empty();
  URLProcessor::Range range;
  if (end > offset && end != 0 && !(offset == 0 && end == file_size)) {
    range = URLProcessor::Range(offset, end - 1);
  }
  // Only a whole object can be checked against its digest.
  verify_ = !range.IsSet() && offset == 0;
  ranged_ = range.IsSet();
  range_begin_ = range.begin;
  range_end_ = range.end;
  expected_size_ = file_size;
  wanted_ =
      range.IsSet() ? range.end - range.begin + 1 : (file_size > offset ? file_size - offset : 0);
  bytes_ = 0;
  status_ = 0;
  if (!digest_) digest_ = std::make_unique<hash_internal::Digest>(hash_internal::DigestKind::kMd5);
  digest_->Init();
  prefetch_.reset();
  const std::string etag = RemoteFileSystemS3::ETagForm(expected_hash_);
  if (fs_->read_transfers_ > 1 && verify_ && !etag.empty() && end == file_size &&
      file_size >= RemoteFileSystemS3::kParallelReadSize) {
    // Its version is known: each range is asked for under it.
    check_etag_pending_ = false;
    prefetch_ = std::make_unique<RangePrefetch>(fs_, key, file_size, etag, fs_->read_transfers_);
    return;
  }
  fs_->processor_->Get(fs_->BuildObjectUrl(key), true, true, range, true, {});
}

FileSystem::Result ObjectReader::ReadAhead(uint8_t* buffer, size_t requested, size_t* count) {
  const Result read = prefetch_->Read(buffer, requested, count);
  if (read != FS::Succeeded) {
    fs_->last_error_ = prefetch_->Error();
    fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
    prefetch_.reset();
    return read;
  }
  if (*count == 0) return FS::Succeeded;
  if (bytes_ == 0) {
    verify_ =
        verify_ && !prefetch_->OwnKey() && IsPlainMd5(RemoteFileSystemS3::ETagForm(expected_hash_));
    verify_md5_ = verify_ ? expected_hash_.md5 : HashBase<16>();
  }
  bytes_ += *count;
  if (verify_) digest_->Update(buffer, *count);
  return FS::Succeeded;
}

void ObjectReader::ChooseCheck(const std::string& etag) {
  // Objects encrypted with a key of their own have ETags that are not the
  // digest of their bytes.
  verify_ = verify_ && !EncryptedWithOwnKey(fs_->response_headers_) && IsPlainMd5(etag);
  verify_md5_ = verify_ ? HashFromETag(etag).md5 : HashBase<16>();
}

FileSystem::Result ObjectReader::Failure(InputStream::Result stream) {
  fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
  Result out = FS::Failed;
  if (fs_->FinishAndJudge("Should exit on fail, result: ", &out)) return out;
  KLOG(Fail) << "Failed read file, write result: " << static_cast<int>(stream);
  return FS::Failed;
}

FileSystem::Result ObjectReader::Read(uint8_t* buffer, size_t requested, size_t* count) {
  if (prefetch_) return ReadAhead(buffer, requested, count);
  URLProcessor* const processor = fs_->processor_.get();
  if (status_ == 0) {
    const InputStream::Result answered = processor->ReadResponseCode();
    if (answered != InputStream::kData) return Failure(answered);
    status_ = processor->LastResponseCode();
    // A server (or a proxy) that ignores the range sends the object from its
    // first byte, which must not land at the range's offset.
    if (ranged_ && URLProcessor::IsSuccessHttpCode(status_) &&
        (status_ != 206 || !URLProcessor::CheckRangeInResponseHeaders(
                               fs_->response_headers_, expected_size_, range_begin_, range_end_))) {
      KLOG(Fail) << "The answer does not hold the bytes " << range_begin_ << "-" << range_end_
                 << " of " << expected_size_ << ", status " << status_ << ", Content-Range \""
                 << fs_->ResponseHeader("content-range") << "\".";
      fs_->NoteFinding(RemoteFileSystemS3::LastError::kBadAnswer, std::string());
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      fs_->AbandonRequest();
      return FS::Failed;
    }
  }
  if (!URLProcessor::IsSuccessHttpCode(status_)) {
    // The error document (the request object keeps its start) says why.
    uint8_t piece[kReadPiece];
    unsigned int got = 0;
    for (size_t drained = 0; drained < URLProcessor::kMaxErrorBody; drained += got) {
      if (processor->Read(piece, sizeof(piece), &got) != InputStream::kData || got == 0) break;
    }
    return Failure(InputStream::kEnd);
  }
  unsigned int got = 0;
  const unsigned int room =
      static_cast<unsigned int>(std::min<size_t>(requested, std::numeric_limits<int>::max()));
  const InputStream::Result read = processor->Read(buffer, room, &got);
  if (got == 0) {
    // The end of the body before the bytes asked for: the connection ended
    // early (a failure of the network, not another version of the object).
    if (read == InputStream::kEnd && bytes_ < wanted_) {
      fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
      int status = 0;
      const url_processor::Result finished = fs_->FinishRequest(&status);
      KLOG(Fail) << "The answer ended after " << bytes_ << " of " << wanted_
                 << " bytes, result: " << finished << ".";
      if (finished == URLProcessor::STOPPED) return FS::Stopped;
      // A whole answer that is shorter is another object than the one asked
      // for.
      if (finished == URLProcessor::SUCCEEDED) {
        fs_->NoteFinding(RemoteFileSystemS3::LastError::kChanged, std::string());
        return FS::Conflict;
      }
      fs_->NoteFailedRequest(finished, status);
      fs_->SetFailReason(URLProcessor::NETWORK_FAILED, -1);
      return FS::Failed;
    }
    // The end of the body: nothing more to give, which the caller judges.
    if (read == InputStream::kEnd) return FS::Succeeded;
    return Failure(read);
  }
  *count = got;
  fs_->shared_->downloaded_bytes += got;
  if (bytes_ == 0) {
    const std::string etag = fs_->ResponseHeader("etag");
    ChooseCheck(etag);
    if (check_etag_pending_) {
      check_etag_pending_ = false;
      const std::string expected = RemoteFileSystemS3::ETagForm(expected_hash_);
      if (etag.empty()) {
        KLOG(Fatal) << "Failed to find ETag in answer.";
      } else if (etag != expected) {
        TallyLogger::instance().SendMetric("s3_remote_unexpected_etag", 1, "");
        KLOG(Fail) << "Unexpected content received: expected_etag=" << expected
                   << ";  received_hash=" << etag << ".";
        fs_->NoteFinding(RemoteFileSystemS3::LastError::kChanged, std::string());
        fs_->transfer_state_ = RemoteFileSystemS3::kIdle;
        fs_->AbandonRequest();
        *count = 0;
        return FS::Conflict;
      }
    }
  }
  bytes_ += got;
  if (verify_) digest_->Update(buffer, got);
  return FS::Succeeded;
}

FileSystem::Result ObjectReader::Finish() {
  if (prefetch_) {
    // Ranges still in flight (a read abandoned early) are stopped.
    prefetch_.reset();
    if (bytes_ != expected_size_) return FS::Failed;
  } else {
    // Nothing was read (an empty object): the answer must still have come.
    if (status_ == 0) fs_->processor_->ReadResponseCode();
    if (bytes_ == 0) ChooseCheck(fs_->ResponseHeader("etag"));
    Result out = FS::Failed;
    if (fs_->FinishAndJudge("Should exit on fail, result: ", &out)) return out;
  }
  if (verify_ && bytes_ == expected_size_) {
    const HashBase<16> received = FinalDigest(digest_.get());
    if (received != verify_md5_) {
      KLOG(Fail) << "Downloaded bytes have MD5 " << received.ToHexString(true)
                 << ", the object's ETag names " << verify_md5_.ToHexString(true) << ".";
      fs_->NoteFinding(RemoteFileSystemS3::LastError::kWrongBytes, std::string());
      return FS::Failed;
    }
  }
  return FS::Succeeded;
}

}  // namespace s3
