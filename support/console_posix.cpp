// POSIX side of the tool's console.
#include "console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kvlink_tool {
namespace {

std::atomic<bool> interrupted{false};

// Only stores to an atomic: a signal handler may interrupt any code, so locking or allocating here
// could deadlock.
void OnSignal(int) {
  interrupted.store(true);
}

}  // namespace

void InstallInterruptHandler() {
  // Zeroed flags leave SA_RESTART off, so a blocking read that a signal interrupts can fail with
  // EINTR.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool InterruptRequested() {
  return interrupted.load();
}

void UseBinaryStandardStreams() {}

bool StandardInputIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

}  // namespace kvlink_tool
