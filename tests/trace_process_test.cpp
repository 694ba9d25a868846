// The trace across processes: two processes appending to one file, and a destination that
// nobody reads. The test program runs itself as the child, chosen by an environment variable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "testing/environment_scope.h"
#include "testing/loopback.h"
#include "testing/trace_lines.h"
#include "tools/test_process.h"
#include "transport/trace.h"
#include "typed/typed_client.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using testing_support::ReadLines;

constexpr const char* kChildVariable = "KVLINK_TRACE_TEST_CHILD";
constexpr int kChildThreads = 4;
constexpr int kChildLinesEach = 2500;

std::string ChildMode() {
  std::string mode;
  platform::GetEnvironmentText(kChildVariable, &mode);
  return mode;
}

std::string OwnProgram() {
#if defined(_WIN32)
  return kvlink_tool_test::OwnFolder() + "trace_test.exe";
#else
  return kvlink_tool_test::OwnFolder() + "trace_test";
#endif
}

// Sets variables for the children this test starts and restores them after.
struct VariablesScope {
  testing_support::EnvironmentScope traceVariable{trace::kVariable};
  testing_support::EnvironmentScope childVariable{kChildVariable};
};

// The child's part: two tracers, written from several threads at once, then waits for the writer.
TEST(TraceChild, WritesLines) {
  if (ChildMode() != "lines") GTEST_SKIP() << "runs as a child of TraceProcesses only";
  trace::Tracer engines[2];
  engines[0].ConfigureServer("plain-server", 5050);
  engines[1].ConfigureClient("plain-client", "127.0.0.1", 5050);
  ASSERT_TRUE(engines[0].on());
  std::vector<std::thread> threads;
  for (int t = 0; t < kChildThreads; ++t) {
    threads.emplace_back([&engines, t] {
      for (int i = 0; i < kChildLinesEach; ++i)
        KVLINK_TRACE_EVENT(engines[t % 2], "test.child", "thread=%d n=%d pad=%s", t, i,
                           "0123456789012345678901234567890123456789");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int i = 0; i < 100; ++i)
    engines[0].Flush();
}

TEST(TraceProcesses, TwoProcessesAppendWholeLinesToOneFile) {
  VariablesScope scope;
  const std::string path =
      "trace_process_test_" + std::to_string(platform::CurrentProcessId()) + ".log";
  std::remove(path.c_str());
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, path.c_str()));
  ASSERT_TRUE(platform::SetEnvironmentText(kChildVariable, "lines"));
  kvlink_tool_test::ChildProcess children[2];
  for (kvlink_tool_test::ChildProcess& child : children)
    ASSERT_TRUE(child.Start(OwnProgram(), {"--gtest_filter=TraceChild.WritesLines"}, "", "", ""));
  for (kvlink_tool_test::ChildProcess& child : children) {
    int status = -1;
    ASSERT_TRUE(child.Wait(120000, &status));
    EXPECT_EQ(status, 0);
  }
  const std::vector<std::string> lines = ReadLines(path);
  std::remove(path.c_str());
  std::map<std::string, std::size_t> accounted;  // by pid
  for (const std::string& text : lines) {
    const testing_support::TraceLine line = testing_support::ParseTraceLine(text);
    ASSERT_TRUE(line.ok) << text;
    const long long dropped = testing_support::DroppedLines(line);
    if (dropped >= 0) {
      accounted[line.pid] += static_cast<std::size_t>(dropped);
      continue;
    }
    // Whole: the object, the event, and the pad to its last digit.
    const std::string object = line.kind + " " + line.where;
    EXPECT_TRUE(object == "plain-server port=5050" || object == "plain-client peer=127.0.0.1:5050")
        << text;
    EXPECT_EQ(line.event, "test.child") << text;
    int t = -1;
    int n = -1;
    char pad[64] = {};
    EXPECT_EQ(std::sscanf(line.facts.c_str(), "thread=%d n=%d pad=%63s", &t, &n, pad), 3) << text;
    EXPECT_EQ(std::string(pad), "0123456789012345678901234567890123456789") << text;
    EXPECT_EQ(line.facts, "thread=" + std::to_string(t) + " n=" + std::to_string(n) +
                              " pad=0123456789012345678901234567890123456789")
        << text;
    ++accounted[line.pid];
  }
  ASSERT_EQ(accounted.size(), 2u);
  for (const auto& entry : accounted)
    EXPECT_EQ(entry.second, static_cast<std::size_t>(kChildThreads * kChildLinesEach))
        << "pid " << entry.first;
}

// The child's part: a round of the engine that would write a dozen lines, a refused connect too.
TEST(TraceChild, RunsTheEngine) {
  if (ChildMode() != "engine") GTEST_SKIP() << "runs as a child of TraceProcesses only";
  CKvQVPIPEServer server;
  const uint16_t port = testing_support::StartOnTestPort([&](uint16_t free) {
    if (server.Start(free) == S_OK) return true;
    server.Stop();
    return false;
  });
  ASSERT_NE(port, 0);
  CKvQVPIPEClient client;
  ASSERT_EQ(client.Open(testing_support::kLoopback, port), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  ASSERT_EQ(client.SendTyped(0, "abc", 3), S_OK);
  ASSERT_EQ(client.SendTyped(5, "abc", 3), S_OK);  // refused by the server
  char out[8];
  int32_t length = 0;
  ASSERT_EQ(server.Read(0, 0, out, &length), S_OK);
  ASSERT_EQ(client.Disconnect(), S_OK);
  testing_support::RefusingPort refusing;
  CKvQVPIPEClient refused;
  ASSERT_EQ(refused.Open(testing_support::kLoopback, refusing.port()), S_OK);
  ASSERT_EQ(refused.Connect(), E_FAIL);
  ASSERT_EQ(server.Stop(), S_OK);
}

std::string Contents(const std::string& path) {
  std::string text;
  for (const std::string& line : ReadLines(path))
    text += line + "\n";
  return text;
}

// Off unless the variable names a destination: the child's standard error stays empty.
TEST(TraceProcesses, NothingIsWrittenUnlessTheVariableAsks) {
  VariablesScope scope;
  struct Case {
    const char* value;  // null: not set
    bool lines;
  };
  for (const Case& c :
       {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"stderr", true}}) {
    SCOPED_TRACE(c.value == nullptr ? "(not set)" : c.value);
    const std::string base = "trace_process_test_" + std::to_string(platform::CurrentProcessId());
    const std::string out = base + ".out";
    const std::string err = base + ".err";
    ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, c.value));
    ASSERT_TRUE(platform::SetEnvironmentText(kChildVariable, "engine"));
    int status = -1;
    std::string output;
    std::string errors;
    // Under Wine on a loaded machine a child that exited 0 has now and then left its output
    // file empty; such a run says nothing either way and is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      kvlink_tool_test::ChildProcess child;
      ASSERT_TRUE(
          child.Start(OwnProgram(), {"--gtest_filter=TraceChild.RunsTheEngine"}, "", out, err));
      ASSERT_TRUE(child.Wait(120000, &status));
      output = Contents(out);
      errors = Contents(err);
      std::remove(out.c_str());
      std::remove(err.c_str());
      if (status != 0 || !output.empty()) break;
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    if (c.lines) {
      for (const char* event : {" server.started ", " peer.accepted ", " frame.refused ",
                                " connect.failed ", " server.stopped"}) {
        EXPECT_NE(errors.find(event), std::string::npos) << event << " in:\n" << errors;
      }
    } else {
      EXPECT_EQ(errors, "");
    }
  }
}

#if !defined(_WIN32)
// A pipe nobody reads: the writer blocks, the threads that see events do not; what did not fit
// is counted and reported once the pipe drains.
TEST(TraceProcesses, AFullDestinationNeverHoldsTheEventsThread) {
  VariablesScope scope;
  const std::string path =
      "trace_process_test_" + std::to_string(platform::CurrentProcessId()) + ".fifo";
  std::remove(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, path.c_str()));
  trace::Tracer tracer;
  tracer.ConfigureServer("typed-server", 5050);
  ASSERT_TRUE(tracer.on());
  constexpr int kLines = 20000;  // about 2 MB: far beyond the pipe and the queue
  for (int i = 0; i < kLines; ++i)
    KVLINK_TRACE_EVENT(tracer, "test.full", "n=%d pad=%s", i,
                       "01234567890123456789012345678901234567890123456789");
  tracer.Flush();  // bounded: returns although the writer is stuck
  std::string text;
  std::size_t written = 0;
  std::size_t dropped = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (written + dropped < static_cast<std::size_t>(kLines) &&
         std::chrono::steady_clock::now() < deadline) {
    char buffer[65536];
    const ssize_t got = read(reader, buffer, sizeof buffer);
    if (got <= 0) {
      platform::SleepMilliseconds(5);
      continue;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline;
    while ((newline = text.find('\n')) != std::string::npos) {
      const std::string line = text.substr(0, newline);
      text.erase(0, newline + 1);
      const long long count = testing_support::DroppedLines(testing_support::ParseTraceLine(line));
      if (count >= 0) {
        dropped += static_cast<std::size_t>(count);
      } else {
        EXPECT_NE(line.find(" test.full n="), std::string::npos) << line;
        ++written;
      }
    }
  }
  close(reader);
  std::remove(path.c_str());
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(kLines));
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(written, 0u);
}
#endif

}  // namespace
}  // namespace kvlink
