// See docs/internals.md, The typed intake.
#include "typed/block_pool.h"

#include <algorithm>
#include <new>

#include "platform/heap.h"

namespace kvlink {

// Picks the smallest class that holds `length`. A length above every capacity still ends in the
// last class, so Take checks the range first.
int BlockPool::ClassFor(int32_t length) {
  int sizeClass = 0;
  while (sizeClass + 1 < kClassCount && CapacityOf(sizeClass) < length)
    ++sizeClass;
  return sizeClass;
}

// Failure comes back as null, without an exception. Blocks are released with ::operator delete, so
// the memory must come from the matching operator new.
void* BlockPool::AllocateBlock(std::size_t bytes) {
  return ::operator new(bytes, std::nothrow);
}

// Reuses a free block of the class, or else makes one. Null means a length out of range or a
// failed allocation, and the counts are then unchanged.
DataBlock* BlockPool::Take(int32_t length) {
  if (length < 0 || length > DataBlock::kMaxLength) return nullptr;
  const int sizeClass = ClassFor(length);
  {
    platform::MutexLock hold(&poolLock);
    if (DataBlock* block = PopFree(sizeClass)) {
      block->next = nullptr;
      ++inUse;
      inUseCapacity += static_cast<std::size_t>(block->capacity);
      FollowInUse();
      return block;
    }
  }
  // Made outside the lock: a host thread giving a block back need not wait for the allocator.
  const std::size_t bytes = BlockBytes(sizeClass);
  void* memory = allocate(bytes);
  if (memory == nullptr) return nullptr;
  DataBlock* block = new (memory) DataBlock;
  block->capacity = CapacityOf(sizeClass);
  platform::MutexLock hold(&poolLock);
  ++inUse;
  inUseCapacity += static_cast<std::size_t>(block->capacity);
  FollowInUse();
  return block;
}

// Switches draining on and off with a gap between, so small swings change nothing. Were
// kBulkReleaseBytes 10, a fall from a peak of 100 to 90 starts draining; after a low of 40, a rise
// to 50 ends it. Runs under poolLock.
void BlockPool::FollowInUse() {
  const std::size_t now = InUseBytes();
  if (draining) {
    lowestInUse = std::min(lowestInUse, now);
    if (now - lowestInUse >= kBulkReleaseBytes) {
      draining = false;
      peakInUse = now;
    }
  } else {
    peakInUse = std::max(peakInUse, now);
    if (peakInUse - now >= kBulkReleaseBytes) {
      draining = true;
      lowestInUse = now;
      freedSinceTrim = 0;
    }
  }
}

// Takes the head, the block longest in the list, since GiveBack appends at the tail. The block's
// `next` is left stale for the caller to overwrite.
DataBlock* BlockPool::PopFree(int sizeClass) {
  FreeList& list = lists[sizeClass];
  DataBlock* block = list.head;
  if (block == nullptr) return nullptr;
  list.head = block->next;
  if (list.head == nullptr) list.tail = nullptr;
  --list.count;
  retainedBytes -= BlockBytes(sizeClass);
  return block;
}

// Unlinks blocks until `room` more bytes fit in `limit`, oldest first from the class given back to
// least recently. `sizeClass` is spared, or comes last with `ownClassToo`. Room may still be
// lacking at the end, so GiveBack checks again.
DataBlock* BlockPool::Evict(std::size_t room, std::size_t limit, int sizeClass, bool ownClassToo) {
  DataBlock* chain = nullptr;
  while (retainedBytes + room > limit) {
    int victim = -1;
    for (int c = 0; c < kClassCount; ++c) {
      if (lists[c].count == 0 || c == sizeClass) continue;
      if (victim < 0 || lists[c].lastGivenBack < lists[victim].lastGivenBack) victim = c;
    }
    if (victim < 0 && ownClassToo && lists[sizeClass].count > 0) victim = sizeClass;
    if (victim < 0) break;
    DataBlock* block = PopFree(victim);
    block->next = chain;
    chain = block;
  }
  return chain;
}

// Needs no lock, as these blocks are on no list any more.
std::size_t BlockPool::FreeChain(DataBlock* chain) {
  std::size_t bytes = 0;
  while (chain != nullptr) {
    DataBlock* block = chain;
    chain = block->next;
    bytes += BlockBytes(ClassFor(block->capacity));
    block->~DataBlock();
    ::operator delete(block);
  }
  return bytes;
}

void BlockPool::GiveBack(DataBlock* block) {
  const int sizeClass = ClassFor(block->capacity);
  const std::size_t bytes = BlockBytes(sizeClass);
  DataBlock* doomed = nullptr;
  bool drained = false;
  std::size_t inUseNow = 0;
  {
    platform::MutexLock hold(&poolLock);
    --inUse;
    inUseCapacity -= static_cast<std::size_t>(block->capacity);
    FollowInUse();
    // Copied under the lock for use after it is released.
    drained = draining;
    inUseNow = InUseBytes();
    const std::size_t limit = draining ? kDrainRetainedBytes : kRetainedBytes;
    FreeList& list = lists[sizeClass];
    list.lastGivenBack = ++ticks;
    // While draining, the class's own oldest blocks go too: the pool shrinks to its limit.
    doomed = Evict(bytes, limit, sizeClass, draining);
    if (retainedBytes + bytes <= limit) {
      block->next = nullptr;
      if (list.tail != nullptr) {
        list.tail->next = block;
      } else {
        list.head = block;
      }
      list.tail = block;
      ++list.count;
      retainedBytes += bytes;
    } else {
      // No room even after evicting: the returned block itself is freed.
      block->next = doomed;
      doomed = block;
    }
  }
  const std::size_t freed = FreeChain(doomed);
  if (!drained || freed == 0) return;
  bool trim = false;
  {
    platform::MutexLock hold(&poolLock);
    freedSinceTrim += freed;
    // The threshold grows with use: with 400 MB in use, a trim waits for at least 100 MB freed.
    if (freedSinceTrim >= std::max(kTrimBytes, inUseNow / 4)) {
      freedSinceTrim = 0;
      trim = true;
    }
  }
  // Freed small blocks stay in the allocator's heap, resident, until it is trimmed.
  if (trim) platform::ReturnFreeHeapMemory();
}

// Frees only the retained blocks; those in use stay counted and may still be given back.
void BlockPool::FreeAll() {
  platform::MutexLock hold(&poolLock);
  for (FreeList& list : lists) {
    while (list.head != nullptr) {
      DataBlock* block = list.head;
      list.head = block->next;
      block->~DataBlock();
      ::operator delete(block);
    }
    list = FreeList();
  }
  retainedBytes = 0;
}

std::size_t BlockPool::ChargedBytes(std::size_t overheadPerBlock) {
  platform::MutexLock hold(&poolLock);
  // Charges whole capacities, not requested lengths: 3 blocks of 100 with overhead 16 give 348.
  return inUseCapacity + inUse * overheadPerBlock;
}

}  // namespace kvlink
