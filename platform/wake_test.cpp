#include "platform/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"
#include "testing/loopback.h"

namespace kvlink {
namespace platform {
namespace {

using testing_support::NetworkScope;

// True when a wait on the signal alone sees it ready within timeout_ms.
bool IsReady(const WakeSignal& wake, int timeout_ms) {
  PollEntry entry{wake.handle(), kReadable, 0};
  return WaitForReadiness(&entry, 1, timeout_ms) == 1 && entry.ready == kReadable;
}

TEST(WakeSignalTest, EmptySignalIsInvalidAndSignalIsHarmless) {
  WakeSignal wake;
  EXPECT_FALSE(wake.IsValid());
  EXPECT_EQ(kInvalidSocket, wake.handle());
  wake.Signal();
  wake.Clear();
}

TEST(WakeSignalTest, SignalMakesItReadyUntilClear) {
  NetworkScope network;
  WakeSignal wake;
  ASSERT_TRUE(wake.Create());
  EXPECT_FALSE(IsReady(wake, 50)) << "a new signal is not set";
  wake.Signal();
  EXPECT_TRUE(IsReady(wake, 5000));
  EXPECT_TRUE(IsReady(wake, 0)) << "a wait does not consume it";
  for (int i = 0; i < 1000; ++i)
    wake.Signal();
  wake.Clear();
  EXPECT_FALSE(IsReady(wake, 50)) << "one Clear clears every Signal before it";
  wake.Signal();
  EXPECT_TRUE(IsReady(wake, 5000)) << "a Signal after Clear sets it again";
}

TEST(WakeSignalTest, SignalFromAnotherThreadEndsAWaitWithoutLimit) {
  NetworkScope network;
  WakeSignal wake;
  ASSERT_TRUE(wake.Create());
  std::thread signaller([&] {
    SleepMilliseconds(50);
    wake.Signal();
  });
  PollEntry entry{wake.handle(), kReadable, 0};
  EXPECT_EQ(1, WaitForReadiness(&entry, 1, -1));
  signaller.join();
}

// A waiter that clears and then reads a counter must never miss an increment: each Signal
// follows its increment, so the last one is either seen after Clear or leaves the signal set.
TEST(WakeSignalTest, NoSignalIsLostWhileClearsRace) {
  NetworkScope network;
  WakeSignal wake;
  ASSERT_TRUE(wake.Create());
  constexpr int kRounds = 200000;
  std::atomic<int> produced{0};
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ++produced;
      wake.Signal();
    }
  });
  int seen = 0;
  while (seen < kRounds) {
    PollEntry entry{wake.handle(), kReadable, 0};
    ASSERT_EQ(1, WaitForReadiness(&entry, 1, 10000)) << "a wake-up was lost at " << seen;
    wake.Clear();
    seen = produced.load();
  }
  producer.join();
  EXPECT_EQ(kRounds, seen);
}

TEST(WakeSignalTest, CloseAndCreateAgain) {
  NetworkScope network;
  WakeSignal wake;
  ASSERT_TRUE(wake.Create());
  wake.Signal();
  wake.Close();
  EXPECT_FALSE(wake.IsValid());
  ASSERT_TRUE(wake.Create());
  EXPECT_FALSE(IsReady(wake, 50)) << "a signal made anew starts clear";
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
