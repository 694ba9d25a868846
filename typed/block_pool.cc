// See docs/internals.md, The typed intake.
#include "typed/block_pool.h"

#include <new>

namespace kvlink {

int BlockPool::ClassFor(int32_t length) {
  int sizeClass = 0;
  while (sizeClass + 1 < kClassCount && CapacityOf(sizeClass) < length)
    ++sizeClass;
  return sizeClass;
}

DataBlock* BlockPool::Take(int32_t length) {
  if (length < 0 || length > DataBlock::kMaxLength) return nullptr;
  const int sizeClass = ClassFor(length);
  Allocate make = nullptr;
  {
    platform::MutexLock hold(&poolLock);
    FreeList& list = lists[sizeClass];
    if (list.head != nullptr) {
      DataBlock* block = list.head;
      list.head = block->next;
      if (list.head == nullptr) list.tail = nullptr;
      --list.count;
      retainedBytes -= BlockBytes(sizeClass);
      block->next = nullptr;
      ++inUse;
      inUseCapacity += static_cast<std::size_t>(block->capacity);
      return block;
    }
    make = allocate;
  }
  // Made outside the lock: a host thread giving a block back need not wait for the allocator.
  const std::size_t bytes = BlockBytes(sizeClass);
  void* memory = make != nullptr ? make(bytes) : ::operator new(bytes, std::nothrow);
  if (memory == nullptr) return nullptr;
  DataBlock* block = new (memory) DataBlock;
  block->capacity = CapacityOf(sizeClass);
  platform::MutexLock hold(&poolLock);
  ++inUse;
  inUseCapacity += static_cast<std::size_t>(block->capacity);
  return block;
}

void BlockPool::GiveBack(DataBlock* block) {
  const int sizeClass = ClassFor(block->capacity);
  const std::size_t bytes = BlockBytes(sizeClass);
  {
    platform::MutexLock hold(&poolLock);
    --inUse;
    inUseCapacity -= static_cast<std::size_t>(block->capacity);
    if (retainedBytes + bytes <= kRetainedBytes) {
      FreeList& list = lists[sizeClass];
      block->next = nullptr;
      if (list.tail != nullptr) {
        list.tail->next = block;
      } else {
        list.head = block;
      }
      list.tail = block;
      ++list.count;
      retainedBytes += bytes;
      return;
    }
  }
  block->~DataBlock();
  ::operator delete(block);
}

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

std::size_t BlockPool::Count() {
  platform::MutexLock hold(&poolLock);
  std::size_t count = 0;
  for (const FreeList& list : lists)
    count += list.count;
  return count;
}

std::size_t BlockPool::Count(int sizeClass) {
  platform::MutexLock hold(&poolLock);
  return sizeClass >= 0 && sizeClass < kClassCount ? lists[sizeClass].count : 0;
}

std::size_t BlockPool::RetainedBytes() {
  platform::MutexLock hold(&poolLock);
  return retainedBytes;
}

std::size_t BlockPool::InUse() {
  platform::MutexLock hold(&poolLock);
  return inUse;
}

std::size_t BlockPool::ChargedBytes(std::size_t overheadPerBlock) {
  platform::MutexLock hold(&poolLock);
  return inUseCapacity + inUse * overheadPerBlock;
}

void BlockPool::SetAllocate(Allocate make) {
  platform::MutexLock hold(&poolLock);
  allocate = make;
}

}  // namespace kvlink
