// The bench's tables: median +- spread per cell, then ratios of medians, then idle and memory.
#include "table.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/process.h"

namespace kvlink_tool {

using kvlink::platform::BuildName;
using kvlink::platform::HeldMemoryMeasure;
namespace {

// The median and how far the farthest round lay from it, in percent.
std::string SpreadText(const Spread& spread, int decimals) {
  // The larger of the two one-sided distances: with a minimum of 90, a median of 100 and a maximum
  // of 130 the text is "100 +-30%". A median of 0 gives 0% and avoids the division.
  double away = std::max(spread.max - spread.median, spread.median - spread.min);
  double percent = spread.median > 0 ? 100 * away / spread.median : 0;
  return Fixed(spread.median, decimals) + " +-" + Fixed(percent, 0) + "%";
}

}  // namespace

// Rounds to `decimals` places; snprintf bounds the text to 63 characters and its terminator.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string FootprintLine(const FootprintFigures& footprint) {
  // An idle server with nothing connected, then a client connected to it and idle.
  std::string line = std::string("footprint (") + HeldMemoryMeasure() + "): ";
  if (!footprint.ok) return line + "failed: " + footprint.error;
  // The division is done in double, so a part of a KiB is rounded and not cut off: 1600 bytes
  // reads as 2 KiB.
  auto kib = [](long long bytes) { return Fixed(static_cast<double>(bytes) / 1024, 0) + " KiB"; };
  return line + "idle typed server " + kib(footprint.typedServer) + ", client " +
         kib(footprint.typedClient) + "; plain server " + kib(footprint.plainServer) + ", client " +
         kib(footprint.plainClient);
}

// Expects `cells` to hold a row for each size and, in it, a result for each column in the order of
// `columns`, as both tables index by position. With no sizes only the headings print between the
// first and last lines.
void PrintTable(const BenchRun& run) {
  std::printf("kvlink bench, %s build: %s\n", BuildName(), run.machine.c_str());
  // The string that Fixed returns lives until the whole printf call is over, so its c_str() stays
  // valid there.
  std::printf("%lld %s of %s s per cell; median +- the farthest round, in %% of it\n", run.rounds,
              run.rounds == 1 ? "round" : "rounds", Fixed(run.seconds, 2).c_str());
  if (run.senders > 1) {
    // The sockets of raw_tcp and zeromq take one caller at a time.
    std::printf(
        "throughput from %lld threads on one client; raw_tcp and zeromq: one socket, "
        "the threads taking turns under a lock\n",
        run.senders);
  }
  std::printf("\n");
  // Shared by the headings and the cells, which keeps the columns aligned.
  const int width = 19;
  std::printf("%-10s %-9s", "size", "figure");
  for (const std::string& column : run.columns)
    std::printf(" %*s", width, column.c_str());
  std::printf("\n");
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    for (const Figure& figure : kFigures) {
      // The address tells whether this is the first figure, so the size is printed once per group.
      // The loop has to bind by reference for this; a copy would never compare equal.
      std::string size = &figure == kFigures ? std::to_string(run.sizes[s]) + " B" : "";
      std::printf("%-10s %-9s", size.c_str(), figure.label);
      for (const CellResult& cell : run.cells[s]) {
        // The member pointer in `field` picks the Spread to print, so one loop serves all figures.
        // A cell that is not ok prints a word in place of its medians, which may come from the
        // good rounds alone.
        std::string text = cell.ok           ? SpreadText(cell.*figure.field, figure.decimals)
                           : cell.applicable ? "failed"
                                             : "n/a";
        std::printf(" %*s", width, text.c_str());
      }
      std::printf("\n");
    }
  }

  // Ratios of medians: each column over the floor, the library's over ZeroMQ.
  struct RatioColumn {
    // Both are positions in `columns`, and so also in each row of `cells`.
    int column;
    int reference;
    std::string heading;
  };
  std::vector<RatioColumn> ratios;
  int raw = run.ColumnIndex("raw_tcp");
  int zeromq = run.ColumnIndex("zeromq");
  for (std::size_t c = 0; c < run.columns.size(); ++c) {
    // The floor gets no ratio over itself.
    if (static_cast<int>(c) != raw) {
      ratios.push_back({static_cast<int>(c), raw, run.columns[c] + "/raw"});
    }
  }
  // These ratios need both columns in the run; ColumnIndex gives -1 for one that is absent, and
  // its heading is then left out too.
  if (zeromq >= 0) {
    for (const char* name : {"typed", "plain"}) {
      int c = run.ColumnIndex(name);
      if (c >= 0) ratios.push_back({c, zeromq, std::string(name) + "/zmq"});
    }
  }
  std::printf("\nratios of medians (throughput: above 1 is faster; latency: below 1 is faster)\n");
  std::printf("%-10s %-9s", "size", "figure");
  for (const RatioColumn& ratio : ratios)
    std::printf(" %11s", ratio.heading.c_str());
  std::printf("\n");
  for (std::size_t s = 0; s < run.sizes.size(); ++s) {
    bool first = true;
    for (const Figure& figure : kFigures) {
      // MB/s is frames/s times a fixed size, so its ratio would repeat the one above. With figures
      // skipped, a flag and not the address marks the first row.
      if (figure.ratioKey == nullptr) continue;
      std::string size = first ? std::to_string(run.sizes[s]) + " B" : "";
      first = false;
      std::printf("%-10s %-9s", size.c_str(), figure.label);
      for (const RatioColumn& ratio : ratios) {
        const CellResult& cell = run.cells[s][static_cast<std::size_t>(ratio.column)];
        const CellResult& reference = run.cells[s][static_cast<std::size_t>(ratio.reference)];
        // A dash stands where either cell has no valid figure or the reference median is 0, which
        // cannot be divided by. Otherwise 300 over 200 prints as 1.50.
        double below = (reference.*figure.field).median;
        std::string text = cell.ok && reference.ok && below > 0
                               ? Fixed((cell.*figure.field).median / below, 2)
                               : "-";
        std::printf(" %11s", text.c_str());
      }
      std::printf("\n");
    }
  }

  std::printf("\nidle: a typed server and its connected client (%d engines), %s s: ",
              run.idle.engines, Fixed(run.idle.seconds, 1).c_str());
  // The share is for all engines together, so 0.5% with 2 engines prints as 0.500% and 0.250% an
  // engine.
  if (run.idle.ok) {
    std::printf("%s%% of one core (%s%% an engine)\n", Fixed(run.idle.cpuPercent, 3).c_str(),
                Fixed(run.idle.cpuPercent / run.idle.engines, 3).c_str());
  } else {
    std::printf("failed: %s\n", run.idle.error.c_str());
  }
  // The frame count is printed before `ok` is looked at, so a failed measurement shows it as well.
  std::printf("memory: %lld queued 16-byte typed frames: ", run.memory.frames);
  if (run.memory.ok) {
    std::printf("%s %s a frame\n", Fixed(run.memory.bytesPerFrame, 0).c_str(), HeldMemoryMeasure());
  } else {
    std::printf("failed: %s\n", run.memory.error.c_str());
  }
  // The note follows a failure as well as a figure.
  if (!run.memory.note.empty()) std::printf("        (%s)\n", run.memory.note.c_str());
  std::printf("%s\n", FootprintLine(run.footprint).c_str());
}

}  // namespace kvlink_tool
