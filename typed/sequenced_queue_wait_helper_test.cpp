// A wait helper that asks for a bounded block is asked again after each one that times out,
// and a frame filed during such a wait is found once, leaving no stale wake for the next reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/thread.h"
#include "testing/loopback.h"
#include "typed/sequenced_queue.h"

namespace kvlink {
namespace {

using testing_support::WaitUntil;

// Asks for blocks of blockMs, counting how often it is asked.
class CountingHelper final : public SequencedQueue::WaitHelper {
 public:
  explicit CountingHelper(int blockMs) : blockMs_(blockMs) {}
  int BlockLimitMs(uint32_t /*wakes*/) override {
    ++asked;
    return blockMs_;
  }
  std::atomic<int> asked{0};

 private:
  const int blockMs_;
};

DataBlock* Numbered(DataBlock* block, uint32_t sequence) {
  block->sequence = static_cast<int32_t>(sequence);
  return block;
}

TEST(SequencedQueueWaitHelperTest, ABoundedBlockIsAskedAgainUntilTheFrameIsFiled) {
  SequencedQueue queue;
  CountingHelper helper(1);
  DataBlock block;
  std::atomic<DataBlock*> found{nullptr};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    found = queue.WaitFind(0, &helper);
    done = true;
  });
  // Several bounded blocks pass with nothing filed: the reader keeps waiting and keeps asking.
  ASSERT_TRUE(WaitUntil([&] { return helper.asked >= 5; }));
  EXPECT_FALSE(done);
  ASSERT_TRUE(queue.Put(Numbered(&block, 0)));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  reader.join();
  EXPECT_EQ(&block, found.load());
}

TEST(SequencedQueueWaitHelperTest, AFrameFiledBetweenBlocksLeavesNoWakeForTheNextRead) {
  DataBlock first;
  DataBlock second;
  // Files frame 0 at times swept across the end of the reader's 1 ms block, so that some
  // filings land after the block timed out and before the reader registered again.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    SequencedQueue fresh;
    CountingHelper helper(1);
    std::atomic<DataBlock*> found{nullptr};
    std::thread reader([&] { found = fresh.WaitFind(0, &helper); });
    while (helper.asked == 0)
      std::this_thread::yield();
    const auto asked = std::chrono::steady_clock::now();
    const auto at = asked + std::chrono::microseconds(900 + round);
    while (std::chrono::steady_clock::now() < at) {
    }
    ASSERT_TRUE(fresh.Put(Numbered(&first, 0)));
    reader.join();
    ASSERT_EQ(&first, found.load());
    // The next number is not filed: a wake left over from frame 0 would end this wait with
    // nothing found.
    std::atomic<bool> secondDone{false};
    std::atomic<DataBlock*> secondFound{nullptr};
    CountingHelper forever(platform::kWaitForever);
    std::thread next([&] {
      secondFound = fresh.WaitFind(1, &forever);
      secondDone = true;
    });
    platform::SleepMilliseconds(2);
    EXPECT_FALSE(secondDone) << "a stale wake ended the next read";
    ASSERT_TRUE(fresh.Put(Numbered(&second, 1)));
    next.join();
    EXPECT_EQ(&second, secondFound.load());
  }
}

}  // namespace
}  // namespace kvlink
