// kvlink: a command-line host of the kvlink library: demo, recv, send, bench.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "console.h"

namespace kvlink_tool {
namespace {

// Every command, in the order the usage lists them.
const Command* const kCommands[] = {
    &kDemoCommand,
    &kRecvCommand,
    &kSendCommand,
#if defined(KVLINK_TOOL_HAS_BENCH)
    &kBenchCommand,
#endif
};

// Null means the name is not in the table. Run goes on to the built-in words then, and main drops
// the name from its message prefix.
const Command* FindCommand(const std::string& name) {
  for (const Command* command : kCommands) {
    if (name == command->name) return command;
  }
  return nullptr;
}

int ShowUsage() {
  std::string usage = "usage: kvlink COMMAND [OPTIONS]\n\ncommands:\n";
  for (const Command* command : kCommands) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-7s %s\n", command->name, command->summary);
    usage += line;
  }
  usage +=
      "\n"
      "'kvlink help COMMAND' (or 'kvlink COMMAND --help') describes each command;\n"
      "'kvlink --version' (or -V, or 'kvlink version') prints the version.\n"
      "exit codes: 0 ok, 1 runtime failure, 2 usage error\n";
  return ShowHelp(usage.c_str());
}

// 'kvlink help [COMMAND]'.
int RunHelp(ArgumentReader& arguments) {
  std::vector<std::string> names;
  // A request for help, as well as a missing name, ends in the general usage.
  if (ParseOptions(arguments, {}, &names) || names.empty()) return ShowUsage();
  if (names.size() > 1) throw UsageError("unexpected argument '" + names[1] + "'");
  const Command* command = FindCommand(names[0]);
  if (command == nullptr) throw UsageError("unknown command '" + names[0] + "'");
  return ShowHelp(command->help);
}

int Run(const std::string& name, ArgumentReader& arguments) {
  if (const Command* command = FindCommand(name)) return command->run(arguments);
  if (name == "help" || name == "--help" || name == "-h") return RunHelp(arguments);
  if (name == "--version" || name == "-V" || name == "version") {
    if (!arguments.done())
      throw UsageError("unexpected argument '" + arguments.TakeOperand() + "'");
    std::printf("kvlink %s\n", KVLINK_VERSION);
    return kExitOk;
  }
#if !defined(KVLINK_TOOL_HAS_BENCH)
  if (name == "bench")
    throw UsageError("this kvlink was built without the bench (KVLINK_BUILD_BENCH=OFF)");
#endif
  if (name.empty()) throw UsageError("no command given");
  throw UsageError("unknown command '" + name + "'");
}

}  // namespace
}  // namespace kvlink_tool

int main(int argc, char** argv) {
  using namespace kvlink_tool;
  // Comes first, since the mode has to be set before any command reads or writes these streams.
  UseBinaryStandardStreams();
  std::vector<std::string> rest;
  // Skips the program and the command name: "kvlink recv --port 5000" leaves "--port" and "5000".
  for (int i = 2; i < argc; ++i)
    rest.emplace_back(argv[i]);
  // An empty name stands for no command, which Run reports as a usage error.
  std::string name = argc > 1 ? argv[1] : "";
  // Messages name the command when there is one, so a script's log says which call failed.
  std::string who = FindCommand(name) != nullptr ? "kvlink " + name : "kvlink";
  // Handlers are tried in order, so UsageError has to stay ahead of the general one to keep its
  // own exit code and the --help hint.
  try {
    ArgumentReader arguments(rest);
    return Run(name, arguments);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: error: %s (try '%s --help')\n", who.c_str(), error.what(),
                 who.c_str());
    return kExitUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: error: %s\n", who.c_str(), error.what());
    return kExitFailure;
  }
}
