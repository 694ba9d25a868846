// What a bench cell's receiver saw and what its sender sent, on one steady clock.
#ifndef KVLINK_BENCH_ARRIVALS_H_
#define KVLINK_BENCH_ARRIVALS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kvlink_tool {

using BenchClock = std::chrono::steady_clock;

// What the receiver saw, and what the sender has sent, for one size of frame. Counters are
// atomics and a sleeping waiter is woken only when one waits, so that the bookkeeping costs
// a floor of ~300k frames/s almost nothing.
class Arrivals {
 public:
  // Before any receiver thread of the cell starts; `senders` threads number their frames.
  void Begin(std::size_t frameSize, long long senders = 1);
  // The index that frame `sequence` of sender `sender` carries: each sender's frames arrive in
  // its order, the senders' frames mixed.
  long long IndexOf(long long sender, long long sequence) const {
    return sequence * senders_ + sender;
  }

  // Receiver side: one whole frame arrived. A payload of 8 bytes or more starts with its index.
  void Record(const unsigned char* payload, std::size_t length);
  // Receiver side: `frames` whole frames arrived, their payloads not looked at.
  void RecordUnchecked(long long frames = 1);
  // Receiver side: waits until frame `index` was sent or the cell ends; false when it ended.
  bool WaitUntilSent(long long index);
  bool stopping() const { return stop_.load(); }
  long long sent() const { return sent_.load(); }

  // Sender side: counts a frame as sent; called just before the column's Send.
  void NoteSent();
  void Stop();
  // Waits until `count` frames arrived; false if none arrived for `stallLimit` meanwhile.
  bool WaitForCount(long long count, std::chrono::milliseconds stallLimit);
  // The same without ever sleeping: a paced sender that keeps its core, as a host's does.
  bool SpinForCount(long long count, std::chrono::milliseconds stallLimit);

  long long count() const { return count_.load(); }
  long long errors() const { return errors_.load(); }
  BenchClock::time_point lastArrival() const {
    return BenchClock::time_point(BenchClock::duration(lastArrival_.load()));
  }

 private:
  // Spins a moment, then sleeps on the condition; true once ready() holds, false at deadline.
  template <typename Ready>
  bool WaitUntil(Ready ready, BenchClock::time_point deadline);
  void WakeWaiters();

  std::size_t frameSize_ = 0;
  long long senders_ = 1;
  std::vector<long long> expected_;  // each sender's next sequence; the receiver's alone
  std::atomic<long long> count_{0};
  std::atomic<long long> errors_{0};
  std::atomic<long long> sent_{0};
  std::atomic<bool> stop_{false};
  std::atomic<BenchClock::rep> lastArrival_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_ARRIVALS_H_
