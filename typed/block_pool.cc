#include "typed/block_pool.h"

#include <new>

namespace kvlink {

namespace {

DataBlock* MakeBlock() noexcept {
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[DataBlock::kDataSize]);
  if (data == nullptr) return nullptr;
  DataBlock* block = new (std::nothrow) DataBlock;
  if (block != nullptr) block->data = std::move(data);
  return block;
}

}  // namespace

bool BlockPool::Fill() {
  for (int i = 0; i < kBatchSize; ++i) {
    DataBlock* block = MakeBlock();
    if (block == nullptr) return false;
    platform::MutexLock hold(&poolLock);
    try {
      blocks.push_back(block);
    } catch (...) {
      delete block;
      return false;
    }
  }
  return true;
}

bool BlockPool::IsEmpty() {
  platform::MutexLock hold(&poolLock);
  return blocks.empty();
}

DataBlock* BlockPool::TakeFront() {
  platform::MutexLock hold(&poolLock);
  if (blocks.empty()) return nullptr;
  DataBlock* block = blocks.front();
  blocks.pop_front();
  return block;
}

void BlockPool::GiveBack(DataBlock* block) {
  platform::MutexLock hold(&poolLock);
  try {
    blocks.push_back(block);
  } catch (...) {
    delete block;  // the pool cannot grow: free the block rather than lose it
  }
}

void BlockPool::FreeAll() {
  platform::MutexLock hold(&poolLock);
  for (DataBlock* block : blocks)
    delete block;
  blocks.clear();
}

std::size_t BlockPool::Count() {
  platform::MutexLock hold(&poolLock);
  return blocks.size();
}

}  // namespace kvlink
