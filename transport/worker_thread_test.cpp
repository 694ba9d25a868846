#include "transport/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"
#include "testing/loopback.h"

namespace kvlink {
namespace {

using testing_support::WaitUntil;

// What the worker did; kept outside the worker object so it can be read after destruction.
struct HookCounts {
  std::atomic<int> begins{0};
  std::atomic<int> ends{0};
  std::atomic<int> polls{0};
  std::atomic<int> pollsFinished{0};
  // While set, Poll waits for `gate` before it returns.
  std::atomic<bool> holdPoll{false};
  platform::Event gate;
  // Set: the first Poll sleeps this long once.
  std::atomic<int> firstPollSleepMs{0};

  HookCounts() { gate.Create(platform::ResetMode::kManual); }
};

// One Poll of the test workers: counted, optionally slow once, optionally held at the gate.
int32_t CountedPoll(HookCounts* counts) {
  const int call = ++counts->polls;
  if (call == 1 && counts->firstPollSleepMs > 0) {
    platform::SleepMilliseconds(counts->firstPollSleepMs);
  }
  if (counts->holdPoll) counts->gate.Wait(platform::kWaitForever);
  platform::SleepMilliseconds(1);
  ++counts->pollsFinished;
  return 1;
}

class CountingThread : public COstSimpleThdHelper {
 public:
  explicit CountingThread(HookCounts* counts) : counts_(counts) {}
  // Stops here, while Poll still exists: the base destructor would stop too late for that.
  ~CountingThread() override { StopThread(); }

 protected:
  void OnThreadBegin() override { ++counts_->begins; }
  void OnThreadEnd() override { ++counts_->ends; }
  int32_t Poll() override { return CountedPoll(counts_); }

 private:
  HookCounts* const counts_;
};

// Leaves the stop to the base destructor.
class BaseStoppedThread : public COstSimpleThdHelper {
 public:
  explicit BaseStoppedThread(HookCounts* counts) : counts_(counts) {}

 protected:
  int32_t Poll() override { return CountedPoll(counts_); }

 private:
  HookCounts* const counts_;
};

TEST(WorkerThreadTest, PollNeverRunsBeforeResume) {
  HookCounts counts;
  CountingThread worker(&counts);
  ASSERT_EQ(1, worker.StartThread());
  ASSERT_TRUE(WaitUntil([&] { return counts.begins == 1; }));
  platform::SleepMilliseconds(200);
  EXPECT_EQ(0, counts.polls.load()) << "a paused worker must not poll";
  ASSERT_EQ(1, worker.Resume());
  EXPECT_TRUE(WaitUntil([&] { return counts.polls >= 2; }));
}

TEST(WorkerThreadTest, StopFromPausedEndsWithoutPolling) {
  HookCounts counts;
  CountingThread worker(&counts);
  ASSERT_EQ(1, worker.StartThread());
  ASSERT_TRUE(WaitUntil([&] { return counts.begins == 1; }));
  EXPECT_EQ(1, worker.StopThread());
  EXPECT_EQ(1, counts.ends.load()) << "OnThreadEnd runs before StopThread returns";
  EXPECT_EQ(0, counts.polls.load());
}

TEST(WorkerThreadTest, StopFromRunningEndsAndCanStartAgain) {
  HookCounts counts;
  CountingThread worker(&counts);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int pollsBefore = counts.polls;
    ASSERT_EQ(1, worker.StartThread());
    ASSERT_EQ(1, worker.Resume());
    ASSERT_TRUE(WaitUntil([&] { return counts.polls >= pollsBefore + 3; }));
    EXPECT_EQ(1, worker.StopThread());
    EXPECT_EQ(round, counts.ends.load());
    EXPECT_EQ(round, counts.begins.load());
    const int pollsAtStop = counts.polls;
    EXPECT_EQ(pollsAtStop, counts.pollsFinished.load()) << "StopThread waits for the current Poll";
    platform::SleepMilliseconds(50);
    EXPECT_EQ(pollsAtStop, counts.polls.load()) << "no Poll after StopThread";
  }
}

TEST(WorkerThreadTest, ResumeWhenNotPausedReturnsAtOnce) {
  HookCounts counts;
  counts.holdPoll = true;
  CountingThread worker(&counts);
  ASSERT_EQ(1, worker.StartThread());
  ASSERT_EQ(1, worker.Resume());
  ASSERT_TRUE(WaitUntil([&] { return counts.polls == 1; }));
  // The worker is held inside Poll and signals nothing more: a second Resume that waited for
  // an acknowledgement would fail after the handshake time-out.
  EXPECT_EQ(1, worker.Resume());
  counts.gate.Set();
  EXPECT_EQ(1, worker.StopThread());
}

TEST(WorkerThreadTest, StopThreadWithoutThreadReturnsOne) {
  HookCounts counts;
  CountingThread worker(&counts);
  EXPECT_EQ(1, worker.StopThread());
  EXPECT_EQ(1, worker.StopThread());
  EXPECT_EQ(0, counts.begins.load());
  EXPECT_EQ(0, counts.ends.load());
}

TEST(WorkerThreadTest, DestructionStopsRunningThread) {
  HookCounts counts;
  counts.holdPoll = true;
  auto worker = std::make_unique<BaseStoppedThread>(&counts);
  ASSERT_EQ(1, worker->StartThread());
  ASSERT_EQ(1, worker->Resume());
  ASSERT_TRUE(WaitUntil([&] { return counts.polls == 1; }));
  // The worker stays inside Poll until well after the destructor has asked it to stop, so it
  // never comes back to a Poll of a half-destroyed object.
  std::thread opener([&] {
    platform::SleepMilliseconds(1000);
    counts.gate.Set();
  });
  worker.reset();
  EXPECT_EQ(1, counts.pollsFinished.load()) << "destruction waits for the running Poll";
  EXPECT_EQ(1, counts.polls.load());
  opener.join();
}

// A Poll that waits without limit for WakePoll, as the engine's cycle waits for its sockets.
class WakeableThread : public COstSimpleThdHelper {
 public:
  WakeableThread() { woken.Create(platform::ResetMode::kAuto); }
  ~WakeableThread() override { StopThread(); }

  platform::Event woken;
  std::atomic<int> polls{0};
  std::atomic<int> wakes{0};

 protected:
  int32_t Poll() override {
    ++polls;
    woken.Wait(platform::kWaitForever);
    return 1;
  }
  void WakePoll() override {
    ++wakes;
    woken.Set();
  }
};

TEST(WorkerThreadTest, StopThreadWakesAPollBlockedInItsWait) {
  WakeableThread worker;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int pollsBefore = worker.polls;
    ASSERT_EQ(1, worker.StartThread());
    ASSERT_EQ(1, worker.Resume());
    ASSERT_TRUE(WaitUntil([&] { return worker.polls > pollsBefore; }));
    platform::SleepMilliseconds(20);  // most likely blocked in its wait by now
    const int wakesBefore = worker.wakes;
    // Without the wake the Poll would never return and this would not either.
    EXPECT_EQ(1, worker.StopThread());
    EXPECT_GT(worker.wakes.load(), wakesBefore);
  }
}

// A Poll that records where it runs: only the worker itself is the worker and the cycle's thread.
class SelfCheckingThread : public COstSimpleThdHelper {
 public:
  ~SelfCheckingThread() override { StopThread(); }

  std::atomic<int> onWorker{-1};
  std::atomic<int> onCycle{-1};

 protected:
  int32_t Poll() override {
    onWorker = OnWorkerThread() ? 1 : 0;
    onCycle = OnCycleThread() ? 1 : 0;
    platform::SleepMilliseconds(1);
    return 1;
  }
};

TEST(WorkerThreadTest, OnWorkerThreadIsTrueOnlyOnTheWorker) {
  SelfCheckingThread worker;
  EXPECT_FALSE(worker.OnWorkerThread());
  ASSERT_EQ(1, worker.StartThread());
  ASSERT_EQ(1, worker.Resume());
  ASSERT_TRUE(WaitUntil([&] { return worker.onWorker >= 0 && worker.onCycle >= 0; }));
  EXPECT_EQ(1, worker.onWorker.load());
  EXPECT_EQ(1, worker.onCycle.load());
  EXPECT_FALSE(worker.OnWorkerThread());
  EXPECT_FALSE(worker.OnCycleThread());
  EXPECT_EQ(1, worker.StopThread());
  EXPECT_FALSE(worker.OnWorkerThread());
}

// Slow: a Poll that overruns the 5000 ms stop bound once; takes about 6 s.
TEST(WorkerThreadTest, SlowPollOverrunningStopBoundIsWaitedFor) {
  HookCounts counts;
  counts.firstPollSleepMs = COstSimpleThdHelper::kHandshakeTimeoutMs + 500;
  CountingThread worker(&counts);
  ASSERT_EQ(1, worker.StartThread());
  ASSERT_EQ(1, worker.Resume());
  ASSERT_TRUE(WaitUntil([&] { return counts.polls == 1; }));
  EXPECT_EQ(1, worker.StopThread());
  EXPECT_EQ(1, counts.pollsFinished.load()) << "the overrunning Poll was cut off";
  EXPECT_EQ(1, counts.ends.load()) << "the worker left its loop normally";
}

}  // namespace
}  // namespace kvlink
