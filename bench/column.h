// One column of kvlink bench: a way of moving frames from this thread to a receiver in the
// same process, timed on one steady clock.
#ifndef KVLINK_BENCH_COLUMN_H_
#define KVLINK_BENCH_COLUMN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kvlink_tool {

using BenchClock = std::chrono::steady_clock;

// What the receiver saw, and what the sender has sent, for one size of frame. Counters are
// atomics and a sleeping waiter is woken only when one waits, so that the bookkeeping costs
// a floor of ~300k frames/s almost nothing.
class Arrivals {
 public:
  // Before any receiver thread of the cell starts.
  void Begin(std::size_t frame_size);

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
  // Waits until `count` frames arrived; false if none arrived for `stall_limit` meanwhile.
  bool WaitForCount(long long count, std::chrono::milliseconds stall_limit);

  long long count() const { return count_.load(); }
  long long errors() const { return errors_.load(); }
  BenchClock::time_point last_arrival() const {
    return BenchClock::time_point(BenchClock::duration(last_arrival_.load()));
  }

 private:
  // Spins a moment, then sleeps on the condition; true once ready() holds, false at deadline.
  template <typename Ready>
  bool WaitUntil(Ready ready, BenchClock::time_point deadline);
  void WakeWaiters();

  std::size_t frame_size_ = 0;
  std::atomic<long long> count_{0};
  std::atomic<long long> errors_{0};
  std::atomic<long long> sent_{0};
  std::atomic<bool> stop_{false};
  std::atomic<BenchClock::rep> last_arrival_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

class BenchColumn {
 public:
  virtual ~BenchColumn() = default;
  // The key in the JSON output and the table's heading.
  virtual const char* name() const = 0;
  // Sets up servers and connections once; an error text, empty on success.
  virtual std::string Setup() = 0;
  // Starts receiving frames of `size` bytes into `arrivals`, numbered from 0.
  virtual void StartCell(Arrivals* arrivals, std::size_t size) = 0;
  // Sends one frame; false on failure.
  virtual bool Send(const unsigned char* payload, std::size_t size) = 0;
  // How many frames of `size` the throughput sender may be ahead of the receiver; 0 leaves it
  // to the column's own back-pressure (a socket buffer, a high-water mark).
  virtual long long MaxAhead(std::size_t size) const {
    (void)size;
    return 0;
  }
  // Between the throughput half of the cell and its latency half.
  virtual void StartLatency() {}
  // Ends the cell after Arrivals::Stop. `stuck`: a frame never came, so a receiver that waits
  // for it cannot be joined and the column is not used again.
  virtual void EndCell(bool stuck) = 0;
  // After the last cell: disconnects and stops what it set up, so no engine is busy on a socket
  // while the process ends.
  virtual void Shutdown() {}
};

// The ZeroMQ PUSH/PULL column, or null when the build has no libzmq.
std::unique_ptr<BenchColumn> MakeZeroMqColumn();
// The raw-TCP floor: one send per frame into a loopback socket drained by a reader thread.
std::unique_ptr<BenchColumn> MakeRawTcpColumn();

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_COLUMN_H_
