// The figures of a bench run: one round of a cell, a cell over its rounds, the idle and memory
// figures, and the run that the table and the JSON report are written from.
#ifndef KVLINK_BENCH_RESULTS_H_
#define KVLINK_BENCH_RESULTS_H_

#include <string>
#include <vector>

namespace kvlink_tool {

// One round of one cell.
struct RoundFigures {
  bool ran = false;
  bool applicable = true;  // false: the column cannot carry frames of this size
  std::string error;
  long long frames = 0;
  double framesPerSecond = 0;
  double megabytesPerSecond = 0;
  long long latencySamples = 0;
  double latencyP50Us = 0;
  double latencyP99Us = 0;
};

// A figure over the rounds.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// Median, minimum and maximum of `values`; all 0 when there are none.
Spread SpreadOf(std::vector<double> values);

// One column at one size over every round.
struct CellResult {
  bool ok = false;
  bool applicable = true;  // false: not run, the column cannot carry frames of this size
  std::string error;
  long long frames = 0;
  long long latencySamples = 0;
  Spread framesPerSecond;
  Spread megabytesPerSecond;
  Spread latencyP50Us;
  Spread latencyP99Us;
};

// The rounds of one cell; not ok, with the first round's error, when any round failed.
CellResult Summarise(const std::vector<RoundFigures>& rounds);

// The CPU share of a typed server and its connected client while nothing is sent.
struct IdleFigures {
  bool ok = false;
  std::string error;
  double seconds = 0;
  double cpuPercent = 0;
  int engines = 2;
};

// Memory held per typed frame queued unread. `stuck`: a Read never returned.
struct MemoryFigures {
  bool ok = false;
  bool stuck = false;
  std::string error;
  long long requested = 0;
  long long frames = 0;
  double bytesPerFrame = 0;
  std::string note;
};

// Held memory (resident on POSIX, committed on Windows) of one idle object of each kind: a
// started server with nothing connected, and a client opened and connected to it.
struct FootprintFigures {
  bool ok = false;
  std::string error;
  long long typedServer = 0;
  long long typedClient = 0;
  long long plainServer = 0;
  long long plainClient = 0;
};

// Everything a run measured, in the order the table prints it.
struct BenchRun {
  std::string machine;
  long long rounds = 0;
  double seconds = 0;
  long long senders = 1;  // threads on one client in the throughput half
  std::vector<std::string> columns;
  std::vector<long long> sizes;
  // cells[size index][column index]
  std::vector<std::vector<CellResult>> cells;
  IdleFigures idle;
  MemoryFigures memory;
  FootprintFigures footprint;

  // The column's index in `columns`, -1 when the run has no such column.
  int ColumnIndex(const char* name) const;
};

// A figure of a cell, as the table labels it and the JSON report keys it.
struct Figure {
  const char* label;
  Spread CellResult::*field;
  int decimals;
  const char* jsonKey;
  const char* ratioKey;  // null: no ratio of its own (MB/s goes as frames/s)
};

inline constexpr Figure kFigures[] = {
    {"frames/s", &CellResult::framesPerSecond, 0, "frames_per_s", "frames_per_s"},
    {"MB/s", &CellResult::megabytesPerSecond, 2, "mb_per_s", nullptr},
    {"p50 us", &CellResult::latencyP50Us, 1, "latency_p50_us", "latency_p50"},
    {"p99 us", &CellResult::latencyP99Us, 1, "latency_p99_us", "latency_p99"}};

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_RESULTS_H_
