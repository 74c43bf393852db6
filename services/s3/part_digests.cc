#include "services/s3/part_digests.h"

#include <algorithm>

#include "core/hash/digest.h"

namespace s3 {

PartDigests::PartDigests(uint64_t part_size)
    : part_size_(part_size),
      digest_(std::make_unique<hash_internal::Digest>(hash_internal::DigestKind::kMd5)) {
  digest_->Init();
}

PartDigests::~PartDigests() = default;

void PartDigests::Feed(const uint8_t* data, size_t size) {
  while (size > 0) {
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
  if (in_part_ > 0) {
    HashBase<16> md5;
    digest_->Final(md5.data);
    digests_.push_back(md5);
    in_part_ = 0;
  }
  return std::move(digests_);
}

std::string MultipartETagText(const std::vector<HashBase<16>>& digests) {
  hash_internal::Digest digest(hash_internal::DigestKind::kMd5);
  for (const HashBase<16>& part : digests) digest.Update(part.data, sizeof(part.data));
  HashBase<16> md5;
  digest.Final(md5.data);
  return md5.ToHexString(/*lowercase=*/true) + "-" + std::to_string(digests.size());
}

}  // namespace s3
