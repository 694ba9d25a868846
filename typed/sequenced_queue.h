// The filed frames of one channel by sequence number, with one waiting reader.
// See docs/internals.md, A typed Read.
#ifndef KVLINK_TYPED_SEQUENCED_QUEUE_H_
#define KVLINK_TYPED_SEQUENCED_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "typed/block_pool.h"

namespace kvlink {

// Keeps the map's freed nodes for the next entries, so that filing and releasing frames in
// turn allocates nothing once warm. Used under its queue's lock only.
class NodeCache {
 public:
  static constexpr std::size_t kMaxKept = 1024;

  NodeCache() = default;
  ~NodeCache();
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  void* Get(std::size_t bytes);
  void Put(void* node, std::size_t bytes);

 private:
  struct FreeNode {
    FreeNode* next;
  };
  FreeNode* head = nullptr;
  std::size_t kept = 0;
  std::size_t nodeBytes = 0;  // the one size kept: the map's node
};

template <typename T>
class NodeCacheAllocator {
 public:
  using value_type = T;

  explicit NodeCacheAllocator(NodeCache* cache) noexcept : cache_(cache) {}
  template <typename U>
  NodeCacheAllocator(const NodeCacheAllocator<U>& other) noexcept : cache_(other.cache()) {}

  T* allocate(std::size_t count) {
    void* node = count == 1 ? cache_->Get(sizeof(T)) : nullptr;
    if (node == nullptr) node = ::operator new(count * sizeof(T));
    return static_cast<T*>(node);
  }
  void deallocate(T* node, std::size_t count) noexcept {
    if (count == 1) {
      cache_->Put(node, sizeof(T));
    } else {
      ::operator delete(node);
    }
  }
  NodeCache* cache() const noexcept { return cache_; }

  template <typename U>
  bool operator==(const NodeCacheAllocator<U>& other) const noexcept {
    return cache_ == other.cache();
  }
  template <typename U>
  bool operator!=(const NodeCacheAllocator<U>& other) const noexcept {
    return cache_ != other.cache();
  }

 private:
  NodeCache* cache_;
};

// Numbers are unsigned 32-bit and wrap: a number is after another when it lies less than 2^31
// ahead of it. The queue never makes or frees a block.
class SequencedQueue {
 public:
  SequencedQueue();
  SequencedQueue(const SequencedQueue&) = delete;
  SequencedQueue& operator=(const SequencedQueue&) = delete;

  // Files the block under its sequence; false (block not filed) when the number is taken.
  // Wakes the waiting reader when the number is at or after the one it waits for.
  bool Put(DataBlock* block) EXCLUDES(queueLock);
  // Files each block as Put would, in the order given, under one hold of the lock, and wakes
  // the waiting reader once. Returns how many were refused; those are moved, in their order,
  // to the front of blocks.
  std::size_t PutAll(DataBlock** blocks, std::size_t count) EXCLUDES(queueLock);
  DataBlock* Take(uint32_t sequence) EXCLUDES(queueLock);
  DataBlock* Find(uint32_t sequence) EXCLUDES(queueLock);
  bool Contains(uint32_t sequence) EXCLUDES(queueLock);
  // Whether a number after sequence was filed since the queue was last drained.
  bool FiledAfter(uint32_t sequence) EXCLUDES(queueLock);
  // What a waiting reader may do before it blocks: BlockLimitMs runs once the reader is
  // registered, with the wake count it saw, and may return at any time; the reader then blocks
  // as before, which returns at once when it was woken meanwhile. It returns how long that
  // block may last (platform::kWaitForever: until the wake) before BlockLimitMs is asked again.
  class WaitHelper {
   public:
    virtual int BlockLimitMs(uint32_t wakes) = 0;

   protected:
    ~WaitHelper() = default;
  };
  // A reader's claim on the block it copies, on the reader's stack: while it lasts, Drain and
  // Take leave that block to the reader, whose EndHold hands it back.
  class Hold {
   public:
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class SequencedQueue;
    // Guarded by the queue's lock, which a hold, on the reader's stack, cannot name.
    DataBlock* block_ = nullptr;
    bool removed_ = false;  // Drain or Take took the block's entry out meanwhile
    uint32_t drains_ = 0;   // the queue's drains when the hold began
    Hold* next_ = nullptr;  // the queue's other holds
  };
  // What EndHold hands back to the caller, who owns it from then on.
  struct HoldEnd {
    DataBlock* removed;   // the held block, when its entry went while it was held
    DataBlock* released;  // the block filed under the released number, taken out
  };
  // Returns the block filed under sequence, waiting without limit until a number at or after
  // it is filed. Null when it was filed and taken out already. A Drain meanwhile leaves the
  // reader waiting for the numbering after it. With a hold, the block found stays the
  // reader's until EndHold.
  DataBlock* WaitFind(uint32_t sequence, WaitHelper* helper = nullptr, Hold* hold = nullptr)
      EXCLUDES(queueLock);
  // Ends a hold that WaitFind began; with release, takes out the block filed under
  // releaseNumber, unless the queue was drained since the hold began (that number is then the
  // new numbering's).
  HoldEnd EndHold(Hold* hold, bool release, uint32_t releaseNumber) EXCLUDES(queueLock);
  // Counts the reader's wakes and Interrupt calls: what a BlockLimitMs looks at without the lock.
  uint32_t Wakes() const { return wakes_.load(std::memory_order_acquire); }
  // Tells a BlockLimitMs to return, leaving the reader waiting as it was.
  void Interrupt() { wakes_.fetch_add(1, std::memory_order_acq_rel); }
  // Empties the queue, returning its blocks in ascending order but a held one, which its hold's
  // EndHold hands back; a waiting reader keeps waiting.
  std::vector<DataBlock*> Drain() EXCLUDES(queueLock);

  // True when a lies after b in the wrapping number space.
  static bool IsAfter(uint32_t a, uint32_t b) { return a != b && a - b < 0x80000000u; }
  static bool AtOrAfter(uint32_t a, uint32_t b) { return a == b || IsAfter(a, b); }

 private:
  friend class SequencedQueueTestPeer;

  using Entries = std::map<uint32_t, DataBlock*, std::less<uint32_t>,
                           NodeCacheAllocator<std::pair<const uint32_t, DataBlock*>>>;

  // Files one block; the caller holds queueLock. True when filed.
  bool FileLocked(DataBlock* block) REQUIRES(queueLock);
  // Wakes the reader when it waits for sequence or a number before it; the caller holds
  // queueLock.
  void WakeFor(uint32_t sequence) REQUIRES(queueLock);
  // Marks every hold of the block as removed; true when there was one. The caller holds
  // queueLock.
  bool MarkHeldRemoved(const DataBlock* block) REQUIRES(queueLock);
  // The entry's block for the caller, or null when a hold keeps it; the entry goes either way.
  // The caller holds queueLock.
  DataBlock* TakeLocked(Entries::iterator found) REQUIRES(queueLock);

  platform::RecursiveMutex queueLock;
  // Outlives the map, which gives its nodes back to it; used through the map alone.
  NodeCache nodeCache;
  Entries entries GUARDED_BY(queueLock);
  platform::Event arrivalEvent;
  // Guarded by queueLock, as are the fields below.
  int32_t wantedSequence GUARDED_BY(queueLock) = -1;
  int32_t waiting GUARDED_BY(queueLock) = 0;
  // The latest number filed since the queue was last drained: a missing number at or before
  // it was filed and taken out again, so waiting for it would never end.
  bool anyFiled GUARDED_BY(queueLock) = false;
  uint32_t lastFiled GUARDED_BY(queueLock) = 0;
  // The readers' holds, and how many times the queue was drained; guarded by queueLock.
  Hold* holds_ GUARDED_BY(queueLock) = nullptr;
  uint32_t drains_ GUARDED_BY(queueLock) = 0;
  // Changed after each wake of the reader and by Interrupt; read without the lock.
  std::atomic<uint32_t> wakes_{0};
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_SEQUENCED_QUEUE_H_
