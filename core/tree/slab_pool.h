#ifndef KORVO_CORE_TREE_SLAB_POOL_H_
#define KORVO_CORE_TREE_SLAB_POOL_H_

// Where file nodes and node names live; nothing outside core/tree and its
// tests includes this header.

#include <cstddef>

namespace tree_internal {

// Small blocks carved from slabs, each slab holding blocks of one size.
// A tree holds a million file nodes and names of a few dozen bytes: from the
// general allocator each would carry its header and its rounding to 16 bytes,
// here it costs its size rounded to 2 bytes (8 at least). A block keeps its
// address until it is freed. All trees of the process share the slabs, so
// the pool locks; a slab goes back to the system when its last block is freed
// (one empty slab per size is kept for the next blocks).
class SlabPool {
 public:
  // Larger blocks come from operator new.
  static constexpr size_t kMaxBlockSize = 256;

  // |size| bytes, aligned to 8 when |size| is a multiple of 8, otherwise to
  // 2. Throws std::bad_alloc as operator new does.
  static void* Allocate(size_t size);
  // Gives back a block Allocate(|size|) returned. Never throws.
  static void Free(void* block, size_t size) noexcept;
};

}  // namespace tree_internal

#endif  // KORVO_CORE_TREE_SLAB_POOL_H_
