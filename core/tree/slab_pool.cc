#include "core/tree/slab_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/infra/logger.h"
#include "core/infra/sanitizers.h"

#if defined(KORVO_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace tree_internal {
namespace {

// Blocks not handed out are poisoned under AddressSanitizer, so a stale node
// pointer is still caught there.
void Poison(void* block, size_t size) {
#if defined(KORVO_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

void Unpoison(void* block, size_t size) {
#if defined(KORVO_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

// Block sizes step by kGranule; a free block holds the address of the next.
constexpr size_t kGranule = 2;
constexpr size_t kMinBlockSize = sizeof(char*);
constexpr size_t kClassCount = SlabPool::kMaxBlockSize / kGranule + 1;
// A size's first slab is small, so that a small tree stays small; each
// further one doubles, up to kMaxSlabBytes (below the point where the
// general allocator maps memory of its own).
constexpr size_t kFirstSlabBytes = 1024;
constexpr size_t kMaxSlabBytes = 64 * 1024;
constexpr uint32_t kMinBlocksPerSlab = 8;

size_t ClassOf(size_t size) { return (std::max(size, kMinBlockSize) + kGranule - 1) / kGranule; }

// The head of a slab; its blocks follow it in the same allocation.
struct Slab {
  char* blocks = nullptr;
  char* free = nullptr;  // freed blocks, linked through their first bytes
  uint32_t size = 0;
  uint32_t capacity = 0;
  uint32_t carved = 0;  // blocks handed out at least once, from the start
  uint32_t live = 0;
  Slab* prev = nullptr;  // in its size's list of slabs with room
  Slab* next = nullptr;

  bool Contains(uintptr_t address) const {
    const auto first = reinterpret_cast<uintptr_t>(blocks);
    return address >= first && address < first + size_t{capacity} * size;
  }
};

constexpr size_t kHeaderBytes = (sizeof(Slab) + 15) / 16 * 16;

uintptr_t AddressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

bool ByAddress(const Slab* a, const Slab* b) { return AddressOf(a) < AddressOf(b); }

struct SizeClass {
  Slab* with_room = nullptr;
  Slab* kept_empty = nullptr;
  uint32_t next_capacity = 0;
};

class Pool {
 public:
  void* Allocate(size_t size) {
    const size_t index = ClassOf(size);
    std::lock_guard<std::mutex> lock(mutex_);
    SizeClass& size_class = classes_[index];
    Slab* slab = size_class.with_room;
    if (slab == nullptr) slab = NewSlab(size_class, index * kGranule);
    char* block;
    if (slab->free != nullptr) {
      block = slab->free;
      Unpoison(block, slab->size);
      std::memcpy(&slab->free, block, sizeof(char*));
    } else {
      block = slab->blocks + size_t{slab->carved} * slab->size;
      ++slab->carved;
      Unpoison(block, slab->size);
    }
    ++slab->live;
    if (slab == size_class.kept_empty) size_class.kept_empty = nullptr;
    if (slab->live == slab->capacity) Unlink(size_class, slab);
    return block;
  }

  void Free(void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slab* slab = SlabOf(AddressOf(block));
    if (slab == nullptr) {
      KLOG(Fatal) << "Tree slab pool: freeing a block it never gave.";
      return;
    }
    std::memcpy(block, &slab->free, sizeof(char*));
    slab->free = static_cast<char*>(block);
    Poison(block, slab->size);
    SizeClass& size_class = classes_[slab->size / kGranule];
    if (slab->live-- == slab->capacity) Link(size_class, slab);
    if (slab->live != 0) return;
    if (size_class.kept_empty == nullptr) {
      size_class.kept_empty = slab;
    } else {
      Release(size_class, slab);
    }
  }

 private:
  Slab* NewSlab(SizeClass& size_class, size_t block_size) {
    const auto max_capacity = static_cast<uint32_t>(kMaxSlabBytes / block_size);
    uint32_t capacity = size_class.next_capacity;
    if (capacity == 0) {
      capacity = std::max(kMinBlocksPerSlab, static_cast<uint32_t>(kFirstSlabBytes / block_size));
    }
    capacity = std::min(capacity, max_capacity);
    // Everything that can throw comes before any change.
    if (slabs_.size() == slabs_.capacity()) slabs_.reserve(std::max<size_t>(16, 2 * slabs_.size()));
    auto* memory =
        static_cast<char*>(::operator new (kHeaderBytes + size_t{capacity} * block_size));
    Slab* slab = new (memory) Slab;
    slab->blocks = memory + kHeaderBytes;
    slab->size = static_cast<uint32_t>(block_size);
    slab->capacity = capacity;
    Poison(slab->blocks, size_t{capacity} * block_size);
    slabs_.insert(std::upper_bound(slabs_.begin(), slabs_.end(), slab, ByAddress), slab);
    size_class.next_capacity = std::min(2 * capacity, max_capacity);
    Link(size_class, slab);
    return slab;
  }

  void Release(SizeClass& size_class, Slab* slab) {
    Unlink(size_class, slab);
    auto it = std::lower_bound(slabs_.begin(), slabs_.end(), slab, ByAddress);
    if (it != slabs_.end() && *it == slab) slabs_.erase(it);
    Unpoison(slab->blocks, size_t{slab->capacity} * slab->size);
    slab->~Slab();
    ::operator delete(static_cast<void*>(slab));
  }

  void Link(SizeClass& size_class, Slab* slab) {
    slab->prev = nullptr;
    slab->next = size_class.with_room;
    if (slab->next != nullptr) slab->next->prev = slab;
    size_class.with_room = slab;
  }

  void Unlink(SizeClass& size_class, Slab* slab) {
    if (slab->prev != nullptr) {
      slab->prev->next = slab->next;
    } else {
      size_class.with_room = slab->next;
    }
    if (slab->next != nullptr) slab->next->prev = slab->prev;
    slab->prev = slab->next = nullptr;
  }

  // The slab whose blocks hold |address|, or null.
  Slab* SlabOf(uintptr_t address) const {
    auto it = std::upper_bound(slabs_.begin(), slabs_.end(), address,
                               [](uintptr_t a, const Slab* slab) { return a < AddressOf(slab); });
    if (it == slabs_.begin()) return nullptr;
    Slab* slab = *--it;
    return slab->Contains(address) ? slab : nullptr;
  }

  std::mutex mutex_;
  SizeClass classes_[kClassCount];
  std::vector<Slab*> slabs_;  // in address order
};

// Never destroyed: trees may outlive the static destructors.
Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

}  // namespace

void* SlabPool::Allocate(size_t size) {
  if (size > kMaxBlockSize) return ::operator new(size);
  return ThePool().Allocate(size);
}

void SlabPool::Free(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  if (size > kMaxBlockSize) {
    ::operator delete(block);
    return;
  }
  ThePool().Free(block);
}

}  // namespace tree_internal
