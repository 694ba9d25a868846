// kvlink bench's command line: its options and help; bench/ measures and reports.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "cli.h"
#include "commands.h"

namespace kvlink_tool {
namespace {

const char kBenchHelp[] =
    "usage: kvlink bench [--sizes 16,1024,65536,1048576,8294393] [--seconds S] [--rounds R]\n"
    "                    [--idle-seconds S] [--queued N] [--senders N] [--json FILE]\n"
    "\n"
    "Measures, for each payload size, throughput (frames/s, MB/s with MB = 10^6 bytes) and\n"
    "one-way latency (p50, p99: one frame in flight at most 1000 a second, timed on one steady\n"
    "clock) of:\n"
    "  raw_tcp  the floor: the plain frame's bytes, one send per frame, into a loopback socket\n"
    "           (Nagle's algorithm on for throughput, TCP_NODELAY for latency)\n"
    "  typed    SendTyped to Read (channel 0), the sender at most 1000 frames ahead; n/a above\n"
    "           1048576 bytes, the most a typed frame carries\n"
    "  plain    Send to the handler's OnMessage\n"
    "  zeromq   PUSH/PULL over tcp://127.0.0.1 (only when the build found libzmq)\n"
    "Every cell is measured in R rounds, the columns taking turns within each round; the table\n"
    "gives the median and the spread (the farthest round from it), and the ratios of medians to\n"
    "the floor and to ZeroMQ. It also gives the CPU share of an idle typed server with its\n"
    "connected client, the memory held per queued 16-byte typed frame, and the footprint of one\n"
    "idle client and one idle server of each kind.\n"
    "  --sizes LIST        payload sizes in bytes, 1-8294393, comma-separated\n"
    "  --seconds S         time per column, size and round (default 1): half throughput, half\n"
    "                      latency\n"
    "  --rounds R          rounds, 1-1000 (default 5)\n"
    "  --idle-seconds S    how long the idle engines are watched (default 3)\n"
    "  --queued N          typed frames queued unread for the memory figure, 1-10000000\n"
    "                      (default 100000; fewer when the first 10000 show that N would not fit\n"
    "                      in a quarter of the memory still available)\n"
    "  --senders N         threads that share each throughput half, 1-64 (default 1): typed and\n"
    "                      plain send on one client from all of them; raw_tcp and zeromq on one\n"
    "                      socket, the threads taking turns under a lock (neither takes calls\n"
    "                      from several threads at once); latency is always one sender's\n"
    "  --json FILE         also write the figures to FILE as JSON\n"
    "Progress goes to standard error, the table to standard output. The default run takes about\n"
    "two minutes (19 cells of 1 s in each of 5 rounds, with set-up); it prints its estimate as\n"
    "it starts. '--sizes 16 --seconds 0.2 --rounds 1' takes a few seconds.\n"
    "exit codes: 0 everything ran, 1 a column or figure failed or FILE cannot be written,\n"
    "            2 usage error\n";

// How long a run takes: each cell's time in every round (typed has no cell above its largest
// frame), the idle watch, and a fifth more for connecting, the memory and footprint figures.
double EstimatedSeconds(const BenchOptions& options) {
  long long cells = 0;
  for (long long size : options.sizes)
    cells += size <= kMaxTypedPayload ? 4 : 3;
  return (static_cast<double>(cells) * static_cast<double>(options.rounds) * options.seconds +
          options.idleSeconds) *
         1.2;
}

std::string Duration(double seconds) {
  if (seconds < 90) return std::to_string(static_cast<long long>(std::ceil(seconds))) + " s";
  return std::to_string(static_cast<long long>(std::lround(seconds / 60))) + " min";
}

int RunBench(ArgumentReader& arguments) {
  BenchOptions options;
  const std::vector<OptionSpec> table = {
      {"--sizes", true,
       [&](const std::string& value) {
         options.sizes = ParseSizeList(value, 1, kLargestPlainPayload);
       }},
      {"--seconds", true,
       [&](const std::string& value) { options.seconds = ParseSeconds(value, 3600); }},
      {"--rounds", true,
       [&](const std::string& value) { options.rounds = ParseCount(value, 1, 1000, "rounds"); }},
      {"--idle-seconds", true,
       [&](const std::string& value) { options.idleSeconds = ParseSeconds(value, 3600); }},
      {"--queued", true,
       [&](const std::string& value) {
         options.queued = ParseCount(value, 1, 10000000, "frame count");
       }},
      {"--senders", true,
       [&](const std::string& value) { options.senders = ParseCount(value, 1, 64, "senders"); }},
      {"--json", true,
       [&](const std::string& value) {
         if (value.empty()) throw UsageError("--json needs a file name");
         options.jsonPath = value;
       }},
  };
  if (ParseOptions(arguments, table, nullptr)) return ShowHelp(kBenchHelp);
  std::fprintf(stderr, "kvlink bench: this run takes about %s\n",
               Duration(EstimatedSeconds(options)).c_str());
  return RunBenchmark(options);
}

}  // namespace

// A namespace-scope const is private to its source file by default; the extern declaration in
// commands.h is what lets other files link to this one.
const Command kBenchCommand = {"bench", "throughput and latency beside a raw-TCP floor", kBenchHelp,
                               RunBench};

}  // namespace kvlink_tool
