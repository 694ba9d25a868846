#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"

namespace kvlink {
namespace platform {
namespace {

// Two threads hand a turn back and forth through two auto-reset events: a Set that a waiter
// misses, or a wait that sees a Set twice, stalls or breaks the count.
TEST(EventHandoffTest, PingPongLosesNoWakeUp) {
  constexpr int kTurns = 2000;
  Event ping, pong;
  ASSERT_TRUE(ping.Create(ResetMode::kAuto));
  ASSERT_TRUE(pong.Create(ResetMode::kAuto));
  std::atomic<int> turn{0};
  std::atomic<int> missed{0};
  std::thread other([&] {
    for (int i = 0; i < kTurns; ++i) {
      if (!ping.Wait(10000) || turn.load() != 2 * i + 1) ++missed;
      turn = 2 * i + 2;
      pong.Set();
    }
  });
  int stalls = 0;
  for (int i = 0; i < kTurns; ++i) {
    turn = 2 * i + 1;
    ping.Set();
    // Every other turn waits with a bound, so both kinds of wait are handed off to.
    const bool woken = pong.Wait(i % 2 == 0 ? kWaitForever : 10000);
    if (!woken || turn.load() != 2 * i + 2) ++stalls;
  }
  other.join();
  EXPECT_EQ(0, missed.load());
  EXPECT_EQ(0, stalls);
  EXPECT_FALSE(ping.Wait(0)) << "no Set is left over";
  EXPECT_FALSE(pong.Wait(0)) << "no Set is left over";
}

// A bounded wait ends with true when another thread sets the event within the bound, and an
// auto-reset event is consumed by it.
TEST(EventHandoffTest, BoundedWaitReturnsWhenSetInTime) {
  for (ResetMode mode : {ResetMode::kAuto, ResetMode::kManual}) {
    SCOPED_TRACE(mode == ResetMode::kAuto ? "auto" : "manual");
    Event event;
    ASSERT_TRUE(event.Create(mode));
    std::thread setter([&] {
      SleepMilliseconds(30);
      event.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(event.Wait(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << "the wait ran to its bound instead of ending at the Set";
    setter.join();
    EXPECT_EQ(mode == ResetMode::kManual, event.Wait(0));
  }
}

// Created again, an event starts unsignalled whatever it was before; closed, it is empty.
TEST(EventHandoffTest, CreateAgainStartsUnsignalledAndCloseEmpties) {
  Event event;
  ASSERT_TRUE(event.Create(ResetMode::kManual));
  event.Set();
  ASSERT_TRUE(event.Create(ResetMode::kAuto));
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0)) << "the second Create made it auto-reset";
  event.Close();
  EXPECT_FALSE(event.IsValid());
  event.Set();
  EXPECT_FALSE(event.Wait(0));
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
