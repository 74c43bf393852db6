/*
 * Declares the MD5 calculator. Its construction fixes the digest kind, and MakeHash turns the
 * finished digest into a SomeHash.
 */
#ifndef KORVO_CORE_HASH_GOOGLE_HASH_H_
#define KORVO_CORE_HASH_GOOGLE_HASH_H_

#include "core/export.h"
#include "core/hash/hash_calculator.h"

// MD5 of the content.
class KORVO_EXPORT HashCalculatorGoogle : public SingleDigestCalculator {
 public:
  HashCalculatorGoogle();
  ~HashCalculatorGoogle() override;

 private:
  SomeHash MakeHash(const uint8_t* digest) const override;
};

#endif  // KORVO_CORE_HASH_GOOGLE_HASH_H_
