/*
 * Checks Thread and SleepMilliseconds against real threads. The thread tests hold a worker at a
 * Gate, so that it is certain to be still running while Join or a second Start is tried, then
 * release it, join and close.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/event.h"

namespace kvlink {
namespace platform {
namespace {

// Generous: under Wine a thread's first COM start-up can take seconds on a loaded machine.
constexpr int kThreadEndTimeoutMs = 60000;

struct Gate {
  Event release;
  std::atomic<int> runs{0};
};

unsigned WaitForGate(void* raw) {
  Gate* gate = static_cast<Gate*>(raw);
  // Counted before the wait, so an extra worker would show up in runs.
  ++gate->runs;
  gate->release.Wait(kWaitForever);
  return 7;
}

TEST(ThreadTest, RunsEntryWithArgumentAndJoinsWithinTimeout) {
  Gate gate;
  ASSERT_TRUE(gate.release.Create(ResetMode::kManual));
  Thread thread;
  ASSERT_TRUE(thread.Start(WaitForGate, &gate));
  EXPECT_TRUE(thread.IsValid());
  // A timed-out Join leaves the thread attached, so it can be joined again below.
  EXPECT_FALSE(thread.Join(50)) << "the thread is still waiting at its gate";
  gate.release.Set();
  EXPECT_TRUE(thread.Join(kThreadEndTimeoutMs));
  thread.Close();
  EXPECT_FALSE(thread.IsValid());
  EXPECT_EQ(1, gate.runs.load());
}

TEST(ThreadTest, StartTwiceIsRefused) {
  Gate gate;
  ASSERT_TRUE(gate.release.Create(ResetMode::kManual));
  Thread thread;
  ASSERT_TRUE(thread.Start(WaitForGate, &gate));
  EXPECT_FALSE(thread.Start(WaitForGate, &gate));
  gate.release.Set();
  ASSERT_TRUE(thread.Join(kWaitForever));
  thread.Close();
  EXPECT_EQ(1, gate.runs.load());
}

TEST(SleepTest, SleepsAtLeastTheGivenTime) {
  const auto start = std::chrono::steady_clock::now();
  SleepMilliseconds(20);
  // The 5 ms of slack allows for coarse system timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
