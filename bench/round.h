// One round of one bench cell: a column at one payload size.
#ifndef KVLINK_BENCH_ROUND_H_
#define KVLINK_BENCH_ROUND_H_

#include <cstddef>

#include "column.h"
#include "results.h"

namespace kvlink_tool {

// Throughput for half of `seconds` from `senders` threads at once, then latency one frame at a
// time from one thread for the other half. `stuck`: a frame never came, so the column must not
// be used again.
RoundFigures RunRound(BenchColumn* column, std::size_t size, double seconds, long long senders,
                      bool* stuck);

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_ROUND_H_
