// Data blocks sized to their frames, and the pool that recycles them by size, first in, first out.
// See docs/internals.md, The typed intake.
#ifndef KVLINK_TYPED_BLOCK_POOL_H_
#define KVLINK_TYPED_BLOCK_POOL_H_

#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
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
  // The pool's own: ::operator new without throwing.
  static void* AllocateBlock(std::size_t bytes);

  static constexpr int32_t kSmallestCapacity = 16;
  // Classes of 16 bytes doubling up to DataBlock::kMaxLength.
  static constexpr int kClassCount = 17;
  static_assert((kSmallestCapacity << (kClassCount - 1)) == DataBlock::kMaxLength,
                "the largest class holds the largest block");
  // Free blocks kept beyond this many bytes (descriptors included) are freed when given back;
  // to make room, the pool frees first the blocks of the class given back least recently.
  static constexpr std::size_t kRetainedBytes = std::size_t{32} << 20;
  // Blocks in use (data areas and descriptors) falling this far below their peak is a release
  // in bulk, such as a flood read back: the pool then keeps only kDrainRetainedBytes of free
  // blocks and hands the heap's free memory back to the system as it goes, until the bytes in
  // use rise as far again from their lowest.
  static constexpr std::size_t kBulkReleaseBytes = std::size_t{64} << 20;
  static constexpr std::size_t kDrainRetainedBytes = std::size_t{1} << 20;
  // While draining, the heap is trimmed whenever this much, or a quarter of what is still in
  // use if that is more, has been freed since the last trim.
  static constexpr std::size_t kTrimBytes = std::size_t{4} << 20;

  static int ClassFor(int32_t length);
  static int32_t CapacityOf(int sizeClass) { return kSmallestCapacity << sizeClass; }
  // What one block of the class takes, descriptor and data area.
  static std::size_t BlockBytes(int sizeClass) {
    return sizeof(DataBlock) + static_cast<std::size_t>(CapacityOf(sizeClass));
  }

  // Blocks are made by `make`; a host's server takes the default.
  explicit BlockPool(Allocate make = &AllocateBlock) : allocate(make) {}
  ~BlockPool() { FreeAll(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block that holds `length` bytes (0 to kMaxLength): the oldest free one of its class, or a
  // new one (sequence -1, length 0); null when none can be made.
  DataBlock* Take(int32_t length) EXCLUDES(poolLock);
  // Keeps the block for reuse, or frees it when no room can be made for it.
  void GiveBack(DataBlock* block) EXCLUDES(poolLock);
  // Frees every block in the pool.
  void FreeAll() EXCLUDES(poolLock);
  // What the blocks taken and not yet given back (those filed in queues or being filled) hold:
  // their data areas, and overheadPerBlock for each.
  std::size_t ChargedBytes(std::size_t overheadPerBlock) EXCLUDES(poolLock);

 private:
  friend class BlockPoolTestPeer;
  struct FreeList {
    DataBlock* head = nullptr;
    DataBlock* tail = nullptr;
    std::size_t count = 0;
    std::uint64_t lastGivenBack = 0;  // the pool's tick at the class's latest GiveBack
  };

  // The blocks in use and their descriptors.
  std::size_t InUseBytes() const REQUIRES(poolLock) {
    return inUseCapacity + inUse * sizeof(DataBlock);
  }
  // Unlinks the oldest free block of the class, or null when it keeps none.
  DataBlock* PopFree(int sizeClass) REQUIRES(poolLock);
  // Unlinks free blocks, oldest first from the class given back least recently, until `room`
  // more bytes fit under `limit`; `sizeClass` itself only when `ownClassToo`. Returns them
  // chained through `next`, for freeing outside the lock.
  DataBlock* Evict(std::size_t room, std::size_t limit, int sizeClass, bool ownClassToo)
      REQUIRES(poolLock);
  // Draining starts and ends with the bytes in use.
  void FollowInUse() REQUIRES(poolLock);
  static std::size_t FreeChain(DataBlock* chain);

  // Set once at construction, so read without the lock.
  const Allocate allocate;
  // Guards every field below.
  platform::RecursiveMutex poolLock;
  FreeList lists[kClassCount] GUARDED_BY(poolLock);
  std::size_t retainedBytes GUARDED_BY(poolLock) = 0;
  std::size_t inUse GUARDED_BY(poolLock) = 0;
  std::size_t inUseCapacity GUARDED_BY(poolLock) = 0;  // the data areas of the blocks in use
  std::uint64_t ticks GUARDED_BY(poolLock) = 0;        // GiveBack calls so far
  bool draining GUARDED_BY(poolLock) = false;
  std::size_t peakInUse GUARDED_BY(poolLock) = 0;    // highest InUseBytes while not draining
  std::size_t lowestInUse GUARDED_BY(poolLock) = 0;  // lowest InUseBytes while draining
  std::size_t freedSinceTrim GUARDED_BY(poolLock) = 0;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_BLOCK_POOL_H_
