/*
 * Keeps disjoint, non-touching byte ranges in a map from begin to end, with their byte total; Add
 * merges every range that overlaps or touches the new one, and lookups find the range holding an
 * offset by stepping back from upper_bound.
 */
#include "drive/range_set.h"

#include <algorithm>

namespace drive {

uint64_t RangeSet::Add(uint64_t begin, uint64_t end) {
  if (begin >= end) return 0;
  uint64_t new_begin = begin;
  uint64_t new_end = end;
  uint64_t covered = 0;  // Bytes of [begin, end) already present.
  // The first range that ends at or after |begin| may touch it.
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    // A range that ends exactly at |begin| touches it and is merged: [0,10) plus [10,20) becomes
    // [0,20).
    if (before->second >= begin) it = before;
  }
  while (it != ranges_.end() && it->first <= end) {
    const uint64_t overlap_begin = std::max(it->first, begin);
    const uint64_t overlap_end = std::min(it->second, end);
    if (overlap_end > overlap_begin) covered += overlap_end - overlap_begin;
    new_begin = std::min(new_begin, it->first);
    new_end = std::max(new_end, it->second);
    bytes_ -= it->second - it->first;
    it = ranges_.erase(it);
  }
  ranges_.emplace(new_begin, new_end);
  bytes_ += new_end - new_begin;
  // With [0,10) present, Add(5,15) counts 5 covered, returns 5 and leaves [0,15).
  return (end - begin) - covered;
}

void RangeSet::Clear() {
  ranges_.clear();
  bytes_ = 0;
}

uint64_t RangeSet::PresentRun(uint64_t at, uint64_t end) const {
  if (at >= end) return 0;
  auto it = ranges_.upper_bound(at);
  if (it == ranges_.begin()) return 0;
  --it;
  if (it->second <= at) return 0;
  return std::min(it->second, end) - at;
}

bool RangeSet::Contains(uint64_t begin, uint64_t end) const {
  return begin >= end || PresentRun(begin, end) == end - begin;
}

}  // namespace drive
