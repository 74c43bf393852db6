/*
 * Streams a remote object to one reader by fetching it ahead in kRange pieces on several worker
 * threads, each using its own request object. Workers claim ranges in order through next_fetch_,
 * staying no more than window_ ranges ahead of next_read_. Read waits for the range at next_read_,
 * copies bytes out of it and, once that range is drained, hands its buffer to spare_ for a later
 * claim. All shared state is guarded by mutex_, and every change notifies changed_. The first
 * failure, or End, sets ending_ and end_result_: workers then stop claiming, and Read returns that
 * result for ranges that were never started.
 */
#include "services/s3/range_prefetch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "core/infra/logger.h"
#include "core/net/dispatcher_url.h"
#include "core/net/url_processor.h"
#include "services/s3/remote_file_system_s3.h"
#include "services/s3/s3_requests.h"

namespace s3 {

using FS = FileSystem;

namespace {

// A failed range is fetched again this many times at most, after pauses
// that double from the first.
constexpr int kRetries = 3;
// With kRetries 3, attempts 0, 1 and 2 wait 500, 1000 and 2000 ms before the next try; a failure
// on attempt 3 ends the range.
constexpr std::chrono::milliseconds kFirstPause{500};

}  // namespace

// One slot per range. Its state moves from kWaiting to kFetching when a worker claims it under the
// mutex, then to kDone or kFailed once Fetch returns.
struct RangePrefetch::Range {
  enum State { kWaiting, kFetching, kDone, kFailed };
  State state = kWaiting;
  std::unique_ptr<uint8_t[]> bytes;  // kRange bytes, |length| of them used
  size_t length = 0;
  // Read returns this when the state is kFailed.
  Result result = FS::Succeeded;
};

RangePrefetch::RangePrefetch(RemoteFileSystemS3* fs, const std::string& key, uint64_t size,
                             const std::string& etag, int transfers)
    : fs_(fs),
      key_(key),
      size_(size),
      etag_(etag),
      window_(static_cast<size_t>(std::max(transfers, 1)) + 2) {
  // This rounds up: a 20 MiB object gives 3 ranges, the last one 4 MiB. A 0-byte object gives
  // none, so Read reports the end at once even though End(Failed) runs below.
  const size_t count = static_cast<size_t>((size + kRange - 1) / kRange);
  ranges_.reserve(count);
  for (size_t i = 0; i < count; ++i) ranges_.push_back(std::make_unique<Range>());
  // No more workers than ranges, so a one-range object gets a single thread.
  const size_t workers = std::min<size_t>(std::max(transfers, 1), count);
  for (size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error& error) {
      KLOG(Fail) << "No thread for a range: " << error.what();
      // Workers already started keep running, and they are enough to fetch every range.
      break;
    }
  }
  // Without this, Read would wait forever on a range that no thread claims.
  if (workers_.empty()) End(FS::Failed);
}

RangePrefetch::~RangePrefetch() {
  // Ending comes first: idle workers wake and leave, and a worker that registers its processor
  // after the loop below stops that processor itself.
  End(FS::Stopped);
  {
    // Ranges in flight of a read given up end now, not when they arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    for (URLProcessor* processor : processors_) processor->Stop();
  }
  // The join must finish before members are destroyed, because workers use this object.
  for (std::thread& worker : workers_) worker.join();
}

void RangePrefetch::End(Result result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first result is kept, so a failure recorded earlier is not replaced by a later
  // Stopped; waiters are notified either way.
  if (!ending_) {
    ending_ = true;
    end_result_ = result;
  }
  changed_.notify_all();
}

FileSystem::Result RangePrefetch::Read(uint8_t* buffer, size_t requested, size_t* count) {
  *count = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (next_read_ >= ranges_.size()) return FS::Succeeded;
  Range* range = ranges_[next_read_].get();
  // A range in kFetching is waited for even after ending, because its worker still sets it to
  // kDone or kFailed.
  changed_.wait(lock, [&] {
    return range->state == Range::kDone || range->state == Range::kFailed ||
           (ending_ && range->state == Range::kWaiting);
  });
  if (range->state == Range::kFailed) return range->result;
  // An unclaimed range after ending: the end result, e.g. Stopped, or another range's failure.
  if (range->state != Range::kDone) return end_result_;
  // The bytes are the reader's now: no worker touches a done range.
  lock.unlock();
  // A call never spans two ranges. With 100 bytes left and 4096 requested, n is 100.
  const size_t n = std::min(requested, range->length - read_in_range_);
  std::memcpy(buffer, range->bytes.get() + read_in_range_, n);
  read_in_range_ += n;
  *count = n;
  // Drained: the buffer and the next range index change under the lock, because workers read
  // next_read_ in their wait condition.
  if (read_in_range_ == range->length) {
    lock.lock();
    // The buffer serves a later range: no fresh pages to fault in.
    spare_.push_back(std::move(range->bytes));
    ++next_read_;
    read_in_range_ = 0;
    changed_.notify_all();  // Room for one more range ahead.
  }
  return FS::Succeeded;
}

void RangePrefetch::Work() {
  std::string headers;
  const std::shared_ptr<URLProcessor> processor = fs_->OpenPartProcessor(&headers);
  // One worker without a request object ends the whole read.
  if (!processor) {
    End(FS::Failed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor's stop loop may already have run, so a processor registered after ending is
    // stopped here.
    if (ending_) processor->Stop();
    processors_.push_back(processor.get());
  }
  for (;;) {
    size_t index = 0;
    Range* range = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // For example, with window_ 6 and next_read_ 2, indices up to 7 may be claimed.
      changed_.wait(lock, [&] {
        return ending_ || next_fetch_ >= ranges_.size() || next_fetch_ < next_read_ + window_;
      });
      // Ranges left unclaimed stay kWaiting, and Read gives end_result_ for them.
      if (ending_ || next_fetch_ >= ranges_.size()) break;
      // Claiming under the lock gives each range to exactly one worker.
      index = next_fetch_++;
      range = ranges_[index].get();
      range->state = Range::kFetching;
      if (!spare_.empty()) {
        range->bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    RemoteFileSystemS3::LastError error;
    // Runs without the lock; while the range is kFetching, only this worker touches it.
    const Result fetched = Fetch(processor.get(), &headers, index, range, &error);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      range->state = fetched == FS::Succeeded ? Range::kDone : Range::kFailed;
      range->result = fetched;
      // Only the first failure sets error_ and end_result_; later failures keep just their own
      // range->result.
      if (fetched != FS::Succeeded && !ending_) {
        ending_ = true;
        end_result_ = fetched;
        error_ = error;
      }
      changed_.notify_all();
    }
    // A worker stops after its own range fails.
    if (fetched != FS::Succeeded) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The processor is removed before it is closed, so the destructor never stops a closed
    // processor; find succeeds because it was added above.
    processors_.erase(std::find(processors_.begin(), processors_.end(), processor.get()));
  }
  fs_->ClosePartProcessor(processor);
}

FileSystem::Result RangePrefetch::Fetch(URLProcessor* processor, std::string* headers, size_t index,
                                        Range* range, RemoteFileSystemS3::LastError* error) {
  // Index 2 of a 20 MiB object gives begin 16 MiB and length 4 MiB.
  const uint64_t begin = index * kRange;
  const uint64_t length = std::min(kRange, size_ - begin);
  const DispatcherUrl url = fs_->BuildObjectUrl(key_);
  for (int attempt = 0;; ++attempt) {
    if (fs_->StopRequested()) return FS::Stopped;
    headers->clear();
    // A buffer is allocated only when no spare was given, and it is kept across retries. With
    // nothrow, a failed allocation returns Failed instead of throwing on the worker thread.
    if (!range->bytes) range->bytes.reset(new (std::nothrow) uint8_t[kRange]);
    if (!range->bytes) {
      KLOG(Fail) << "No memory for a range of \"" << key_ << "\".";
      return FS::Failed;
    }
    range->length = static_cast<size_t>(length);
    // The range end is inclusive. If-Match makes a changed object answer 412 instead of other
    // bytes.
    processor->Get(url, true, true, URLProcessor::Range(begin, begin + length - 1), false,
                   {"If-Match: " + etag_});
    uint64_t got = 0;
    InputStream::Result read = processor->ReadResponseCode();
    const int first_status = processor->LastResponseCode();
    // Only a 206 whose Content-Range matches this exact span counts; a 200 carrying the whole
    // object does not.
    const bool whole_range = first_status == 206 && URLProcessor::CheckRangeInResponseHeaders(
                                                        *headers, size_, begin, begin + length - 1);
    const std::string etag = LoweredHeader(*headers, "etag");
    if (read == InputStream::kData && whole_range && etag == etag_) {
      while (got < length) {
        unsigned int piece = 0;
        // Reads at most 1 MiB per call to fit the unsigned int length, and stops on anything but
        // data or on an empty piece.
        read = processor->Read(range->bytes.get() + got,
                               static_cast<unsigned int>(std::min<uint64_t>(length - got, 1 << 20)),
                               &piece);
        got += piece;
        if (read != InputStream::kData || piece == 0) break;
      }
    }
    const url_processor::Result result = processor->Finish();
    const int status = processor->LastResponseCode();
    if (result == URLProcessor::STOPPED || fs_->StopRequested()) return FS::Stopped;
    // Success needs every check to pass, including a complete byte count; anything else falls
    // through to the classification below.
    if (result == URLProcessor::SUCCEEDED && status == 206 && whole_range && etag == etag_ &&
        got == length) {
      // The first range's headers alone decide own_key_.
      if (index == 0) {
        const bool own = EncryptedWithOwnKey(*headers);
        std::lock_guard<std::mutex> lock(mutex_);
        own_key_ = own;
      }
      fs_->shared_->downloaded_bytes += length;
      return FS::Succeeded;
    }
    // A version mismatch is not retried: the read ends with Conflict.
    if (status == 412 || status == 404 ||
        (URLProcessor::IsSuccessHttpCode(status) && !etag.empty() && etag != etag_)) {
      KLOG(Fail) << "Range " << begin << "-" << begin + length - 1 << " of \"" << key_
                 << "\" is not of the version " << etag_ << ": status " << status << ", ETag "
                 << etag << ".";
      error->finding = RemoteFileSystemS3::LastError::kChanged;
      return FS::Conflict;
    }
    // A success code without exactly the asked bytes is not retried either.
    if (URLProcessor::IsSuccessHttpCode(status) && (!whole_range || got != length) &&
        result == URLProcessor::SUCCEEDED) {
      KLOG(Fail) << "The answer does not hold the bytes " << begin << "-" << begin + length - 1
                 << " of \"" << key_ << "\": status " << status << ", " << got << " bytes.";
      error->finding = RemoteFileSystemS3::LastError::kBadAnswer;
      return FS::Failed;
    }
    // Only network errors, 408, 429 and 5xx are retried.
    const bool again =
        url_processor::IsNetworkError(result) || status == 408 || status == 429 || status >= 500;
    if (attempt < kRetries && again) {
      KLOG(Info) << "Range " << begin << "-" << begin + length - 1 << " of \"" << key_
                 << "\" failed (" << url_processor::ResultName(result) << ", status " << status
                 << "), fetched again after a pause.";
      const auto until = std::chrono::steady_clock::now() + kFirstPause * (1 << attempt);
      // The pause is polled every 50 ms, so a stop is noticed within about that time.
      while (std::chrono::steady_clock::now() < until) {
        if (fs_->StopRequested()) return FS::Stopped;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    KLOG(Fail) << "Range " << begin << "-" << begin + length - 1 << " of \"" << key_
               << "\" failed, result " << url_processor::ResultName(result) << ", status " << status
               << ".";
    *error = RemoteFileSystemS3::ErrorOfRequest(processor, result, status);
    // A forbidden answer ends the read as an authorization failure; everything else ends it as
    // Failed.
    if (result == URLProcessor::FORBIDDEN) return FS::AuthorizationInvalid;
    return FS::Failed;
  }
}

}  // namespace s3
