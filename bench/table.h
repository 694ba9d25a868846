// The bench's report on standard output: figures with their spread, ratios, idle and memory.
#ifndef KVLINK_BENCH_TABLE_H_
#define KVLINK_BENCH_TABLE_H_

#include <string>

#include "results.h"

namespace kvlink_tool {

// `value` with `decimals` digits after the point.
std::string Fixed(double value, int decimals);

// The idle objects' line of the table, as the chart words it too.
std::string FootprintLine(const FootprintFigures& footprint);

void PrintTable(const BenchRun& run);

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_TABLE_H_
