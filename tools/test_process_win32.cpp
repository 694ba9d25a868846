// Win32 child processes for the tool's tests.
#include "test_process.h"

#include <windows.h>

namespace kvlink_tool_test {
namespace {

// One argument quoted the way the C runtime splits a command line.
std::string Quote(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

HANDLE OpenInherited(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  const char* name = path.empty() ? "NUL" : path.c_str();
  return CreateFileA(name, write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::string OwnFolder() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  std::size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? ".\\" : text.substr(0, slash + 1);
}

ChildProcess::~ChildProcess() {
  if (running_) Kill();
  if (process_ != nullptr) CloseHandle(static_cast<HANDLE>(process_));
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& stdinFile, const std::string& stdoutFile,
                         const std::string& stderrFile) {
  std::string commandLine = Quote(program);
  for (const std::string& argument : arguments)
    commandLine += " " + Quote(argument);
  HANDLE in = OpenInherited(stdinFile, false);
  HANDLE out = OpenInherited(stdoutFile, true);
  HANDLE err = OpenInherited(stderrFile, true);
  bool started = false;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // With a console to share, the child gets its own process group so a Ctrl-Break can be
    // aimed at it alone; without one (Wine under ctest) it must not open a console of its own.
    sharesConsole_ = GetConsoleWindow() != nullptr;
    DWORD flags = sharesConsole_ ? CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW;
    started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags,
                             nullptr, nullptr, &startup, &info) != 0;
    if (started) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
      processId_ = info.dwProcessId;
      running_ = true;
    }
  }
  for (HANDLE handle : {in, out, err}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  return started;
}

bool ChildProcess::Wait(int timeoutMs, int* exitCode) {
  if (!running_) return false;
  if (WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeoutMs)) !=
      WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  *exitCode = static_cast<int>(code);
  running_ = false;
  return true;
}

// A console control event cannot be aimed at one child here; the tests skip this on Windows.
bool ChildProcess::Interrupt() {
  return false;
}

void ChildProcess::Kill() {
  if (!running_) return;
  TerminateProcess(static_cast<HANDLE>(process_), 1);
  WaitForSingleObject(static_cast<HANDLE>(process_), 5000);
  running_ = false;
}

}  // namespace kvlink_tool_test
