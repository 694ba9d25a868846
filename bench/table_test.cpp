// The table's heading counts the rounds in words a reader expects: "1 round", "5 rounds".
#include "table.h"

#include <gtest/gtest.h>

#include <string>

namespace kvlink_tool {
namespace {

// Prints a run that has only a machine name, round count and duration set, captures standard
// output and cuts out its second line, which the test compares whole with each expected heading.
std::string HeadingOf(long long rounds, double seconds) {
  BenchRun run;
  run.machine = "test machine";
  run.rounds = rounds;
  run.seconds = seconds;
  testing::internal::CaptureStdout();
  PrintTable(run);
  std::string text = testing::internal::GetCapturedStdout();
  std::size_t first = text.find('\n');
  // With no first newline, npos is passed on, since npos + 1 would wrap to 0.
  std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  // For "a\nb\n" the newlines sit at 1 and 3, so substr(2, 1) gives "b"; with fewer than two, the
  // whole text shows in the failure.
  return second == std::string::npos ? text : text.substr(first + 1, second - first - 1);
}

TEST(BenchTable, HeadingCountsRounds) {
  struct Case {
    long long rounds;
    double seconds;
    const char* heading;
  };
  const Case cases[] = {
      {1, 0.2, "1 round of 0.20 s per cell; median +- the farthest round, in % of it"},
      {2, 1, "2 rounds of 1.00 s per cell; median +- the farthest round, in % of it"},
      {5, 1, "5 rounds of 1.00 s per cell; median +- the farthest round, in % of it"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.heading, HeadingOf(c.rounds, c.seconds)) << c.rounds << " rounds";
}

}  // namespace
}  // namespace kvlink_tool
