#ifndef KORVO_CORE_HASH_HASH_CALCULATOR_H_
#define KORVO_CORE_HASH_HASH_CALCULATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/export.h"
#include "core/hash/hashes.h"

namespace hash_internal {
class Digest;
enum class DigestKind;
class SideDigest;
}  // namespace hash_internal

// Computes a service's content hash from consecutive pieces of the content:
// Begin, any number of Feed calls (a zero-length Feed does nothing), Finish.
// After Finish, Begin again before the next content. One thread at a time.
class KORVO_EXPORT HashCalculator {
 public:
  HashCalculator() = default;
  HashCalculator(const HashCalculator&) = delete;
  HashCalculator& operator=(const HashCalculator&) = delete;
  virtual ~HashCalculator();

  virtual void Begin() = 0;
  // Feeding a calculator that was not begun logs and drops the data.
  virtual void Feed(const uint8_t* data, size_t size) = 0;
  virtual SomeHash Finish() = 0;
};

// A calculator whose hash is made from one digest of the content: Begin,
// Feed and Finish run the digest, and each service makes its hash from the
// digest's bytes. A Feed or Finish without Begin is logged; such a Finish
// gives what |WithoutBegin| says.
class KORVO_EXPORT SingleDigestCalculator : public HashCalculator {
 public:
  ~SingleDigestCalculator() override;

  void Begin() override;
  void Feed(const uint8_t* data, size_t size) override;
  SomeHash Finish() override;

 protected:
  enum class WithoutBegin {
    kDigestOfNoData,  // The hash of empty content (nothing fed is kept).
    kEmptyHash,       // SomeHash() with no type.
  };

  SingleDigestCalculator(hash_internal::DigestKind kind, WithoutBegin without_begin);

  // The service's hash from the digest's bytes.
  virtual SomeHash MakeHash(const uint8_t* digest) const = 0;

 private:
  const std::unique_ptr<hash_internal::Digest> digest_;
  const WithoutBegin without_begin_;
  bool begun_ = false;
};

// The maker's own cloud hash, 20 bytes: content of up to 20 bytes is its own
// hash (padded with zeros); longer content hashes to SHA-1 of "vtCloud", the
// content and the decimal text of its length.
class KORVO_EXPORT HashCalculatorVt : public HashCalculator {
 public:
  static constexpr size_t kShortSize = 20;

  HashCalculatorVt();
  ~HashCalculatorVt() override;

  void Begin() override;
  void Feed(const uint8_t* data, size_t size) override;
  // Also starts the next content, as Begin does.
  SomeHash Finish() override;

 private:
  std::unique_ptr<hash_internal::Digest> sha1_;
  uint64_t length_ = 0;
  uint8_t short_content_[kShortSize] = {};
};

// MD5 and SHA-256 of the same bytes. Large pieces are digested side by side:
// SHA-256 on a helper thread of the calculator while the caller's thread runs
// MD5.
class KORVO_EXPORT HashCalculatorYandex : public HashCalculator {
 public:
  HashCalculatorYandex();
  ~HashCalculatorYandex() override;

  void Begin() override;
  void Feed(const uint8_t* data, size_t size) override;
  SomeHash Finish() override;

 private:
  std::unique_ptr<hash_internal::Digest> md5_;
  std::unique_ptr<hash_internal::Digest> sha256_;
  std::unique_ptr<hash_internal::SideDigest> side_;  // Started on first need.
  bool side_failed_ = false;
  bool begun_ = false;
};

// "internal-sha256-" and the SHA-256 of the content in lower-case hex, as a
// GenericString.
class KORVO_EXPORT HashCalculatorInternal : public SingleDigestCalculator {
 public:
  static constexpr char kPrefix[] = "internal-sha256-";

  HashCalculatorInternal();
  ~HashCalculatorInternal() override;

  static bool IsInternal(const SomeHash& hash);

 private:
  SomeHash MakeHash(const uint8_t* digest) const override;
};

// SHA-1 of the content in the |sha1| field; the other fields stay zero.
class KORVO_EXPORT HashCalculatorOneDrive : public SingleDigestCalculator {
 public:
  HashCalculatorOneDrive();
  ~HashCalculatorOneDrive() override;

 private:
  SomeHash MakeHash(const uint8_t* digest) const override;
};

// MD5 of the content in the |md5| field, without an entity tag. Finish
// without Begin gives an empty hash.
class KORVO_EXPORT HashCalculatorS3 : public SingleDigestCalculator {
 public:
  HashCalculatorS3();
  ~HashCalculatorS3() override;

 private:
  SomeHash MakeHash(const uint8_t* digest) const override;
};

#endif  // KORVO_CORE_HASH_HASH_CALCULATOR_H_
