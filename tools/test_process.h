// Runs the kvlink tool as a child process for the tool's tests, with its standard streams
// tied to files. On Windows the child is a Windows process too, so under Wine both run there.
#ifndef KVLINK_TOOLS_TEST_PROCESS_H_
#define KVLINK_TOOLS_TEST_PROCESS_H_

#include <string>
#include <vector>

namespace kvlink_tool_test {

// The folder this test program lives in, with a trailing separator.
std::string OwnFolder();

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `arguments`; empty file names mean the null device for stdin and
  // discarding for the outputs.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::string& stdinFile, const std::string& stdoutFile,
             const std::string& stderrFile);
  // Waits up to timeoutMs; true with *exitCode set if it ended, false if it still runs.
  bool Wait(int timeoutMs, int* exitCode);
  // Asks the child to stop as Ctrl-C would (SIGINT; Ctrl-Break on Windows); false if it cannot.
  bool Interrupt();
  void Kill();

 private:
  bool running_ = false;
#if defined(_WIN32)
  void* process_ = nullptr;
  unsigned long processId_ = 0;
  bool sharesConsole_ = false;
#else
  int pid_ = -1;
#endif
};

}  // namespace kvlink_tool_test

#endif  // KVLINK_TOOLS_TEST_PROCESS_H_
