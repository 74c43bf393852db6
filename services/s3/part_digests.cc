/*
 * Splits a file into fixed-size parts and keeps each part's MD5 in two ways. PartDigests hashes
 * bytes fed to it in order. PartDigestFeed is a mutex-guarded hand-over: a hashing thread calls
 * Add for each part and then Finish or Fail, while upload threads block in Wait or WaitAll until
 * their digest, a failure or their give-up check comes. The feed's part count follows
 * RemoteFileSystemS3::PartSizeFor, and MultipartETagText builds the multipart ETag from the same
 * digests.
 */
#include "services/s3/part_digests.h"

#include <algorithm>
#include <chrono>

#include "core/hash/digest.h"
#include "services/s3/remote_file_system_s3.h"

namespace s3 {

PartDigests::PartDigests(uint64_t part_size)
    : part_size_(part_size),
      digest_(std::make_unique<hash_internal::Digest>(hash_internal::DigestKind::kMd5)) {
  digest_->Init();
}

PartDigests::~PartDigests() = default;

void PartDigests::Feed(const uint8_t* data, size_t size) {
  while (size > 0) {
    // A piece that crosses a part boundary is split: with part_size_ 8, in_part_ 6 and 5 bytes
    // fed, 2 bytes close this part and 3 start the next.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, part_size_ - in_part_));
    digest_->Update(data, take);
    data += take;
    size -= take;
    in_part_ += take;
    if (in_part_ == part_size_) {
      HashBase<16> md5;
      digest_->Final(md5.data);
      digests_.push_back(md5);
      digest_->Init();
      in_part_ = 0;
    }
  }
}

std::vector<HashBase<16>> PartDigests::Finish() {
  // A short last part gets its digest here; when the bytes fed ended exactly on a boundary, no
  // digest of an empty part is added.
  if (in_part_ > 0) {
    HashBase<16> md5;
    digest_->Final(md5.data);
    digests_.push_back(md5);
    in_part_ = 0;
  }
  return std::move(digests_);
}

PartDigestFeed::PartDigestFeed(uint64_t size)
    : size_(size),
      part_count_((size + RemoteFileSystemS3::PartSizeFor(size) - 1) /
                  RemoteFileSystemS3::PartSizeFor(size)) {
  digests_.reserve(static_cast<size_t>(part_count_));
}

PartDigestFeed::PartDigestFeed(uint64_t size, std::vector<HashBase<16>> digests,
                               const SomeHash& whole)
    : PartDigestFeed(size) {
  digests_ = std::move(digests);
  whole_ = whole;
  complete_ = true;
}

void PartDigestFeed::Add(const HashBase<16>& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Digests that come after completion or beyond the part count are dropped.
  if (complete_ || digests_.size() >= part_count_) return;
  digests_.push_back(digest);
  changed_.notify_all();
}

void PartDigestFeed::Finish(const SomeHash& whole) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first outcome stands: a feed that is already complete or failed ignores this call.
  if (complete_ || failed_ != FileSystem::Succeeded) return;
  if (digests_.size() != part_count_) {
    failed_ = FileSystem::Conflict;  // Not the parts of |size_| bytes.
  } else {
    whole_ = whole;
    complete_ = true;
  }
  changed_.notify_all();
}

void PartDigestFeed::Fail(Result result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!complete_ && failed_ == FileSystem::Succeeded) {
    // Succeeded in failed_ means no failure, so a Fail(Succeeded) is stored as Failed to keep
    // waiters from taking it as success.
    failed_ = result == FileSystem::Succeeded ? FileSystem::Failed : result;
  }
  changed_.notify_all();
}

bool PartDigestFeed::Abandoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

bool PartDigestFeed::Complete() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return complete_;
}

void PartDigestFeed::Abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

FileSystem::Result PartDigestFeed::WaitUntil(const std::function<bool()>& ready,
                                             const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (ready()) return FileSystem::Succeeded;
    if (failed_ != FileSystem::Succeeded) return failed_;
    if (give_up && give_up()) return FileSystem::Stopped;
    // Stop requests do not notify changed_, so the wait times out every 50 ms to poll give_up.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

FileSystem::Result PartDigestFeed::Wait(uint32_t number, HashBase<16>* digest,
                                        const std::function<bool()>& give_up) {
  // Part numbers are 1-based; 0 or a number beyond the count returns Fatal at once, without
  // waiting.
  if (number == 0 || number > part_count_) return FileSystem::Fatal;
  const Result waited = WaitUntil([&] { return digests_.size() >= number; }, give_up);
  if (waited == FileSystem::Succeeded) {
    std::lock_guard<std::mutex> lock(mutex_);
    *digest = digests_[number - 1];
  }
  return waited;
}

FileSystem::Result PartDigestFeed::WaitAll(std::vector<HashBase<16>>* digests, SomeHash* whole,
                                           const std::function<bool()>& give_up) {
  const Result waited = WaitUntil([&] { return complete_; }, give_up);
  if (waited == FileSystem::Succeeded) {
    std::lock_guard<std::mutex> lock(mutex_);
    *digests = digests_;
    *whole = whole_;
  }
  return waited;
}

std::string MultipartETagText(const std::vector<HashBase<16>>& digests) {
  hash_internal::Digest digest(hash_internal::DigestKind::kMd5);
  for (const HashBase<16>& part : digests) digest.Update(part.data, sizeof(part.data));
  HashBase<16> md5;
  digest.Final(md5.data);
  // Three parts, for example, give 32 hex digits followed by "-3".
  return md5.ToHexString(/*lowercase=*/true) + "-" + std::to_string(digests.size());
}

}  // namespace s3
