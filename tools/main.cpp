// kvlink: a command-line host of the kvlink library: demo, recv, send, bench.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "console.h"

namespace {

const char kUsage[] =
    "usage: kvlink COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  demo    typed frames, plain frames and content in one process, with checks\n"
    "  recv    a server that prints each frame as it arrives\n"
    "  send    sends files, or lines of standard input, as frames\n"
    "  bench   throughput and latency beside a raw-TCP floor\n"
    "\n"
    "'kvlink COMMAND --help' describes each command.\n"
    "exit codes: 0 ok, 1 runtime failure, 2 usage error\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace kvlink_tool;
  UseBinaryStandardStreams();
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i)
    rest.emplace_back(argv[i]);
  std::string command = argc > 1 ? argv[1] : "";
  bool known = command == "demo" || command == "recv" || command == "send" || command == "bench";
  // Messages name the command when there is one, so a script's log says which call failed.
  std::string who = known ? "kvlink " + command : "kvlink";
  try {
    ArgumentReader arguments(rest);
    if (command == "demo") return RunDemo(arguments);
    if (command == "recv") return RunRecv(arguments);
    if (command == "send") return RunSend(arguments);
    if (command == "bench") return RunBench(arguments);
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (command.empty()) throw UsageError("no command given");
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: error: %s (try '%s --help')\n", who.c_str(), error.what(),
                 who.c_str());
    return kExitUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: error: %s\n", who.c_str(), error.what());
    return kExitFailure;
  }
}
