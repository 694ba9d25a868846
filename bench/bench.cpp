// kvlink bench's run: idle and memory first, then the columns taking turns over the rounds.
#include "bench.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "column.h"
#include "footprint.h"
#include "console.h"
#include "platform/process.h"
#include "json_report.h"
#include "placement.h"
#include "results.h"
#include "round.h"
#include "table.h"

namespace kvlink_tool {

using kvlink::platform::BuildName;
using kvlink::platform::MachineDescription;

namespace {

// Idle objects, idle CPU and queued memory, first, while nothing else in the process has run yet.
void MeasureFootprint(const BenchOptions& options, BenchRun* run) {
  std::fprintf(stderr, "bench: idle objects ... ");
  std::fflush(stderr);
  run->footprint = MeasureIdleObjects();
  std::fprintf(stderr, "%s\n",
               run->footprint.ok ? "done" : ("failed: " + run->footprint.error).c_str());
  std::fprintf(stderr, "bench: idle engines for %s s ... ", Fixed(options.idleSeconds, 1).c_str());
  std::fflush(stderr);
  // The CPU reading covers the whole process, so this comes before the memory step, which after a
  // lost frame skips its Shutdown calls and leaves a reader thread waiting.
  run->idle = MeasureIdle(options.idleSeconds);
  std::fprintf(stderr, "%s\n",
               run->idle.ok ? (Fixed(run->idle.cpuPercent, 3) + "% of one core").c_str()
                            : ("failed: " + run->idle.error).c_str());
  std::fprintf(stderr, "bench: memory of %lld queued typed frames ... ", options.queued);
  std::fflush(stderr);
  // The frame count printed below can be lower than the one asked for: if 100000 are requested and
  // only 40000 fit in the memory allowance, the figure is taken over 40000.
  run->memory = MeasureMemory(options.queued);
  if (run->memory.ok) {
    std::fprintf(stderr, "%s bytes a frame over %lld frames\n",
                 Fixed(run->memory.bytesPerFrame, 0).c_str(), run->memory.frames);
  } else {
    std::fprintf(stderr, "failed: %s\n", run->memory.error.c_str());
  }
}

// Every column at every size in every round, into run->cells. True when a column lost a
// frame, so that a reader of it still waits inside the library.
bool MeasureColumns(const BenchOptions& options, BenchRun* run) {
  // A column's position here is its index everywhere below: in run->columns, unusable, rounds and
  // each row of run->cells. Add columns only before the setup loop, and never remove one after it.
  std::vector<std::unique_ptr<BenchColumn>> columns;
  columns.push_back(MakeRawTcpColumn());
  columns.push_back(MakeTypedColumn());
  columns.push_back(MakePlainColumn());
  // A null column is left out entirely, so it appears in no result and does not count as a
  // failure.
  if (auto zeromq = MakeZeroMqColumn()) columns.push_back(std::move(zeromq));
  // Why a column is not run: it could not be set up, or it lost a frame.
  std::vector<std::string> unusable;
  for (const auto& column : columns) {
    run->columns.push_back(column->name());
    column->SetSenders(options.senders);
    // A column whose setup fails keeps its place, so the indices stay aligned; its error text is
    // then copied into each of its cells instead of a measurement.
    unusable.push_back(column->Setup());
    if (!unusable.back().empty()) {
      std::fprintf(stderr, "bench: %s: %s\n", column->name(), unusable.back().c_str());
    }
  }
  bool anyStuck = false;

  // rounds[size][column]: the columns take turns, starting one further on each round.
  std::vector<std::vector<std::vector<RoundFigures>>> rounds(
      run->sizes.size(), std::vector<std::vector<RoundFigures>>(columns.size()));
  // With the default 5 rounds and 5 sizes, four columns give 100 steps. Skipped cells count as
  // steps too, so the progress number still reaches the total.
  const std::size_t total =
      static_cast<std::size_t>(options.rounds) * run->sizes.size() * columns.size();
  std::size_t done = 0;
  for (long long r = 0; r < options.rounds; ++r) {
    for (std::size_t s = 0; s < run->sizes.size(); ++s) {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        // With four columns, round r = 1 visits 1, 2, 3, 0, so no column is tied to one place in
        // the order. Results are stored under c, not k.
        std::size_t c = (k + static_cast<std::size_t>(r)) % columns.size();
        ++done;
        std::fprintf(stderr, "bench [%llu/%llu] round %lld %-8s %8lld B ... ",
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                     r + 1, columns[c]->name(), run->sizes[s]);
        std::fflush(stderr);
        RoundFigures figures;
        // Size is checked before usability, so an oversized frame is reported as not applicable
        // even on a column that has failed, and does not turn the exit code to 1.
        if (static_cast<std::size_t>(run->sizes[s]) > columns[c]->MaxSize()) {
          figures.applicable = false;
          figures.error =
              "not applicable: at most " + std::to_string(columns[c]->MaxSize()) + " bytes a frame";
        } else if (!unusable[c].empty()) {
          figures.error = unusable[c];
        } else {
          bool stuck = false;
          figures = RunRound(columns[c].get(), static_cast<std::size_t>(run->sizes[s]),
                             options.seconds, options.senders, &stuck);
          if (stuck) {
            // This cell keeps the figures RunRound returned; the column's remaining cells, at
            // other sizes and in later rounds, get this text without being run.
            unusable[c] = "not used after a frame was lost";
            anyStuck = true;
          }
        }
        if (figures.ran) {
          std::fprintf(stderr, "%.0f frames/s, p50 %.1f us\n", figures.framesPerSecond,
                       figures.latencyP50Us);
        } else if (!figures.applicable) {
          std::fprintf(stderr, "n/a\n");
        } else {
          std::fprintf(stderr, "failed: %s\n", figures.error.c_str());
        }
        // Skipped and failed cells are stored as well, so each size and column ends up with one
        // entry per round.
        rounds[s][c].push_back(figures);
      }
    }
  }
  for (std::size_t s = 0; s < run->sizes.size(); ++s) {
    std::vector<CellResult> row;
    for (std::size_t c = 0; c < columns.size(); ++c)
      row.push_back(Summarise(rounds[s][c]));
    run->cells.push_back(row);
  }

  for (std::size_t c = 0; c < columns.size(); ++c) {
    // After a lost frame a reader may still be blocked inside the column's server, so that column
    // is left as it is.
    if (unusable[c].empty()) columns[c]->Shutdown();
  }
  return anyStuck;
}

// Cells that are not applicable do not count as failures.
bool EveryCellRan(const BenchRun& run) {
  for (const std::vector<CellResult>& row : run.cells) {
    for (const CellResult& cell : row) {
      if (!cell.ok && cell.applicable) return false;
    }
  }
  return true;
}

}  // namespace

int RunBenchmark(const BenchOptions& options) {
  // Refuse an unwritable JSON file before the run, not after it.
  std::FILE* jsonFile = nullptr;
  if (!options.jsonPath.empty()) {
    // Mode "wb" empties an existing report at once, before anything has been measured.
    jsonFile = std::fopen(options.jsonPath.c_str(), "wb");
    if (jsonFile == nullptr) {
      throw std::runtime_error("cannot write file '" + options.jsonPath +
                               "': " + std::strerror(errno));
    }
  }

  BenchRun run;
  run.machine = MachineDescription();
  run.rounds = options.rounds;
  run.seconds = options.seconds;
  run.senders = options.senders;
  run.sizes = options.sizes;
  std::fprintf(stderr, "bench: %s build on %s\n", BuildName(), run.machine.c_str());
  Placement placement;
  placement.receiverNamespace = options.receiverNamespace;
  placement.senderNamespace = options.senderNamespace;
  if (!options.address.empty()) placement.address = options.address;
  // Must precede the measurements: columns read the current placement during Setup and again when
  // working out how far a sender may run ahead.
  SetPlacement(placement);
  if (placement.across()) {
    std::fprintf(stderr, "bench: receivers in '%s', senders in '%s', connecting to %s\n",
                 placement.receiverNamespace.c_str(), placement.senderNamespace.c_str(),
                 placement.address.c_str());
  }
  MeasureFootprint(options, &run);
  // MeasureColumns has to be the left operand: with the two swapped, a stuck memory step would
  // short-circuit the call and no column would be measured.
  bool anyStuck = MeasureColumns(options, &run) || run.memory.stuck;
  bool allRan = run.footprint.ok && run.idle.ok && run.memory.ok && EveryCellRan(run);

  PrintTable(run);
  if (jsonFile != nullptr) {
    std::string json = BenchJson(run);
    bool written = std::fwrite(json.data(), 1, json.size(), jsonFile) == json.size();
    int error = errno;
    // Buffered bytes may reach the disk only in fclose, so a full disk can first show here. The
    // file is closed either way, and errno from an earlier fwrite failure was saved above so that
    // fclose cannot replace it.
    if (std::fclose(jsonFile) != 0 && written) {
      written = false;
      error = errno;
    }
    if (!written) {
      std::fprintf(stderr, "kvlink bench: error: cannot write file '%s': %s\n",
                   options.jsonPath.c_str(), std::strerror(error));
      // The table is already printed by now, so a failed report changes only the exit code.
      allRan = false;
    }
  }
  // The tool's exit codes: 0 everything ran, 1 a column or figure failed.
  int code = allRan ? 0 : 1;
  // A column whose frame never came leaves a reader waiting in the library.
  if (anyStuck) ExitNow(code);
  std::fflush(stdout);
  return code;
}

}  // namespace kvlink_tool
