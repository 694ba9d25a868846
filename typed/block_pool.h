// Data blocks sized to their frames, and the pool that recycles them by size, first in, first out.
// See docs/internals.md, The typed intake.
#ifndef KVLINK_TYPED_BLOCK_POOL_H_
#define KVLINK_TYPED_BLOCK_POOL_H_

#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"
#include "typed/typed_frame.h"

namespace kvlink {

// One frame's payload. The data area lies right behind the descriptor, in the same allocation,
// and holds `capacity` bytes: the size class the pool made the block for.
struct DataBlock {
  // The largest payload a block holds.
  static constexpr int32_t kMaxLength = typed_frame::kMaxPayload;

  int32_t sequence = -1;
  int32_t length = 0;
  int32_t capacity = 0;
  DataBlock* next = nullptr;  // the pool's free list

  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

// The free blocks of one server, one list per size class. Every operation takes the pool's lock.
class BlockPool {
 public:
  // Gets raw memory for a block, or null; what it returns is freed with ::operator delete.
  using Allocate = void* (*)(std::size_t bytes);

  static constexpr int32_t kSmallestCapacity = 16;
  // Classes of 16 bytes doubling up to DataBlock::kMaxLength.
  static constexpr int kClassCount = 17;
  static_assert((kSmallestCapacity << (kClassCount - 1)) == DataBlock::kMaxLength,
                "the largest class holds the largest block");
  // Free blocks kept beyond this many bytes (descriptors included) are freed when given back.
  static constexpr std::size_t kRetainedBytes = std::size_t{32} << 20;

  static int ClassFor(int32_t length);
  static int32_t CapacityOf(int sizeClass) { return kSmallestCapacity << sizeClass; }
  // What one block of the class takes, descriptor and data area.
  static std::size_t BlockBytes(int sizeClass) {
    return sizeof(DataBlock) + static_cast<std::size_t>(CapacityOf(sizeClass));
  }

  BlockPool() = default;
  ~BlockPool() { FreeAll(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block that holds `length` bytes (0 to kMaxLength): the oldest free one of its class, or a
  // new one (sequence -1, length 0); null when none can be made.
  DataBlock* Take(int32_t length);
  // Keeps the block for reuse, or frees it when the pool already keeps kRetainedBytes.
  void GiveBack(DataBlock* block);
  // Frees every block in the pool.
  void FreeAll();
  std::size_t Count();
  std::size_t Count(int sizeClass);
  std::size_t RetainedBytes();
  // Blocks taken and not yet given back: those filed in queues or being filled.
  std::size_t InUse();
  // What those blocks hold: their data areas, and overheadPerBlock for each.
  std::size_t ChargedBytes(std::size_t overheadPerBlock);
  // The seam through which blocks are made; tests make it fail.
  void SetAllocate(Allocate allocate);

 private:
  struct FreeList {
    DataBlock* head = nullptr;
    DataBlock* tail = nullptr;
    std::size_t count = 0;
  };

  // Guards every field below.
  platform::RecursiveMutex poolLock;
  FreeList lists[kClassCount];
  std::size_t retainedBytes = 0;
  std::size_t inUse = 0;
  std::size_t inUseCapacity = 0;  // the data areas of the blocks in use
  Allocate allocate = nullptr;    // null: ::operator new without throwing
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_BLOCK_POOL_H_
