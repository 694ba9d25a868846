// Summaries over rounds: the median and range of each figure of a cell.
#include "results.h"

#include <algorithm>

namespace kvlink_tool {

// Takes the values by copy, so the sort below leaves the caller's order alone.
Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  // An odd count has one middle value, an even count the mean of two: 10, 20, 40 gives 20, and 10,
  // 20, 40, 80 gives 30.
  spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

CellResult Summarise(const std::vector<RoundFigures>& rounds) {
  CellResult result;
  result.ok = !rounds.empty();
  std::vector<double> fps, mbps, p50, p99;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const RoundFigures& round = rounds[r];
    // Tested before `ran`, since such a round did not run either. It settles the whole cell: its
    // error replaces an earlier one and later rounds are not looked at.
    if (!round.applicable) {
      result.applicable = false;
      result.ok = false;
      result.error = round.error;
      break;
    }
    if (!round.ran) {
      // `ok` is still true only at the first failed round, so later failures cannot overwrite its
      // message.
      if (result.ok) result.error = "round " + std::to_string(r + 1) + ": " + round.error;
      result.ok = false;
      continue;
    }
    result.frames += round.frames;
    result.latencySamples += round.latencySamples;
    fps.push_back(round.framesPerSecond);
    mbps.push_back(round.megabytesPerSecond);
    p50.push_back(round.latencyP50Us);
    p99.push_back(round.latencyP99Us);
  }
  if (rounds.empty()) result.error = "not run";
  result.framesPerSecond = SpreadOf(fps);
  result.megabytesPerSecond = SpreadOf(mbps);
  result.latencyP50Us = SpreadOf(p50);
  result.latencyP99Us = SpreadOf(p99);
  return result;
}

int BenchRun::ColumnIndex(const char* name) const {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c] == name) return static_cast<int>(c);
  }
  return -1;
}

}  // namespace kvlink_tool
