// POSIX child processes for the tool's tests.
#include "test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kvlink_tool_test {

std::string OwnFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "./";
  std::string text(path, static_cast<std::size_t>(length));
  return text.substr(0, text.rfind('/') + 1);
}

ChildProcess::~ChildProcess() {
  if (running_) Kill();
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& stdinFile, const std::string& stdoutFile,
                         const std::string& stderrFile) {
  // Built before the fork, so the child has only to open files and exec. The pointers borrow from
  // program and arguments, which outlive the call, and the closing null is how execv finds the end
  // of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int in = open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
    int out = open(stdoutFile.empty() ? "/dev/null" : stdoutFile.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child cannot hand an error back from here, so a file that will not open ends it with
    // 127, as does a failed exec below: Start still returns true and Wait reports 127. _exit skips
    // the exit handlers and stream buffers copied from the parent.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  running_ = true;
  return true;
}

bool ChildProcess::Wait(int timeoutMs, int* exitCode) {
  if (!running_) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // waitpid has reaped the child, so its pid may be reused and must not be signalled again. A
      // child ended by SIGKILL, signal 9, reports 128 + 9 = 137.
      running_ = false;
      *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::Interrupt() {
  return running_ && kill(pid_, SIGINT) == 0;
}

void ChildProcess::Kill() {
  if (!running_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  running_ = false;
}

}  // namespace kvlink_tool_test
