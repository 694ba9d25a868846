// Win32 side of the tool's console.
#include "console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>

namespace kvlink_tool {
namespace {

std::atomic<bool> interrupted{false};

// Windows calls this on a thread of its own, hence the atomic flag. For Ctrl-C and Ctrl-Break,
// TRUE keeps the default handler from ending the process; FALSE passes other events on to the next
// handler.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    interrupted.store(true);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void InstallInterruptHandler() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool InterruptRequested() {
  return interrupted.load();
}

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

bool StandardInputIsTerminal() {
  // A console's input handle has a console mode; a file's or a pipe's has none.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace kvlink_tool
