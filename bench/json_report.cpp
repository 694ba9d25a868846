// The bench's JSON report, written through nlohmann-json in the order the table reads.
#include "json_report.h"

#include <cstddef>
#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace kvlink_tool {

using kvlink::platform::BuildName;
using kvlink::platform::HeldMemoryMeasure;
namespace {

// Keys stay in the order they are set, so the file reads like the table.
using Json = nlohmann::ordered_json;

// An unsuccessful cell gives null for the whole spread, so a reader of the report has to test for
// null before looking up "median", "min" or "max".
Json SpreadJson(const Spread& spread, bool ok) {
  if (!ok) return nullptr;
  return {{"median", spread.median}, {"min", spread.min}, {"max", spread.max}};
}

// Ratios of medians, or null when either cell failed or the reference is missing.
Json RatiosJson(const BenchRun& run, std::size_t size, std::size_t column, int reference) {
  // The negative test has to come before the cast, which would turn -1 into a huge index. A column
  // is not compared with itself, so the raw_tcp cells carry a null "ratio_to_raw".
  if (reference < 0 || static_cast<std::size_t>(reference) == column) return nullptr;
  const CellResult& cell = run.cells[size][column];
  const CellResult& below = run.cells[size][static_cast<std::size_t>(reference)];
  if (!cell.ok || !below.ok) return nullptr;
  // Starting from an explicit object gives {} rather than null if no figure has a ratio key, which
  // keeps null for "no comparison possible".
  Json ratios = Json::object();
  for (const Figure& figure : kFigures) {
    if (figure.ratioKey == nullptr) continue;
    double under = (below.*figure.field).median;
    // A median of 300000 over a reference of 400000 gives 0.75. A reference median of zero gives
    // null for this key alone, and the other ratios still stand.
    ratios[figure.ratioKey] = under > 0 ? Json((cell.*figure.field).median / under) : Json();
  }
  return ratios;
}

// `size` and `column` are positions in run.sizes and run.columns; run.cells has to be filled in
// that same order, or figures land under the wrong heading.
Json CellJson(const BenchRun& run, std::size_t size, std::size_t column) {
  const CellResult& cell = run.cells[size][column];
  Json json = {{"ok", cell.ok},
               {"applicable", cell.applicable},
               {"error", cell.ok ? Json() : Json(cell.error)},
               {"frames", cell.frames},
               {"latency_samples", cell.latencySamples}};
  for (const Figure& figure : kFigures) {
    // The key is set for an unsuccessful cell too, with null as its value, so every cell has the
    // same set of keys.
    json[figure.jsonKey] = SpreadJson(cell.*figure.field, cell.ok);
  }
  json["ratio_to_raw"] = RatiosJson(run, size, column, run.ColumnIndex("raw_tcp"));
  json["ratio_to_zeromq"] = RatiosJson(run, size, column, run.ColumnIndex("zeromq"));
  return json;
}

// A failed figure is null, not a number that could be mistaken for a measurement.
Json FigureOrNull(bool ok, double value) {
  return ok ? Json(value) : Json();
}
// Integers get their own overload so that byte counts are not converted to double and printed with
// a fraction. An int argument would be ambiguous between the two and needs a cast.
Json FigureOrNull(bool ok, long long value) {
  return ok ? Json(value) : Json();
}

}  // namespace

std::string BenchJson(const BenchRun& run) {
  Json results = Json::array();
  for (std::size_t size = 0; size < run.sizes.size(); ++size) {
    Json row = {{"size", run.sizes[size]}};
    for (std::size_t column = 0; column < run.columns.size(); ++column) {
      // Column names share one object with "size", so a column's name has to be unique and must
      // not be "size".
      row[run.columns[column]] = CellJson(run, size, column);
    }
    results.push_back(row);
  }
  const IdleFigures& idle = run.idle;
  const MemoryFigures& memory = run.memory;
  const FootprintFigures& footprint = run.footprint;
  // Nested braces whose elements are all pairs led by a string become objects. "queued_frames" can
  // be below "requested_frames": if 100000 were requested and the second, larger run failed, it
  // stays at the probe's 10000 while the bytes figure is null.
  Json json = {{"tool", "kvlink bench"},
               {"build", BuildName()},
               {"machine", run.machine},
               {"rounds", run.rounds},
               {"seconds_per_round", run.seconds},
               {"senders", run.senders},
               {"mb", 1000000},
               {"floor", "raw_tcp"},
               {"columns", run.columns},
               {"results", results},
               {"idle",
                {{"ok", idle.ok},
                 {"error", idle.ok ? Json() : Json(idle.error)},
                 {"engines", idle.engines},
                 {"cpu_percent_of_core", FigureOrNull(idle.ok, idle.cpuPercent)},
                 {"seconds", idle.seconds}}},
               {"memory",
                {{"ok", memory.ok},
                 {"error", memory.ok ? Json() : Json(memory.error)},
                 {"requested_frames", memory.requested},
                 {"queued_frames", memory.frames},
                 {"measure", HeldMemoryMeasure()},
                 {"bytes_per_queued_typed_frame", FigureOrNull(memory.ok, memory.bytesPerFrame)},
                 {"note", memory.note.empty() ? Json() : Json(memory.note)}}},
               {"footprint",
                {{"ok", footprint.ok},
                 {"error", footprint.ok ? Json() : Json(footprint.error)},
                 {"measure", HeldMemoryMeasure()},
                 {"typed_server_bytes", FigureOrNull(footprint.ok, footprint.typedServer)},
                 {"typed_client_bytes", FigureOrNull(footprint.ok, footprint.typedClient)},
                 {"plain_server_bytes", FigureOrNull(footprint.ok, footprint.plainServer)},
                 {"plain_client_bytes", FigureOrNull(footprint.ok, footprint.plainClient)}}}};
  // Invalid UTF-8 in a machine description or an error text becomes U+FFFD, not an exception.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace kvlink_tool
