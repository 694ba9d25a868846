// Sizes a column cannot carry show as not applicable, not as failures; the idle objects' line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_report.h"
#include "results.h"
#include "table.h"

namespace kvlink_tool {
namespace {

// Leaves megabytesPerSecond at 0, so these cells have a zero MB/s median. The latency figures are
// the same for every column.
RoundFigures Ran(double framesPerSecond) {
  RoundFigures round;
  round.ran = true;
  round.frames = 10;
  round.framesPerSecond = framesPerSecond;
  round.latencyP50Us = 5;
  round.latencyP99Us = 9;
  return round;
}

// `ran` stays false here as in Failed(); only `applicable` tells the two apart, and Summarise
// looks at it first.
RoundFigures NotApplicable() {
  RoundFigures round;
  round.applicable = false;
  round.error = "not applicable: at most 1048576 bytes a frame";
  return round;
}

// `applicable` keeps its default of true, which makes this a failure and not a size out of reach.
RoundFigures Failed() {
  RoundFigures round;
  round.error = "send failed";
  return round;
}

// raw_tcp, typed and plain at 16 B and at the largest plain size: typed cannot carry the
// largest, plain failed at 16 B.
BenchRun ExampleRun() {
  BenchRun run;
  run.machine = "test machine";
  run.rounds = 2;
  run.seconds = 1;
  run.columns = {"raw_tcp", "typed", "plain"};
  run.sizes = {16, 8294393};
  // One row per entry of `sizes`, one cell per entry of `columns`, both in the order given above.
  // Plain at 16 B has one failed and one good round, so the cell is not ok although its frames/s
  // median is 10.
  run.cells = {
      {Summarise({Ran(100), Ran(100)}), Summarise({Ran(50), Ran(50)}),
       Summarise({Failed(), Ran(10)})},
      {Summarise({Ran(200), Ran(200)}), Summarise({NotApplicable(), NotApplicable()}),
       Summarise({Ran(300), Ran(300)})},
  };
  run.idle.ok = true;
  run.memory.ok = true;
  run.footprint.ok = true;
  // Whole multiples of 1024, so the KiB figures in the printed line come out exact: 8100 * 1024
  // bytes reads as 8100 KiB.
  run.footprint.typedServer = 100 * 1024;
  run.footprint.typedClient = 1024 * 1024;
  run.footprint.plainServer = 8100 * 1024;
  run.footprint.plainClient = 1536 * 1024;
  return run;
}

// The row of `figure` at `size`, from the table's first section.
std::string Row(const std::string& table, const std::string& size, const std::string& figure) {
  // The newline ties the size to the start of a line, so a number inside a cell cannot match.
  std::size_t at = table.find("\n" + size);
  if (at == std::string::npos) return "";
  // The search goes on from the size because only the first row of each size carries it. The whole
  // line around the match is then cut out, without its newlines.
  at = table.find(figure, at);
  std::size_t end = table.find('\n', at);
  std::size_t start = table.rfind('\n', at);
  return table.substr(start + 1, end - start - 1);
}

TEST(BenchSizes, NotApplicableCellsAreNeitherFiguresNorFailures) {
  const BenchRun run = ExampleRun();
  const CellResult& typed = run.cells[1][1];
  EXPECT_FALSE(typed.ok);
  EXPECT_FALSE(typed.applicable);
  // The text arrives as the round gave it; only failed rounds get a "round N: " prefix.
  EXPECT_EQ("not applicable: at most 1048576 bytes a frame", typed.error);
  const CellResult& failed = run.cells[0][2];
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.applicable) << "a failed round is a failure, not a size out of reach";

  // The capture has to start before PrintTable, which writes straight to standard output.
  testing::internal::CaptureStdout();
  PrintTable(run);
  const std::string table = testing::internal::GetCapturedStdout();
  const std::string largest = Row(table, "8294393 B", "frames/s");
  EXPECT_NE(std::string::npos, largest.find("n/a")) << largest;
  EXPECT_EQ(std::string::npos, largest.find("failed")) << largest;
  // Plain's own median still shows in the row where typed has none.
  EXPECT_NE(std::string::npos, largest.find("300")) << largest;
  const std::string small = Row(table, "16 B", "frames/s");
  EXPECT_NE(std::string::npos, small.find("failed")) << small;
  EXPECT_EQ(std::string::npos, small.find("n/a")) << small;
  // The ratios: none for typed at the largest size, plain over the floor there.
  const std::size_t ratios = table.find("ratios of medians");
  // An assertion that ends the test, because substr below throws when given npos.
  ASSERT_NE(std::string::npos, ratios);
  // Cutting the text at the ratios heading keeps Row from finding the same size in the first
  // table. Raw_tcp has a median of 200 there and plain 300, hence 1.50; typed has no figure to
  // divide, hence the dash.
  const std::string ratioRow = Row(table.substr(ratios), "8294393 B", "frames/s");
  EXPECT_NE(std::string::npos, ratioRow.find(" - ")) << ratioRow;
  EXPECT_NE(std::string::npos, ratioRow.find("1.50")) << ratioRow;
  EXPECT_NE(std::string::npos,
            table.find("idle typed server 100 KiB, client 1024 KiB; plain server "
                       "8100 KiB, client 1536 KiB"))
      << table;
}

TEST(BenchSizes, TheJsonReportMarksWhatDidNotApply) {
  const nlohmann::json json = nlohmann::json::parse(BenchJson(ExampleRun()));
  // Results follow the order of `sizes`, so index 1 is the largest size and index 0 is 16 B.
  const nlohmann::json& largest = json["results"][1];
  EXPECT_EQ(8294393, largest["size"]);
  EXPECT_EQ(false, largest["typed"]["ok"]);
  EXPECT_EQ(false, largest["typed"]["applicable"]);
  // Null and not 0, so that a reader of the report cannot take a missing figure for a measured
  // one.
  EXPECT_TRUE(largest["typed"]["frames_per_s"].is_null());
  EXPECT_EQ(true, largest["plain"]["applicable"]);
  EXPECT_EQ(300, largest["plain"]["frames_per_s"]["median"]);
  EXPECT_EQ(true, json["results"][0]["plain"]["applicable"]);
  EXPECT_EQ(false, json["results"][0]["plain"]["ok"]);
  const nlohmann::json& footprint = json["footprint"];
  EXPECT_EQ(true, footprint["ok"]);
  EXPECT_EQ(100 * 1024, footprint["typed_server_bytes"]);
  EXPECT_EQ(1536 * 1024, footprint["plain_client_bytes"]);

  // A fresh FootprintFigures has `ok` false and zero bytes; the report has to turn those zeros
  // into null and carry the error.
  BenchRun failed = ExampleRun();
  failed.footprint = FootprintFigures{};
  failed.footprint.error = "no objects or no port";
  const nlohmann::json none = nlohmann::json::parse(BenchJson(failed));
  EXPECT_TRUE(none["footprint"]["typed_server_bytes"].is_null());
  EXPECT_EQ("no objects or no port", none["footprint"]["error"]);
}

}  // namespace
}  // namespace kvlink_tool
