// The tool's commands. Each returns an exit code (cli.h) or throws UsageError/RuntimeFailure.
#ifndef KVLINK_TOOLS_COMMANDS_H_
#define KVLINK_TOOLS_COMMANDS_H_

#include "cli.h"
#include "kvlink.h"

namespace kvlink_tool {

int RunDemo(ArgumentReader& arguments);
int RunRecv(ArgumentReader& arguments);
int RunSend(ArgumentReader& arguments);
int RunBench(ArgumentReader& arguments);

// Largest payloads the library takes in one frame: a typed frame's data block, and the plain
// server's buffer less the plain frame's 7 bytes of header and terminator.
constexpr long long kMaxTypedPayload = KVLINK_MAX_PAYLOAD;
constexpr long long kMaxPlainPayload = 8294393;

}  // namespace kvlink_tool

#endif  // KVLINK_TOOLS_COMMANDS_H_
