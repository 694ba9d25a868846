// One column of kvlink bench: a way of moving frames from this thread to a receiver in the
// same process, timed on one steady clock.
#ifndef KVLINK_BENCH_COLUMN_H_
#define KVLINK_BENCH_COLUMN_H_

#include <cstddef>
#include <memory>
#include <string>

#include "arrivals.h"
#include "bench.h"

namespace kvlink_tool {

class BenchColumn {
 public:
  virtual ~BenchColumn() = default;
  // The key in the JSON output and the table's heading.
  virtual const char* name() const = 0;
  // The largest payload a frame of this column carries; larger sizes are not applicable.
  virtual std::size_t MaxSize() const { return static_cast<std::size_t>(kLargestPlainPayload); }
  // Sets up servers and connections once; an error text, empty on success.
  virtual std::string Setup() = 0;
  // How many threads call Send at once in throughput halves, before Setup. A column whose
  // connection does not take calls from several threads sends under a lock of its own then.
  virtual void SetSenders(long long senders) { (void)senders; }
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

// SendTyped to Read on channel 0, the sender held at most 1000 frames ahead.
std::unique_ptr<BenchColumn> MakeTypedColumn();
// Send to the socket server's handler.
std::unique_ptr<BenchColumn> MakePlainColumn();
// The ZeroMQ PUSH/PULL column, or null when the build has no zmq.h or libzmq does not load.
std::unique_ptr<BenchColumn> MakeZeroMqColumn();
// The raw-TCP floor: one send per frame into a loopback socket drained by a reader thread.
std::unique_ptr<BenchColumn> MakeRawTcpColumn();

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_COLUMN_H_
