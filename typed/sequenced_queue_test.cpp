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

// A held block stays out of Drain's and Take's hands: EndHold hands it back once, to the last of
// its holders, and a release after a Drain leaves the new numbering alone.
TEST(SequencedQueueTest, AHeldBlockGoesBackThroughItsHoldOnly) {
  struct Case {
    const char* name;
    bool drain;       // Drain, else Take, while the block is held
    bool secondHold;  // a second reader holds the same block and ends last
  };
  const Case cases[] = {{"drain", true, false}, {"take", false, false}, {"two holds", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequencedQueue queue;
    Blocks blocks;
    queue.Put(blocks[0]);
    queue.Put(blocks[1]);
    SequencedQueue::Hold hold;
    SequencedQueue::Hold second;
    ASSERT_EQ(blocks[1], queue.WaitFind(1, nullptr, &hold));
    if (c.secondHold) {
      ASSERT_EQ(blocks[1], queue.WaitFind(1, nullptr, &second));
    }
    if (c.drain) {
      EXPECT_EQ((std::vector<DataBlock*>{blocks[0]}), queue.Drain());
    } else {
      EXPECT_EQ(nullptr, queue.Take(1)) << "Take handed out a held block";
    }
    EXPECT_FALSE(queue.Contains(1));
    SequencedQueue::HoldEnd end = queue.EndHold(&hold, false, 0);
    if (c.secondHold) {
      EXPECT_EQ(nullptr, end.removed) << "given back while another reader holds it";
      end = queue.EndHold(&second, false, 0);
    }
    EXPECT_EQ(blocks[1], end.removed);
    EXPECT_EQ(nullptr, end.released);
  }
}

TEST(SequencedQueueTest, EndHoldReleasesOnlyWithinTheNumberingItsHoldBegan) {
  SequencedQueue queue;
  Blocks blocks;
  queue.Put(blocks[0]);
  queue.Put(blocks[1]);
  SequencedQueue::Hold hold;
  ASSERT_EQ(blocks[1], queue.WaitFind(1, nullptr, &hold));
  SequencedQueue::HoldEnd end = queue.EndHold(&hold, true, 0);
  EXPECT_EQ(nullptr, end.removed);
  EXPECT_EQ(blocks[0], end.released);
  // Drained while held, then frame 0 of the new numbering: the release must not take it.
  ASSERT_EQ(blocks[1], queue.WaitFind(1, nullptr, &hold));
  queue.Drain();
  DataBlock* fresh = blocks.Another(0);
  queue.Put(fresh);
  end = queue.EndHold(&hold, true, 0);
  EXPECT_EQ(blocks[1], end.removed);
  EXPECT_EQ(nullptr, end.released);
  EXPECT_EQ(fresh, queue.Find(0));
}

// A reader woken for its frame that finds the queue drained before it looks waits for the new
// numbering's frame rather than failing.
TEST(SequencedQueueTest, AWakeThatMeetsADrainLeavesTheReaderWaiting) {
  SequencedQueue queue;
  Blocks blocks;
  struct DrainOnWake final : SequencedQueue::WaitHelper {
    SequencedQueue* queue = nullptr;
    DataBlock* block = nullptr;
    std::atomic<int> calls{0};
    int BlockLimitMs(uint32_t) override {
      // Filed and drained before the reader blocks: its wake is pending, its frame gone.
      if (calls++ == 0) {
        queue->Put(block);
        queue->Drain();
      }
      return platform::kWaitForever;
    }
  } helper;
  helper.queue = &queue;
  helper.block = blocks[0];
  DataBlock* later = blocks.Another(0);
  std::atomic<DataBlock*> result{nullptr};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    result = queue.WaitFind(0, &helper);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return helper.calls >= 2 || done; }));
  EXPECT_FALSE(done.load()) << "the drained frame ended the wait";
  queue.Put(later);
  reader.join();
  EXPECT_EQ(later, result.load());
}

}  // namespace
}  // namespace kvlink
