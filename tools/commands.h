// The tool's commands, each described once: main lists them, prints their help and runs them.
#ifndef KVLINK_TOOLS_COMMANDS_H_
#define KVLINK_TOOLS_COMMANDS_H_

#include "cli.h"
#include "kvlink.h"
#include "platform/environment.h"

namespace kvlink_tool {

struct Command {
  const char* name;
  const char* summary;  // one line of the tool's usage
  const char* help;     // for 'kvlink help NAME' and 'kvlink NAME --help'
  // Returns an exit code (cli.h) or throws UsageError/RuntimeFailure.
  int (*run)(ArgumentReader& arguments);
};

extern const Command kDemoCommand;
extern const Command kRecvCommand;
extern const Command kSendCommand;
extern const Command kBenchCommand;  // only in builds with the bench

// Largest payloads the library takes in one frame: a typed frame's data block, and the plain
// server's buffer less the plain frame's 7 bytes of header and terminator.
constexpr long long kMaxTypedPayload = KVLINK_MAX_PAYLOAD;
constexpr long long kMaxPlainPayload = 8294393;

// --trace: the library reads KVLINK_TRACE at each Start and Open, so set before either.
inline void EnableLibraryTrace() {
  kvlink::platform::SetEnvironmentText("KVLINK_TRACE", "stderr");
}

}  // namespace kvlink_tool

#endif  // KVLINK_TOOLS_COMMANDS_H_
