/*
 * Checks that the lock nests within one thread and excludes others, both by direct Lock and Unlock
 * calls and through MutexLock.
 */
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kvlink {
namespace platform {
namespace {

TEST(RecursiveMutexTest, OtherThreadWaitsUntilEveryLevelIsReleased) {
  RecursiveMutex mutex;
  std::atomic<bool> acquired{false};
  mutex.Lock();
  mutex.Lock();
  std::thread other([&] {
    MutexLock hold(&mutex);
    acquired = true;
  });
  // A slow start of the other thread cannot fail this check; the pause just gives a broken lock
  // time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  mutex.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load()) << "one level is still held";
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST(RecursiveMutexTest, SerialisesIncrements) {
  RecursiveMutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        MutexLock outer(&mutex);
        // Nests on purpose: the inner release must leave the lock held. The counter is a plain
        // long, so a lost update would leave it below 4 * 20000 = 80000.
        MutexLock inner(&mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(80000, counter);
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
