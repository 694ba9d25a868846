// The trace facility alone: the switch, the line, unwritable destinations and many writers.
#include "transport/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "testing/environment_scope.h"
#include "testing/trace_lines.h"

namespace kvlink {
namespace {

using testing_support::DroppedLines;
using testing_support::EnvironmentScope;
using testing_support::ParseTraceLine;
using testing_support::ReadLines;
using testing_support::TraceLine;

// A file of this test in the working folder, removed before and after.
class ScratchFile {
 public:
  // The process id keeps test programs that run side by side out of each other's files. The
  // removal matters because a destination is appended to: lines left by an earlier run would count
  // as this one's. Give each test a name of its own, since the sink for a path stays registered
  // for the whole process and opens its file only once.
  explicit ScratchFile(const char* name)
      : path_("trace_test_" + std::to_string(platform::CurrentProcessId()) + "_" + name) {
    std::remove(path_.c_str());
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls until the file holds `count` lines, counting those a trace.dropped line reports.
std::vector<std::string> AwaitLines(const std::string& path, std::size_t count) {
  // The limit is generous because the writer thread can take seconds to start. Past it the lines
  // found so far are returned, so a shortfall shows up in the caller's own checks instead of as a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> lines;
  for (;;) {
    lines = ReadLines(path);
    std::size_t accounted = 0;
    for (const std::string& line : lines) {
      const long long dropped = DroppedLines(ParseTraceLine(line));
      // A report stands for the lines it counts and not for itself, as it was never pushed by a
      // tracer. Six ordinary lines and one report of 5 make 11, not 12.
      accounted += dropped >= 0 ? static_cast<std::size_t>(dropped) : 1;
    }
    if (accounted >= count || std::chrono::steady_clock::now() > deadline) return lines;
    platform::SleepMilliseconds(10);
  }
}

TEST(TraceSwitch, OnlyADestinationTurnsItOn) {
  EnvironmentScope scope(trace::kVariable);
  ScratchFile file("switch.log");
  struct Case {
    const char* value;  // null: not set
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {file.path().c_str(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(not set)" : c.value);
    ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, c.value));
    trace::Tracer tracer;
    tracer.ConfigureServer("typed-server", 5050);
    EXPECT_EQ(tracer.on(), c.on);
    // A null must not reach %s, so the unset case prints "-". Should that case ever turn the trace
    // on, the extra line would fail the count below.
    KVLINK_TRACE_EVENT(tracer, "test.switch", "value=%s", c.value == nullptr ? "-" : c.value);
    tracer.Flush();
  }
  // Only the case that named the file wrote to it.
  const std::vector<std::string> lines = AwaitLines(file.path(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("test.switch value=" + file.path()), std::string::npos) << lines[0];
}

TEST(TraceSwitch, EachConfigureReadsTheVariableAnew) {
  EnvironmentScope scope(trace::kVariable);
  ScratchFile first("first.log");
  ScratchFile second("second.log");
  trace::Tracer tracer;
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, first.path().c_str()));
  tracer.ConfigureServer("plain-server", 1);
  KVLINK_TRACE_EVENT(tracer, "test.where", "n=%d", 1);
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, "0"));
  tracer.ConfigureServer("plain-server", 1);
  EXPECT_FALSE(tracer.on());
  KVLINK_TRACE_EVENT(tracer, "test.where", "n=%d", 2);
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, second.path().c_str()));
  tracer.ConfigureServer("plain-server", 1);
  KVLINK_TRACE_EVENT(tracer, "test.where", "n=%d", 3);
  // This waits only for the second file's sink, the one the tracer is bound to now. The line in
  // the first file was queued through an earlier binding, so only the polling below waits for it.
  tracer.Flush();
  const std::vector<std::string> a = AwaitLines(first.path(), 1);
  const std::vector<std::string> b = AwaitLines(second.path(), 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].find("test.where n=1"), std::string::npos) << a[0];
  EXPECT_NE(b[0].find("test.where n=3"), std::string::npos) << b[0];
}

TEST(TraceLine, StampPidObjectEventAndFacts) {
  EnvironmentScope scope(trace::kVariable);
  ScratchFile file("line.log");
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, file.path().c_str()));
  trace::Tracer server;
  server.ConfigureServer("typed-server", 5050);
  trace::Tracer client;
  client.ConfigureClient("plain-client", "127.0.0.1", 5051);
  KVLINK_TRACE_EVENT(server, "peer.accepted", "connection=%d from=%s", 0, "127.0.0.1:40000");
  KVLINK_TRACE_EVENT(client, "connect.failed", "reason=\"%s\"", "Connection refused (111)");
  // Empty facts leave the line ending in the space that follows the event's name. Write strips it,
  // which is why the third expected text ends right after client.closed.
  KVLINK_TRACE_EVENT(client, "client.closed", "%s", "");
  // Both tracers name the same destination and so share one sink and one queue. Flushing either
  // waits for the lines of both, and the file keeps the order in which they were pushed.
  client.Flush();
  const std::vector<std::string> lines = AwaitLines(file.path(), 3);
  ASSERT_EQ(lines.size(), 3u);
  const std::string pid = std::to_string(platform::CurrentProcessId());
  // What follows the stamp, which must be UTC to the microsecond.
  const std::string expected[] = {
      " pid=" + pid + " typed-server port=5050 peer.accepted connection=0 from=127.0.0.1:40000",
      " pid=" + pid +
          " plain-client peer=127.0.0.1:5051 connect.failed reason=\"Connection refused (111)\"",
      " pid=" + pid + " plain-client peer=127.0.0.1:5051 client.closed",
  };
  for (int i = 0; i < 3; ++i) {
    // The stamp holds no space, so the first one ends it. Its value changes with each run and only
    // its form is checked, while the rest of the line has to match exactly.
    const std::size_t space = lines[i].find(' ');
    ASSERT_NE(space, std::string::npos) << lines[i];
    EXPECT_TRUE(testing_support::IsTraceStamp(lines[i].substr(0, space))) << lines[i];
    EXPECT_EQ(lines[i].substr(space), expected[i]);
  }
}

TEST(TraceLine, LongFactsAreCutToOneLine) {
  EnvironmentScope scope(trace::kVariable);
  ScratchFile file("long.log");
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, file.path().c_str()));
  trace::Tracer tracer;
  tracer.ConfigureServer("typed-server", 7);
  // Three times the limit, so the cut must happen whatever the length of the head. Write keeps at
  // most 1022 characters and then adds the newline, 1023 bytes in all.
  const std::string huge(3 * trace::kMaxLineBytes, 'x');
  KVLINK_TRACE_EVENT(tracer, "test.long", "text=%s", huge.c_str());
  // A second event shows that the cut line kept its newline. Without it the two would run together
  // and be read as one.
  KVLINK_TRACE_EVENT(tracer, "test.after", "n=%d", 1);
  tracer.Flush();
  const std::vector<std::string> lines = AwaitLines(file.path(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), trace::kMaxLineBytes);
  EXPECT_NE(lines[1].find("test.after n=1"), std::string::npos);
}

TEST(TraceDestination, AnUnwritablePathLeavesTheTraceOffAndSilent) {
  EnvironmentScope scope(trace::kVariable);
  ScratchFile plain("not_a_folder");
  { std::ofstream(plain.path()) << "a file, not a folder\n"; }
  // A path below a plain file cannot be opened whatever rights the user has, so the failure does
  // not depend on permissions.
  const std::string inside = plain.path() + "/trace.log";
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, inside.c_str()));
  trace::Tracer tracer;
  tracer.ConfigureServer("typed-server", 5050);
  EXPECT_FALSE(tracer.on());
  KVLINK_TRACE_EVENT(tracer, "test.lost", "n=%d", 1);
  tracer.Flush();
  EXPECT_EQ(ReadLines(plain.path()).size(), 1u);  // untouched
}

// Two engines' tracers, each written from several threads at once: every line arrives whole.
TEST(TraceDestination, LinesOfManyWritersNeverInterleave) {
  EnvironmentScope scope(trace::kVariable);
  ScratchFile file("many.log");
  ASSERT_TRUE(platform::SetEnvironmentText(trace::kVariable, file.path().c_str()));
  trace::Tracer engines[2];
  engines[0].ConfigureServer("typed-server", 5050);
  engines[1].ConfigureClient("typed-client", "127.0.0.1", 5050);
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&engines, t] {
      // Fillers of 40, 53, 66 and 79 letters, 'a' to 'd' by thread, give lines of unequal length,
      // and a piece of another thread's line inside one shows as a wrong letter or length.
      const std::string filler(40 + 13 * t, 'a' + t);
      for (int i = 0; i < kEach; ++i)
        KVLINK_TRACE_EVENT(engines[t % 2], "test.many", "thread=%d n=%d filler=%s", t, i,
                           filler.c_str());
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // The 12000 lines come to far more than the 256 KiB the queue holds, so some may be dropped if
  // the writer falls behind. The count includes those reported as dropped, or this would wait for
  // lines that never come.
  const std::vector<std::string> lines = AwaitLines(file.path(), kThreads * kEach);
  std::map<int, int> last;
  std::size_t written = 0;
  std::size_t dropped = 0;
  for (const std::string& text : lines) {
    const TraceLine line = ParseTraceLine(text);
    ASSERT_TRUE(line.ok) << text;
    const long long count = DroppedLines(line);
    if (count >= 0) {
      dropped += static_cast<std::size_t>(count);
      continue;
    }
    ASSERT_EQ(line.event, "test.many") << text;
    int t = -1;
    int n = -1;
    char filler[128] = {};
    // The width of 127 leaves room for the terminator in the buffer, and the longest filler, 79
    // letters, fits uncut.
    ASSERT_EQ(std::sscanf(line.facts.c_str(), "thread=%d n=%d filler=%127s", &t, &n, filler), 3)
        << text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    // Whole: the object of the thread's engine, and the filler to its last letter.
    EXPECT_EQ(line.kind + " " + line.where,
              t % 2 == 0 ? "typed-server port=5050" : "typed-client peer=127.0.0.1:5050")
        << text;
    EXPECT_EQ(line.facts, "thread=" + std::to_string(t) + " n=" + std::to_string(n) +
                              " filler=" + std::string(40 + 13 * t, 'a' + t))
        << text;
    auto found = last.find(t);
    if (found != last.end()) {
      // Greater, not one more: after n=10 the next may be 14 if 11 to 13 were dropped. For the
      // same reason a thread's first line here need not be n=0.
      EXPECT_GT(n, found->second) << text;  // each thread's own order
    }
    last[t] = n;
    ++written;
  }
  // Each pushed line is either in the file or in a report's count, so the two sums must give
  // exactly 12000. A lost or doubled line breaks this.
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(kThreads * kEach));
  // Guards against a run in which everything was dropped and the checks in the loop saw no line at
  // all.
  EXPECT_GT(written, 0u);
}

}  // namespace
}  // namespace kvlink
