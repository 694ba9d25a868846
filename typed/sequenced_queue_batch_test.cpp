// PutAll: a batch of blocks filed under one hold of the lock, with one wake for the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/loopback.h"
#include "typed/sequenced_queue.h"
#include "typed/sequenced_queue_test_peer.h"

namespace kvlink {
namespace {

using testing_support::WaitUntil;
using Peer = SequencedQueueTestPeer;

// Blocks the test owns, numbered as made.
class Blocks {
 public:
  DataBlock* Make(uint32_t sequence) {
    blocks_.push_back(std::make_unique<DataBlock>());
    blocks_.back()->sequence = static_cast<int32_t>(sequence);
    return blocks_.back().get();
  }
  std::vector<DataBlock*> Make(const std::vector<uint32_t>& sequences) {
    std::vector<DataBlock*> made;
    for (uint32_t sequence : sequences)
      made.push_back(Make(sequence));
    return made;
  }

 private:
  std::vector<std::unique_ptr<DataBlock>> blocks_;
};

// WaitFind on its own thread. A reader still asleep at the end is woken with a single Put of a
// far later number, so a missed wake fails the test instead of hanging it.
class Waiter {
 public:
  Waiter(SequencedQueue& queue, uint32_t sequence)
      : queue_(queue), thread_([this, &queue, sequence] {
          result_ = queue.WaitFind(sequence);
          done_ = true;
        }) {}
  ~Waiter() { Finish(); }
  bool done() const { return done_; }
  // True when the reader returned by itself within the bound.
  bool ReturnsPromptly() {
    const bool prompt = WaitUntil([this] { return done_.load(); });
    Finish();
    return prompt;
  }
  DataBlock* result() const { return result_; }

 private:
  void Finish() {
    if (!thread_.joinable()) return;
    if (!done_) {
      release_.sequence = static_cast<int32_t>(0x7FFFFFF0u);
      queue_.Put(&release_);
    }
    thread_.join();
  }

  SequencedQueue& queue_;
  DataBlock release_;
  std::atomic<bool> done_{false};
  DataBlock* result_ = nullptr;
  std::thread thread_;
};

TEST(SequencedQueueBatchTest, FilesEveryNewNumberAndReturnsTheTakenOnesFirstInOrder) {
  SequencedQueue queue;
  Blocks blocks;
  DataBlock* five = blocks.Make(5);
  ASSERT_TRUE(queue.Put(five));
  std::vector<DataBlock*> batch = blocks.Make({3, 5, 7, 7, 9});
  const std::vector<DataBlock*> given = batch;
  ASSERT_EQ(2u, queue.PutAll(batch.data(), batch.size()));
  EXPECT_EQ(given[1], batch[0]) << "the second 5 is refused";
  EXPECT_EQ(given[3], batch[1]) << "the second 7 is refused";
  EXPECT_EQ(five, queue.Find(5)) << "the first block filed keeps its number";
  EXPECT_EQ(given[0], queue.Find(3));
  EXPECT_EQ(given[2], queue.Find(7));
  EXPECT_EQ(given[4], queue.Find(9));
  const std::vector<DataBlock*> drained = queue.Drain();
  EXPECT_EQ((std::vector<DataBlock*>{given[0], five, given[2], given[4]}), drained);
  EXPECT_EQ(0u, queue.PutAll(batch.data(), 0)) << "an empty batch";
}

TEST(SequencedQueueBatchTest, AWaitingReaderWakesOnceForItsNumberOrALaterOne) {
  struct Case {
    const char* name;
    uint32_t wanted;
    std::vector<uint32_t> batch;
    bool wakes;
    int found;  // index in batch of the block the reader gets, or -1 for none
  };
  const Case cases[] = {
      {"first of the batch", 10, {10, 11, 12}, true, 0},
      {"middle of the batch", 11, {10, 11, 12}, true, 1},
      {"last of the batch", 12, {10, 11, 12}, true, 2},
      {"missing, a later one filed", 11, {9, 10, 12, 13}, true, -1},
      {"every number before it", 20, {17, 18, 19}, false, -1},
      {"an empty batch", 20, {}, false, -1},
      {"past the wrap", 1, {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1, 2}, true, 3},
      {"unsigned: far below is not after", 0x80000000u, {1, 2, 3}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequencedQueue queue;
    Blocks blocks;
    std::vector<DataBlock*> batch = blocks.Make(c.batch);
    const std::vector<DataBlock*> given = batch;
    Waiter reader(queue, c.wanted);
    ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1; }));
    EXPECT_EQ(0u, queue.PutAll(batch.data(), batch.size()));
    if (c.wakes) {
      ASSERT_TRUE(reader.ReturnsPromptly()) << "the batch never woke the reader";
      EXPECT_EQ(c.found < 0 ? nullptr : given[static_cast<std::size_t>(c.found)], reader.result());
      EXPECT_EQ(0, Peer::waiting(queue));
      EXPECT_EQ(-1, Peer::wanted(queue));
    } else {
      platform::SleepMilliseconds(100);
      EXPECT_FALSE(reader.done()) << "woken by numbers before its own";
      EXPECT_EQ(1, Peer::waiting(queue));
      EXPECT_EQ(static_cast<int32_t>(c.wanted), Peer::wanted(queue));
      DataBlock* own = blocks.Make(c.wanted);
      ASSERT_TRUE(queue.Put(own));
      ASSERT_TRUE(reader.ReturnsPromptly());
      EXPECT_EQ(own, reader.result());
    }
  }
}

TEST(SequencedQueueBatchTest, ANumberABatchFiledAndTakenIsNotWaitedFor) {
  SequencedQueue queue;
  Blocks blocks;
  std::vector<DataBlock*> batch = blocks.Make({0, 1, 2, 3, 4});
  ASSERT_EQ(0u, queue.PutAll(batch.data(), batch.size()));
  ASSERT_NE(nullptr, queue.Take(2));
  Waiter reader(queue, 2);
  EXPECT_TRUE(reader.ReturnsPromptly()) << "waited for a number that cannot come again";
  EXPECT_EQ(nullptr, reader.result());
  EXPECT_EQ(batch[3], queue.WaitFind(3));
}

// A reader that takes each number as soon as it is filed, as the host's Read does, against a
// writer filing in batches: every number is seen, in order.
TEST(SequencedQueueBatchTest, AReaderFollowingBatchesSeesEveryNumberInOrder) {
  constexpr uint32_t kCount = 3000;
  SequencedQueue queue;
  Blocks blocks;
  std::vector<DataBlock*> all;
  for (uint32_t n = 0; n < kCount; ++n)
    all.push_back(blocks.Make(n));
  std::atomic<uint32_t> seen{0};
  std::thread reader([&] {
    for (uint32_t n = 0; n < kCount; ++n) {
      if (queue.WaitFind(n) != all[n]) return;
      seen = n + 1;
    }
  });
  // Batches of growing sizes, with pauses so that the reader is often asleep.
  std::size_t at = 0;
  for (std::size_t size = 1; at < kCount; size = size % 97 + 1) {
    const std::size_t count = std::min<std::size_t>(size, kCount - at);
    ASSERT_EQ(0u, queue.PutAll(all.data() + at, count));
    at += count;
    if (size % 13 == 0) platform::SleepMilliseconds(1);
  }
  const bool finished = WaitUntil([&] { return seen.load() == kCount; }, 30000);
  DataBlock release;
  release.sequence = static_cast<int32_t>(kCount + 100);
  if (!finished) queue.Put(&release);  // a reader still waiting returns
  reader.join();
  EXPECT_TRUE(finished) << "the reader stopped at " << seen.load();
}

}  // namespace
}  // namespace kvlink
