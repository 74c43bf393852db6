/*
 * MD5 of streamed content: SingleDigestCalculator runs the digest and calls MakeHash, which copies
 * its 16 bytes into a HashBase<16>.
 */
#include "core/hash/google_hash.h"

#include <cstring>

#include "core/hash/digest.h"

// With kDigestOfNoData, a Finish without Begin still finalizes the digest instead of returning an
// empty SomeHash.
HashCalculatorGoogle::HashCalculatorGoogle()
    : SingleDigestCalculator(hash_internal::DigestKind::kMd5, WithoutBegin::kDigestOfNoData) {}

HashCalculatorGoogle::~HashCalculatorGoogle() = default;

SomeHash HashCalculatorGoogle::MakeHash(const uint8_t* digest) const {
  HashBase<16> result{};
  std::memcpy(result.data, digest, sizeof(result.data));
  return SomeHash(result);
}
