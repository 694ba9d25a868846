// Several senders: the table's heading says how the throughput halves were sent, and the JSON
// report carries the count; one sender's heading stays as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json_report.h"
#include "results.h"
#include "table.h"

namespace kvlink_tool {
namespace {

BenchRun RunWithSenders(long long senders) {
  BenchRun run;
  run.machine = "test machine";
  run.rounds = 1;
  run.seconds = 1;
  run.senders = senders;
  return run;
}

std::string TableOf(const BenchRun& run) {
  testing::internal::CaptureStdout();
  PrintTable(run);
  return testing::internal::GetCapturedStdout();
}

TEST(BenchSenders, TheHeadingSaysHowSeveralSendersShareTheThroughputHalf) {
  const std::string one = TableOf(RunWithSenders(1));
  EXPECT_NE(std::string::npos,
            one.find("1 round of 1.00 s per cell; median +- the farthest round, in % of it\n\n"))
      << one;
  EXPECT_EQ(std::string::npos, one.find("threads")) << one;
  const std::string four = TableOf(RunWithSenders(4));
  EXPECT_NE(std::string::npos,
            four.find("in % of it\nthroughput from 4 threads on one client; raw_tcp and zeromq: "
                      "one socket, the threads taking turns under a lock\n\n"))
      << four;
}

TEST(BenchSenders, TheJsonReportCarriesTheSenders) {
  for (long long senders : {1LL, 4LL}) {
    const nlohmann::json json = nlohmann::json::parse(BenchJson(RunWithSenders(senders)));
    EXPECT_EQ(senders, json["senders"]);
  }
}

}  // namespace
}  // namespace kvlink_tool
