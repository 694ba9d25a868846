// The bench's figures as JSON, for scripts and for the chart.
#ifndef KVLINK_BENCH_JSON_REPORT_H_
#define KVLINK_BENCH_JSON_REPORT_H_

#include <string>

#include "results.h"

namespace kvlink_tool {

// The whole run as one JSON document; docs/bench.md lists its keys.
std::string BenchJson(const BenchRun& run);

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_JSON_REPORT_H_
