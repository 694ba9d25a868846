#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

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
    if (event.Wait(3000)) ++woken;
  };
  std::thread first(waiter), second(waiter);
  SleepMilliseconds(100);  // both are waiting, or soon will be; either way one Set wakes one
  event.Set();
  first.join();
  second.join();
  EXPECT_EQ(1, woken.load());
}

// Every waiter returns at the Set, not at its bound: a Set that released only one would leave
// the others to wake at their time-out, still signalled, 30 s later.
TEST(EventTest, ManualResetWakesEveryWaiter) {
  constexpr int kWaiters = 6;
  constexpr int kBoundMs = 30000;
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kManual));
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::atomic<int64_t> latestMs{0};
  std::atomic<bool> set{false};
  std::chrono::steady_clock::time_point setAt;
  auto waiter = [&] {
    ++waiting;
    if (event.Wait(kBoundMs)) ++woken;
    if (!set) return;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - setAt)
                           .count();
    int64_t seen = latestMs;
    while (ms > seen && !latestMs.compare_exchange_weak(seen, ms)) {
    }
  };
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back(waiter);
  while (waiting < kWaiters)
    SleepMilliseconds(1);
  SleepMilliseconds(50);  // inside their waits, or about to be
  setAt = std::chrono::steady_clock::now();
  set = true;
  event.Set();
  for (std::thread& thread : waiters)
    thread.join();
  EXPECT_EQ(kWaiters, woken.load());
  EXPECT_LT(latestMs.load(), kBoundMs / 2) << "a waiter woke at its time-out, not at the Set";
}

TEST(EventTest, WaitWithoutLimitReturnsWhenSetFromAnotherThread) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kAuto));
  std::thread setter([&] {
    SleepMilliseconds(30);
    event.Set();
  });
  EXPECT_TRUE(event.Wait(kWaitForever));
  setter.join();
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
