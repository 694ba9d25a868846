// See docs/internals.md, A typed Read.
#include "typed/sequenced_queue.h"

namespace kvlink {

using platform::MutexLock;

NodeCache::~NodeCache() {
  while (head != nullptr) {
    FreeNode* node = head;
    head = node->next;
    ::operator delete(node);
  }
}

// Serves only the size the first Put adopted. Null sends the allocator to ::operator new, as
// happens for every node until one has been given back.
void* NodeCache::Get(std::size_t bytes) {
  if (head == nullptr || bytes != nodeBytes) return nullptr;
  FreeNode* node = head;
  head = node->next;
  --kept;
  return node;
}

// Takes ownership of the node. The first size that can hold a FreeNode becomes the one kept; other
// sizes, and nodes beyond kMaxKept, go to the heap.
void NodeCache::Put(void* node, std::size_t bytes) {
  if (nodeBytes == 0 && bytes >= sizeof(FreeNode)) nodeBytes = bytes;
  if (bytes != nodeBytes || kept >= kMaxKept) {
    ::operator delete(node);
    return;
  }
  // The link lives in the freed node's own storage, so keeping a node allocates nothing.
  FreeNode* free = ::new (node) FreeNode{head};
  head = free;
  ++kept;
}

SequencedQueue::SequencedQueue() : entries(Entries::allocator_type(&nodeCache)) {
  arrivalEvent.Create(platform::ResetMode::kAuto);
}

bool SequencedQueue::FileLocked(DataBlock* block) {
  const uint32_t sequence = static_cast<uint32_t>(block->sequence);
  bool filed = false;
  try {
    // Making the map's node can throw; the caller then sees the same refusal as for a taken number
    // and still owns the block.
    filed = entries.emplace(sequence, block).second;
  } catch (...) {
    filed = false;
  }
  // Only moves forward: filing 5 after 7 leaves 7. Across the wrap, 0 counts as after 0xFFFFFFFF,
  // since the unsigned difference is 1.
  if (filed && (!anyFiled || IsAfter(sequence, lastFiled))) {
    lastFiled = sequence;
    anyFiled = true;
  }
  return filed;
}

void SequencedQueue::WakeFor(uint32_t sequence) {
  // `waiting` alone tells whether a reader is registered: -1 in wantedSequence is also how number
  // 0xFFFFFFFF is stored.
  if (waiting == 1 && AtOrAfter(sequence, static_cast<uint32_t>(wantedSequence))) {
    arrivalEvent.Set();
    wantedSequence = -1;
    // Unregisters the reader, so further Puts leave the event alone until it looks again and
    // registers anew.
    waiting = 0;
    wakes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

bool SequencedQueue::Put(DataBlock* block) {
  MutexLock hold(&queueLock);
  const bool filed = FileLocked(block);
  WakeFor(static_cast<uint32_t>(block->sequence));
  return filed;
}

std::size_t SequencedQueue::PutAll(DataBlock** blocks, std::size_t count) {
  MutexLock hold(&queueLock);
  std::size_t refused = 0;
  bool wake = false;
  const uint32_t wanted = static_cast<uint32_t>(wantedSequence);
  for (std::size_t i = 0; i < count; ++i) {
    DataBlock* block = blocks[i];
    const uint32_t sequence = static_cast<uint32_t>(block->sequence);
    if (waiting == 1 && AtOrAfter(sequence, wanted)) wake = true;
    // `refused` never passes `i`, so no unread pointer is overwritten. With A, B, C and B refused,
    // blocks[0] becomes B and the result is 1.
    if (!FileLocked(block)) blocks[refused++] = block;
  }
  // Every block is filed before the reader looks, so one wake serves whichever it waits for.
  if (wake) WakeFor(wanted);
  return refused;
}

bool SequencedQueue::MarkHeldRemoved(const DataBlock* block) {
  bool held = false;
  // Goes through the whole list, as several readers may hold the same block.
  for (Hold* hold = holds_; hold != nullptr; hold = hold->next_) {
    if (hold->block_ != block) continue;
    hold->removed_ = true;
    held = true;
  }
  return held;
}

DataBlock* SequencedQueue::TakeLocked(Entries::iterator found) {
  DataBlock* block = found->second;
  entries.erase(found);
  return MarkHeldRemoved(block) ? nullptr : block;
}

// Null means either that nothing is filed under the number or that a reader holds the block; in
// the second case the entry is gone and EndHold hands the block over.
DataBlock* SequencedQueue::Take(uint32_t sequence) {
  MutexLock hold(&queueLock);
  auto found = entries.find(sequence);
  if (found == entries.end()) return nullptr;
  return TakeLocked(found);
}

// The block stays filed and unclaimed, so a later Take or Drain can still hand it to someone else.
DataBlock* SequencedQueue::Find(uint32_t sequence) {
  MutexLock hold(&queueLock);
  auto found = entries.find(sequence);
  return found == entries.end() ? nullptr : found->second;
}

bool SequencedQueue::Contains(uint32_t sequence) {
  MutexLock hold(&queueLock);
  return entries.count(sequence) != 0;
}

bool SequencedQueue::FiledAfter(uint32_t sequence) {
  MutexLock hold(&queueLock);
  return anyFiled && IsAfter(lastFiled, sequence);
}

DataBlock* SequencedQueue::WaitFind(uint32_t sequence, WaitHelper* helper, Hold* hold) {
  for (bool again = false;; again = true) {
    uint32_t wakes = 0;
    {
      MutexLock guard(&queueLock);
      auto found = entries.find(sequence);
      // With lastFiled 9, a missing 7 was already taken out, so the wait ends with null; with
      // lastFiled 6 it goes on.
      const bool released = found == entries.end() && anyFiled && AtOrAfter(lastFiled, sequence);
      if (found != entries.end() || released) {
        if (again) {
          // Filed while the last block timed out: its wake must not end the next reader's.
          arrivalEvent.Wait(0);
          wantedSequence = -1;
          waiting = 0;
        }
        if (released) return nullptr;
        if (hold != nullptr) {
          // Claimed under the same lock as the lookup, so no Take or Drain can slip in between.
          hold->block_ = found->second;
          hold->removed_ = false;
          hold->drains_ = drains_;
          hold->next_ = holds_;
          holds_ = hold;
        }
        return found->second;
      }
      // Registered under the lock that covered the lookup: a Put is either found above or sees the
      // reader and sets the event, which stays set until waited on.
      wantedSequence = static_cast<int32_t>(sequence);
      waiting = 1;
      wakes = Wakes();
    }
    const int blockMs = helper != nullptr ? helper->BlockLimitMs(wakes) : platform::kWaitForever;
    // Woken or not, the queue is looked at again: a Drain between the wake and the look leaves
    // the number to come again.
    arrivalEvent.Wait(blockMs);
  }
}

SequencedQueue::HoldEnd SequencedQueue::EndHold(Hold* hold, bool release, uint32_t releaseNumber) {
  MutexLock guard(&queueLock);
  HoldEnd end{nullptr, nullptr};
  bool sharedBlock = false;
  for (Hold** link = &holds_; *link != nullptr;) {
    if (*link == hold) {
      *link = hold->next_;
      continue;
    }
    if ((*link)->block_ == hold->block_) sharedBlock = true;
    link = &(*link)->next_;
  }
  // A block two readers hold goes back with the last of them.
  if (hold->removed_ && !sharedBlock) end.removed = hold->block_;
  // The hold is already unlinked, so releasing the reader's own number yields its block here,
  // unless another reader still holds it.
  if (release && hold->drains_ == drains_) {
    auto found = entries.find(releaseNumber);
    if (found != entries.end()) end.released = TakeLocked(found);
  }
  hold->block_ = nullptr;
  hold->next_ = nullptr;
  return end;
}

std::vector<DataBlock*> SequencedQueue::Drain() {
  MutexLock hold(&queueLock);
  std::vector<DataBlock*> blocks;
  // Reserved before any entry is touched: if this throws, the queue is unchanged, and the
  // push_backs below cannot throw.
  blocks.reserve(entries.size());
  for (auto& entry : entries) {
    if (!MarkHeldRemoved(entry.second)) blocks.push_back(entry.second);
  }
  entries.clear();
  // Without this reset, a numbering restarting at 0 after 500 would look already released, and
  // WaitFind would return null at once.
  anyFiled = false;
  lastFiled = 0;
  ++drains_;
  return blocks;
}

}  // namespace kvlink
