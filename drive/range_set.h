#ifndef KORVO_DRIVE_RANGE_SET_H_
#define KORVO_DRIVE_RANGE_SET_H_

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/export.h"

namespace drive {

// Byte ranges [begin, end) of a file, merged where they touch. Not locked:
// its owner serialises access.
class KORVO_EXPORT RangeSet {
 public:
  // Adds [begin, end); returns how many of its bytes were not there yet.
  uint64_t Add(uint64_t begin, uint64_t end);
  void Clear();
  // Whether every byte of [begin, end) is present (true for an empty range).
  bool Contains(uint64_t begin, uint64_t end) const;
  // How many bytes from |at| on are present without a gap, up to |end|.
  uint64_t PresentRun(uint64_t at, uint64_t end) const;
  // The bytes present in all.
  uint64_t Bytes() const { return bytes_; }
  size_t Count() const { return ranges_.size(); }
  const std::map<uint64_t, uint64_t>& Ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // begin -> end, disjoint, not touching
  uint64_t bytes_ = 0;
};

}  // namespace drive

#endif  // KORVO_DRIVE_RANGE_SET_H_
