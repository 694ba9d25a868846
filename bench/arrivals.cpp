// The counters a bench cell's sender and receiver share, and the waits on them.
#include "arrivals.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace kvlink_tool {

void Arrivals::Begin(std::size_t frameSize, long long senders) {
  frameSize_ = frameSize;
  senders_ = senders < 1 ? 1 : senders;
  expected_.assign(static_cast<std::size_t>(senders_), 0);
  count_ = errors_ = sent_ = 0;
  stop_ = false;
  lastArrival_ = BenchClock::now().time_since_epoch().count();
}

void Arrivals::Record(const unsigned char* payload, std::size_t length) {
  BenchClock::time_point now = BenchClock::now();
  // One receiver per cell, so count_ changes only here.
  long long count = count_.load();
  bool intact = length == frameSize_;
  if (intact && length >= 8) {
    unsigned long long index = 0;
    std::memcpy(&index, payload, sizeof index);
    const unsigned long long senders = static_cast<unsigned long long>(senders_);
    long long& next = expected_[static_cast<std::size_t>(index % senders)];
    intact = index / senders == static_cast<unsigned long long>(next);
    if (intact) ++next;
  }
  if (!intact) errors_.fetch_add(1);
  lastArrival_.store(now.time_since_epoch().count());
  count_.store(count + 1);
  WakeWaiters();
}

void Arrivals::RecordUnchecked(long long frames) {
  lastArrival_.store(BenchClock::now().time_since_epoch().count());
  count_.fetch_add(frames);
  WakeWaiters();
}

void Arrivals::WakeWaiters() {
  // Pairs with the waiter's count of itself before it looks: either it sees the new value or
  // this sees the waiter.
  if (waiters_.load() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

template <typename Ready>
bool Arrivals::WaitUntil(Ready ready, BenchClock::time_point deadline) {
  // A frame a few microseconds away is not worth a sleep and a wake-up.
  for (int spin = 0; spin < 64; ++spin) {
    if (ready()) return true;
    if (spin >= 32) std::this_thread::yield();
  }
  waiters_.fetch_add(1);
  bool done;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!(done = ready())) {
      BenchClock::time_point now = BenchClock::now();
      if (now >= deadline) break;
      // Bounded steps, so a wake-up that raced past still costs at most one step.
      changed_.wait_for(
          lock, std::min<BenchClock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
  }
  waiters_.fetch_sub(1);
  return done;
}

bool Arrivals::WaitUntilSent(long long index) {
  WaitUntil([&] { return sent_.load() > index || stop_.load(); }, BenchClock::time_point::max());
  return sent_.load() > index;
}

void Arrivals::NoteSent() {
  sent_.fetch_add(1);
  WakeWaiters();
}

void Arrivals::Stop() {
  stop_.store(true);
  WakeWaiters();
}

bool Arrivals::WaitForCount(long long count, std::chrono::milliseconds stallLimit) {
  long long before = count_.load();
  while (before < count) {
    // Any arrival restarts the stall limit.
    if (!WaitUntil([&] { return count_.load() != before; }, BenchClock::now() + stallLimit)) {
      return false;
    }
    before = count_.load();
  }
  return true;
}

bool Arrivals::SpinForCount(long long count, std::chrono::milliseconds stallLimit) {
  long long before = count_.load();
  BenchClock::time_point deadline = BenchClock::now() + stallLimit;
  while (before < count) {
    long long now = count_.load();
    if (now != before) {
      before = now;
      deadline = BenchClock::now() + stallLimit;
    } else if (BenchClock::now() >= deadline) {
      return false;
    }
  }
  return true;
}

}  // namespace kvlink_tool
