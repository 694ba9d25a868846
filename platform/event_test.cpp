/*
 * Checks the event's contract through its public calls: an event without Create, time-outs, and
 * how long a signal lasts in each reset mode. The single-threaded tests mostly poll with Wait(0),
 * which reports the state without blocking. The threaded ones pause before Set so that waiters are
 * probably blocked by then, but their results do not depend on that.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"

namespace kvlink {
namespace platform {
namespace {

TEST(EventTest, EmptyEventIsInvalidAndNeverSignalled) {
  Event event;
  EXPECT_FALSE(event.IsValid());
  event.Set();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, WaitTimesOutWhenNotSignalled) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kManual));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(50));
  // Ten milliseconds of slack allow for a wait that is timed on a coarser clock than steady_clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kManual));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(kWaitForever));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kAuto));
  event.Set();
  event.Set();  // a second Set while set does not count twice
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutoResetWakesExactlyOneOfTwoWaiters) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kAuto));
  std::atomic<int> woken{0};
  auto waiter = [&] {
    // The waiter that gets no signal has to run out its 3 seconds, so the test lasts about that
    // long; the limit must stay well above the pause before Set.
    if (event.Wait(3000)) ++woken;
  };
  std::thread first(waiter), second(waiter);
  SleepMilliseconds(100);  // both are waiting, or soon will be; either way one Set wakes one
  event.Set();
  first.join();
  second.join();
  EXPECT_EQ(1, woken.load());
}

TEST(EventTest, ManualResetWakesEveryWaiter) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kManual));
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (event.Wait(10000)) ++woken;
  };
  std::thread first(waiter), second(waiter), third(waiter);
  // A thread that starts late still passes, because the manual-reset flag stays set after the
  // broadcast.
  SleepMilliseconds(50);
  event.Set();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(3, woken.load());
}

TEST(EventTest, WaitWithoutLimitReturnsWhenSetFromAnotherThread) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kAuto));
  std::thread setter([&] {
    // Should Set come first after all, the auto-reset flag keeps the signal and Wait returns at
    // once.
    SleepMilliseconds(30);
    event.Set();
  });
  EXPECT_TRUE(event.Wait(kWaitForever));
  setter.join();
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
