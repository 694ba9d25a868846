// The tool's console: Ctrl-C (and SIGTERM on POSIX), binary standard streams, an immediate exit.
#ifndef KVLINK_SUPPORT_CONSOLE_H_
#define KVLINK_SUPPORT_CONSOLE_H_

#include <cstdio>
#include <cstdlib>

namespace kvlink_tool {

// Ctrl-C (and SIGTERM on POSIX) sets a flag instead of ending the process.
void InstallInterruptHandler();
bool InterruptRequested();

// Standard input and output carry bytes unchanged (no CR/LF translation on Windows).
void UseBinaryStandardStreams();

// True when standard input is a terminal (a person types), not a file or a pipe.
bool StandardInputIsTerminal();

// Ends the process at once with `code`, after flushing standard output and error; threads that
// still wait inside the library are not joined.
[[noreturn]] inline void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace kvlink_tool

#endif  // KVLINK_SUPPORT_CONSOLE_H_
