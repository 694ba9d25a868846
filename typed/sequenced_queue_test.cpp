/*
 * Checks SequencedQueue in two ways: direct calls cover filing, lookup, removal and draining, and
 * a reader thread in WaitFind shows which numbers wake it. Cases that need a sleeping reader share
 * one order: start it, poll the test peer until one waiter is registered, then file blocks,
 * because a block filed earlier could be found without any sleep. Numbers run modulo 2^32, so the
 * wrap cases check that a reader goes by place in the sequence and not by plain size. That a
 * reader stays asleep is shown by waiting a while and finding it not done.
 */
#include "typed/sequenced_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/loopback.h"
#include "typed/sequenced_queue_test_peer.h"

namespace kvlink {

namespace {

using testing_support::WaitUntil;
using Peer = SequencedQueueTestPeer;

// Blocks numbered as asked; the queue never owns them.
class Blocks {
 public:
  // Returns the same block each time for one number, so a test can file blocks[4] and later expect
  // blocks[4]. The search runs from the oldest block, so one made by Another does not replace it
  // here.
  DataBlock* operator[](int32_t sequence) {
    for (auto& block : blocks_) {
      if (block->sequence == sequence) return block.get();
    }
    blocks_.push_back(std::make_unique<DataBlock>());
    blocks_.back()->sequence = sequence;
    return blocks_.back().get();
  }
  // A second block under a number already made.
  DataBlock* Another(int32_t sequence) {
    blocks_.push_back(std::make_unique<DataBlock>());
    blocks_.back()->sequence = sequence;
    return blocks_.back().get();
  }

 private:
  // Held by pointer so that a block's address survives growth of the vector while the queue refers
  // to it.
  std::vector<std::unique_ptr<DataBlock>> blocks_;
};

// Runs WaitFind on its own thread and reports when it returned and with what.
class Waiter {
 public:
  // The queue must outlive the Waiter, so tests declare it first and the reader is joined before
  // the queue goes away.
  Waiter(SequencedQueue& queue, uint32_t sequence)
      : thread_([this, &queue, sequence] {
          result_ = queue.WaitFind(sequence);
          done_ = true;
        }) {}
  // Blocks until the reader returns, so a test must file something that wakes it before the Waiter
  // leaves scope.
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Call at most once, since a thread can be joined only once. The join is also what makes reading
  // the plain pointer result_ free of a race.
  DataBlock* Result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  DataBlock* result_ = nullptr;
  // Declared last so that done_ and result_ are initialized before the thread starts writing to
  // them.
  std::thread thread_;
};

// Gives a reader that should stay asleep a fair chance to wake wrongly.
void GraceForWrongWake() {
  platform::SleepMilliseconds(100);
}

TEST(SequencedQueueTest, LookupsAreExact) {
  SequencedQueue queue;
  Blocks blocks;
  EXPECT_TRUE(queue.Put(blocks[4]));
  EXPECT_TRUE(queue.Put(blocks[6]));
  EXPECT_EQ(blocks[4], queue.Find(4));
  EXPECT_TRUE(queue.Contains(6));
  EXPECT_EQ(nullptr, queue.Find(5)) << "no nearest number";
  EXPECT_FALSE(queue.Contains(5));
  EXPECT_EQ(blocks[4], queue.Find(4)) << "Find leaves the entry";
}

TEST(SequencedQueueTest, WaitFindOfAFiledNumberReturnsAtOnceWithoutRecordingAWish) {
  SequencedQueue queue;
  Blocks blocks;
  queue.Put(blocks[3]);
  EXPECT_EQ(blocks[3], queue.WaitFind(3));
  // -1 and 0 are the idle values of the bookkeeping: a WaitFind that never slept must leave both
  // untouched.
  EXPECT_EQ(-1, Peer::wanted(queue));
  EXPECT_EQ(0, Peer::waiting(queue));
}

TEST(SequencedQueueTest, ReaderWakesOnlyForItsNumberOrAbove) {
  SequencedQueue queue;
  Blocks blocks;
  Waiter reader(queue, 5);
  ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1; }));
  EXPECT_EQ(5, Peer::wanted(queue));
  queue.Put(blocks[3]);
  queue.Put(blocks[4]);
  GraceForWrongWake();
  EXPECT_FALSE(reader.done()) << "lower numbers must not wake the reader";
  EXPECT_EQ(1, Peer::waiting(queue));
  queue.Put(blocks[5]);
  // Result joins the reader first, so the bookkeeping read below is what it left on its way out.
  EXPECT_EQ(blocks[5], reader.Result());
  EXPECT_EQ(-1, Peer::wanted(queue));
  EXPECT_EQ(0, Peer::waiting(queue));
}

TEST(SequencedQueueTest, HigherNumberWakesAReaderWhoseNumberIsMissing) {
  SequencedQueue queue;
  Blocks blocks;
  Waiter reader(queue, 5);
  ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1; }));
  // With 6 filed, 5 has been passed over, so the reader gives up with null instead of sleeping on.
  queue.Put(blocks[6]);
  EXPECT_EQ(nullptr, reader.Result());
  EXPECT_EQ(0, Peer::waiting(queue));
}

TEST(SequencedQueueTest, NumbersCompareUnsignedWhenWaking) {
  SequencedQueue queue;
  Blocks blocks;
  // 0x80000000 is negative as a signed value; 1 must not count as "at or above" it.
  Waiter reader(queue, 0x80000000u);
  ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1; }));
  // Counting upward, 1 is still 0x7FFFFFFF steps short of 0x80000000.
  queue.Put(blocks[1]);
  GraceForWrongWake();
  EXPECT_FALSE(reader.done());
  DataBlock* high = blocks[static_cast<int32_t>(0x80000000u)];
  queue.Put(high);
  EXPECT_EQ(high, reader.Result());
}

// Numbers wrap at 2^32: 0 follows 0xFFFFFFFF, and a reader waits for a number past the wrap.
TEST(SequencedQueueTest, NumbersPastTheWrapAreWaitedForAndOnlyThoseBeforeThemFail) {
  SequencedQueue queue;
  Blocks blocks;
  const int32_t top = static_cast<int32_t>(0xFFFFFFFFu);
  queue.Put(blocks[top - 1]);
  queue.Put(blocks[top]);
  Waiter reader(queue, 1);
  // Either outcome ends the poll, so a reader that wrongly gives up is reported at once by the
  // next check.
  ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1 || reader.done(); }));
  EXPECT_FALSE(reader.done()) << "1 is still to come after 0xFFFFFFFF";
  queue.Put(blocks[0]);
  GraceForWrongWake();
  EXPECT_FALSE(reader.done()) << "0 comes before 1";
  queue.Put(blocks[1]);
  EXPECT_EQ(blocks[1], reader.Result());
  // Taken numbers just before the wrap are behind the mark and fail at once.
  ASSERT_EQ(blocks[top], queue.Take(0xFFFFFFFFu));
  Waiter taken(queue, 0xFFFFFFFFu);
  const bool prompt = WaitUntil([&] { return taken.done(); });
  // 2 comes after 0xFFFFFFFF across the wrap, so it frees a reader that went to sleep and Result
  // cannot hang.
  if (!prompt) queue.Put(blocks[2]);
  EXPECT_EQ(nullptr, taken.Result());
  EXPECT_TRUE(prompt) << "waited for a number that cannot come again";
}

TEST(SequencedQueueTest, AReaderAheadOfTheWrapSleepsThroughTheNumbersBeforeIt) {
  SequencedQueue queue;
  Blocks blocks;
  const int32_t high = static_cast<int32_t>(0xFFFFFFF0u);
  queue.Put(blocks[high]);
  Waiter reader(queue, 3);
  ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1; }));
  // From 0xFFFFFFF1 the reader's 3 is 18 steps ahead, though a plain unsigned comparison would
  // rank 0xFFFFFFF1 above it.
  queue.Put(blocks[high + 1]);
  GraceForWrongWake();
  EXPECT_FALSE(reader.done()) << "0xFFFFFFF1 lies before 3";
  queue.Put(blocks[3]);
  EXPECT_EQ(blocks[3], reader.Result());
}

TEST(SequencedQueueTest, DuplicateNumberLeavesTheFirstBlockFiled) {
  SequencedQueue queue;
  Blocks blocks;
  DataBlock* first = blocks[7];
  DataBlock* second = blocks.Another(7);
  EXPECT_TRUE(queue.Put(first));
  EXPECT_FALSE(queue.Put(second));
  EXPECT_EQ(first, queue.Find(7));
  EXPECT_EQ(first, queue.Take(7));
  EXPECT_EQ(nullptr, queue.Take(7)) << "the second block was never filed";
}

TEST(SequencedQueueTest, TakeRemovesOnce) {
  SequencedQueue queue;
  Blocks blocks;
  queue.Put(blocks[7]);
  EXPECT_EQ(blocks[7], queue.Take(7));
  EXPECT_EQ(nullptr, queue.Take(7));
  EXPECT_FALSE(queue.Contains(7));
}

TEST(SequencedQueueTest, DrainReturnsAscendingAndEmpties) {
  SequencedQueue queue;
  Blocks blocks;
  // Filed as 2, 0, 1 so that ascending output cannot come from mere filing order.
  queue.Put(blocks[2]);
  queue.Put(blocks[0]);
  queue.Put(blocks[1]);
  const std::vector<DataBlock*> drained = queue.Drain();
  EXPECT_EQ((std::vector<DataBlock*>{blocks[0], blocks[1], blocks[2]}), drained);
  for (int32_t n = 0; n < 3; ++n)
    EXPECT_FALSE(queue.Contains(static_cast<uint32_t>(n)));
  EXPECT_TRUE(queue.Drain().empty());
}

TEST(SequencedQueueTest, WaitFindOfATakenNumberFailsAtOnce) {
  SequencedQueue queue;
  Blocks blocks;
  for (int32_t n = 0; n < 4; ++n)
    queue.Put(blocks[n]);
  ASSERT_EQ(blocks[1], queue.Take(1));
  // Numbers only grow, so 1 can never come again: no waiting for it. Should the reader wait
  // all the same, a higher number wakes it, so the test fails rather than hangs.
  Waiter reader(queue, 1);
  const bool prompt = WaitUntil([&] { return reader.done(); });
  if (!prompt) queue.Put(blocks[4]);
  EXPECT_EQ(nullptr, reader.Result());
  EXPECT_TRUE(prompt) << "waited for a number that cannot come again";
  EXPECT_EQ(0, Peer::waiting(queue));
}

TEST(SequencedQueueTest, AfterDrainEarlierNumbersAreAwaitedAgain) {
  SequencedQueue queue;
  Blocks blocks;
  for (int32_t n = 0; n < 4; ++n)
    queue.Put(blocks[n]);
  // Drain also forgets how far the numbers had come. If 3 still counted as reached, the reader for
  // 2 would fail at once instead of registering.
  queue.Drain();
  // Numbering starts again from 0 after a drain, so 2 will come again.
  Waiter reader(queue, 2);
  ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1; }));
  // A fresh block under 2 tells the new filing apart from the one already drained.
  DataBlock* again = blocks.Another(2);
  queue.Put(again);
  EXPECT_EQ(again, reader.Result());
}

TEST(SequencedQueueTest, DrainLeavesAWaitingReaderWaiting) {
  SequencedQueue queue;
  Blocks blocks;
  Waiter reader(queue, 3);
  ASSERT_TRUE(WaitUntil([&] { return Peer::waiting(queue) == 1; }));
  // Emptying the queue neither wakes the reader nor clears its wish, so a later 3 still reaches
  // it.
  queue.Drain();
  GraceForWrongWake();
  EXPECT_FALSE(reader.done());
  EXPECT_EQ(3, Peer::wanted(queue));
  queue.Put(blocks[3]);
  EXPECT_EQ(blocks[3], reader.Result());
}

}  // namespace
}  // namespace kvlink
