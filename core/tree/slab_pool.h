#ifndef KORVO_CORE_TREE_SLAB_POOL_H_
#define KORVO_CORE_TREE_SLAB_POOL_H_

// Where file nodes, node names and the nodes of the child sets live.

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
  // Gives back a block Allocate(|size|) returned. A block of up to
  // kMaxBlockSize bytes may come back with a smaller |size|: its slab knows
  // its size. Never throws.
  static void Free(void* block, size_t size) noexcept;
};

// The allocator of the folders' child sets: their B-tree leaves are blocks
// of the slabs (the inner nodes are larger and come from operator new).
template <class T>
struct SlabAllocator {
  using value_type = T;

  SlabAllocator() = default;
  template <class U>
  SlabAllocator(const SlabAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) { return static_cast<T*>(SlabPool::Allocate(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { SlabPool::Free(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const SlabAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const SlabAllocator<U>&) const {
    return false;
  }
};

}  // namespace tree_internal

#endif  // KORVO_CORE_TREE_SLAB_POOL_H_
