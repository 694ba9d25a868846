#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// What the scrap blocks below are filled with.
constexpr unsigned char kFill = 0xA5;

// A waiter frees its event as soon as its Wait returns, so the Set that woke it must be done
// with the event by then. Each pair hands events over as fast as it can, the waiter polling so
// that it takes the lock the moment the Set lets it go. Under AddressSanitizer a Set that
// touches the event afterwards is a use after free; elsewhere the freed memory is taken at once
// by scrap blocks of the sizes an event may have, and a write there shows in them.
TEST(EventTest, AWaiterMayFreeTheEventAsSoonAsItsWaitReturns) {
  constexpr int kPairs = 4;
  constexpr auto kRunFor = std::chrono::milliseconds(2000);
  struct Pair {
    std::atomic<Event*> handed{nullptr};
    std::atomic<long> rounds{0};
    std::atomic<int> scribbled{0};
    std::atomic<bool> done{false};  // set by the setter once it hands over no more
  };
  std::vector<Pair> pairs(kPairs);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (Pair& pair : pairs) {
    threads.emplace_back([&pair] {
      // Raw blocks, so that what takes the freed event's place holds the pattern alone.
      constexpr std::size_t kSizes = 7;  // 16 to 64 bytes
      unsigned char* scrap[kSizes] = {};
      const auto checkScrap = [&] {
        for (std::size_t i = 0; i < kSizes; ++i) {
          if (scrap[i] == nullptr) continue;
          for (std::size_t at = 0; at < 16 + 8 * i; ++at) {
            if (scrap[i][at] != kFill) {
              ++pair.scribbled;
              break;
            }
          }
          delete[] scrap[i];
          scrap[i] = nullptr;
        }
      };
      while (!pair.done) {
        Event* event = pair.handed.load();
        if (event == nullptr) continue;
        // The Set that woke the last event has returned: its scrap shows what it wrote.
        checkScrap();
        while (!event->Wait(0)) {
        }
        delete event;
        for (std::size_t i = 0; i < kSizes; ++i) {
          scrap[i] = new unsigned char[16 + 8 * i];
          std::memset(scrap[i], kFill, 16 + 8 * i);
        }
        pair.handed = nullptr;
      }
      checkScrap();
    });
    threads.emplace_back([&pair, &stop] {
      for (long round = 0; !stop; ++round) {
        auto* event = new Event;
        if (!event->Create(round % 2 == 0 ? ResetMode::kAuto : ResetMode::kManual)) {
          delete event;
          break;
        }
        pair.handed = event;
        event->Set();
        while (pair.handed.load() != nullptr) {
        }
        ++pair.rounds;
      }
      // Nothing is handed over after this: the waiter has freed every event.
      pair.done = true;
    });
  }
  SleepMilliseconds(static_cast<int>(kRunFor.count()));
  stop = true;
  for (std::thread& thread : threads)
    thread.join();
  for (const Pair& pair : pairs) {
    EXPECT_GT(pair.rounds.load(), 0);
    EXPECT_EQ(0, pair.scribbled.load()) << "a Set wrote to its event after the waiter freed it";
  }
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
