// kvlink bench: throughput and one-way latency of typed and plain frames beside a raw-TCP
// floor (and ZeroMQ when the build has it), idle CPU and memory per queued frame, all in this
// process on 127.0.0.1.
#ifndef KVLINK_BENCH_BENCH_H_
#define KVLINK_BENCH_BENCH_H_

#include <string>
#include <vector>

namespace kvlink_tool {

// The largest plain payload: a 1920 x 1080 RGBA image in one frame, less its 7 framing bytes.
constexpr long long kLargestPlainPayload = 1920LL * 1080 * 4 - 7;

struct BenchOptions {
  std::vector<long long> sizes = {16, 1024, 65536, 1048576, kLargestPlainPayload};
  double seconds = 1.0;  // per column, size and round
  long long rounds = 5;
  double idleSeconds = 3.0;
  long long queued = 100000;
  // Threads that share the throughput half of each cell, all on one client (or socket).
  long long senders = 1;
  std::string jsonPath;  // empty: no JSON report
  // The columns' receivers and senders in two network namespaces (Linux), the senders
  // connecting to `address`; empty names: both here, on 127.0.0.1.
  std::string receiverNamespace;
  std::string senderNamespace;
  std::string address;
};

// Progress on standard error, the table on standard output. Returns 0 when every column and
// figure ran, 1 otherwise; throws std::runtime_error when the JSON file cannot be opened.
int RunBenchmark(const BenchOptions& options);

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_BENCH_H_
