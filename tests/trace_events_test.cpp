// Each kind of trace event: a fixture makes it happen, and the test reads its line and facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/client_core.h"
#include "plain/socket_client.h"
#include "plain/socket_server.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "testing/client_link.h"
#include "testing/environment_scope.h"
#include "testing/loopback.h"
#include "testing/message_recorder.h"
#include "testing/server_peers.h"
#include "testing/wire.h"
#include "transport/trace.h"
#include "typed/typed_client.h"
#include "typed/typed_server.h"
#if !defined(_WIN32)
#include "testing/posix_faults.h"
#endif

namespace kvlink {
namespace {

using testing_support::Bytes;
using testing_support::EnvironmentScope;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::NetworkScope;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::RecordingHandler;
using testing_support::RefusingPort;
using testing_support::RunningUnderWine;
using testing_support::StartOnTestPort;
using testing_support::WaitUntil;

// Under Wine a process's first worker thread can take many seconds to start.
constexpr int kPatienceMs = 30000;

// One line of the trace, cut into its fields.
struct Line {
  // The whole line as read. It is empty only in a Line that nothing filled, so the tests take an
  // empty text to mean that no such line came.
  std::string text;
  std::string kind;   // typed-server
  std::string where;  // port=5050, peer=127.0.0.1:5050
  std::string event;
  // A key that appears twice in one line keeps its last value.
  std::map<std::string, std::string> facts;  // quotes taken off

  // The missing text is a static, so a reference can be returned in either case, and it tells an
  // absent fact apart from one that is present but empty. A found value lives only as long as this
  // Line.
  const std::string& fact(const std::string& key) const {
    static const std::string kMissing = "(missing)";
    auto found = facts.find(key);
    return found == facts.end() ? kMissing : found->second;
  }
  // An absent fact or one that is no number reads as 0, because atoll stops at the first character
  // it cannot use. A test that must tell absent from zero compares fact() with "0" instead.
  long long number(const std::string& key) const { return std::atoll(fact(key).c_str()); }
};

// Cuts the text at spaces outside quotes and goes by position: the first two fields are kept only
// in text, the next three are kind, where and event, and the rest are key=value facts.
Line Parse(const std::string& text) {
  Line line;
  line.text = text;
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    bool quoted = false;
    // A space inside quotes does not end the field, so reason="Address already in use (98)" stays
    // one field. Each quote mark flips the state and stays in the field until the value is
    // unquoted below.
    while (end < text.size() && (quoted || text[end] != ' ')) {
      if (text[end] == '"') quoted = !quoted;
      ++end;
    }
    fields.push_back(text.substr(at, end - at));
    // Steps over the space. After the last field this is one past the end of the text, which ends
    // the loop.
    at = end + 1;
  }
  // A line too short to have an event keeps its text alone. Its empty event matches no name that
  // Await is asked for, yet Dump still prints it.
  if (fields.size() < 5) return line;
  line.kind = fields[2];
  line.where = fields[3];
  line.event = fields[4];
  for (std::size_t i = 5; i < fields.size(); ++i) {
    // The first equals sign splits the field, so a value may hold others. A field without one is
    // passed over.
    const std::size_t equals = fields[i].find('=');
    if (equals == std::string::npos) continue;
    std::string value = fields[i].substr(equals + 1);
    // A lone quote mark is both front and back of its value; the length check leaves it as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    line.facts[fields[i].substr(0, equals)] = value;
  }
  return line;
}

// The parameter is an unsigned char because tolower is undefined for a negative value, which a
// plain char above 127 can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Points KVLINK_TRACE at the program's trace file for one test, and reads back the lines written
// since. One file serves every test, since a process keeps each destination it has opened.
class TraceFile {
 public:
  // Counting the lines already there hides what earlier tests wrote, so event names and connection
  // numbers can repeat from test to test. Tests make this object before their servers and clients,
  // so that those find the variable set.
  TraceFile() : variable_(trace::kVariable, Path().c_str()), skip_(AllLines().size()) {}
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // The lambda runs once, at the first call: it removes a file left by an earlier process with the
  // same id, then fixes the name for the rest of the run. The name is relative to the working
  // directory.
  static const std::string& Path() {
    static const std::string path = [] {
      const std::string made =
          "trace_events_test_" + std::to_string(platform::CurrentProcessId()) + ".log";
      std::remove(made.c_str());
      return made;
    }();
    return path;
  }
  // Reads the file afresh on each call and drops the lines that were there at construction. The
  // min keeps the erase in range if the file has fewer lines than that, or cannot be opened and
  // gives none.
  std::vector<Line> Lines() const {
    std::vector<Line> lines = AllLines();
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, lines.size())));
    return lines;
  }
  // The first line of `event` for which `match` holds, waited for; an empty Line if none came.
  Line Await(const std::string& event, const std::function<bool(const Line&)>& match = nullptr,
             int timeoutMs = kPatienceMs) const {
    // Filled in by the lambda below on a match. After a timeout it stays empty and its facts read
    // "(missing)", so the caller's own checks fail and can print the trace.
    Line found;
    WaitUntil(
        [&] {
          // Every try starts again from this test's first line. Two calls with the same event and
          // match therefore give the same line, and a later one of that kind needs a narrower
          // match.
          for (const Line& line : Lines()) {
            // The event name is compared first, so match sees only lines of that event. An empty
            // function accepts the first of them.
            if (line.event == event && (!match || match(line))) {
              found = line;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
    return found;
  }
  // Meant for the message of a failed check: GoogleTest evaluates what is streamed into an
  // assertion only when it fails, so a passing test does not pay for this extra read.
  std::string Dump() const {
    std::string text;
    for (const Line& line : Lines())
      text += line.text + "\n";
    return text;
  }

 private:
  // A file that cannot be opened gives no lines rather than an error, which is the normal state
  // before the first event of the run is written.
  static std::vector<Line> AllLines() {
    std::vector<Line> lines;
    std::ifstream in(Path(), std::ios::binary);
    std::string text;
    while (std::getline(in, text))
      lines.push_back(Parse(text));
    return lines;
  }

  const EnvironmentScope variable_;
  const std::size_t skip_;
};

// The program's trace file goes once every test is done.
class RemoveTraceFile : public ::testing::Environment {
 public:
  void TearDown() override { std::remove(TraceFile::Path().c_str()); }
};
// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership of the object and deletes it; this pointer must not.
const ::testing::Environment* const kRemoveTraceFile =
    ::testing::AddGlobalTestEnvironment(new RemoveTraceFile);

// The id is captured by value, so the returned function can outlive this call. Numbers start again
// at 0 with each server, so a match means something only within one test's lines.
std::function<bool(const Line&)> Connection(long long id) {
  return [id](const Line& line) { return line.number("connection") == id; };
}

template <typename Server>
uint16_t StartServer(Server* server, std::function<KvResult(Server*, uint16_t)> start) {
  // The callback is tried with one port after another until it returns true. A failed Start is
  // followed by Stop, so that the same server object can be started again on the next port. The
  // callers take a result of 0 to mean that no port worked.
  return StartOnTestPort([&](uint16_t port) {
    if (start(server, port) == S_OK) return true;
    server->Stop();
    return false;
  });
}

// The template argument is spelled out because a lambda is not a std::function: the compiler could
// not deduce Server from it, but converts it once Server is given.
uint16_t StartTyped(CKvQVPIPEServer* server) {
  return StartServer<CKvQVPIPEServer>(server,
                                      [](CKvQVPIPEServer* s, uint16_t p) { return s->Start(p); });
}

// The server calls the handler from its own side while it runs, so the handler has to outlive it.
// Tests declare the handler before the server, which destroys them in the right order.
uint16_t StartPlain(CKvSocketServer* server, MessageHandler* handler) {
  return StartServer<CKvSocketServer>(
      server, [handler](CKvSocketServer* s, uint16_t p) { return s->Start(nullptr, p, handler); });
}

// Compared with the whole where field, so port 505 cannot match a line of port 5050.
std::string PortFact(uint16_t port) {
  return "port=" + std::to_string(port);
}

// A typed server on a test port and a raw peer connected to it, for the tests that feed it
// bytes by hand.
struct TypedServerAndPeer {
  explicit TypedServerAndPeer(BlockPool::Allocate allocate = &BlockPool::AllocateBlock)
      : server(allocate) {}

  // Starts the server and connects the peer; a failure says which step failed.
  ::testing::AssertionResult Start() {
    port = StartTyped(&server);
    // GoogleTest's fatal assertions work only in functions that return void. The failure goes back
    // as a result instead, and the test's ASSERT_TRUE prints it and stops.
    if (port == 0) return ::testing::AssertionFailure() << "the server found no test port";
    if (!peer.Connect(port)) return ::testing::AssertionFailure() << "the peer did not connect";
    return ::testing::AssertionSuccess();
  }

  // Members are destroyed in reverse order, so a test that returns early lets the peer go before
  // the server.
  CKvQVPIPEServer server;
  RawPeer peer;
  uint16_t port = 0;
};

TEST(TraceEvents, ServersSayTheyStartedAndStopped) {
  TraceFile trace;
  CKvQVPIPEServer typed;
  RecordingHandler handler;
  CKvSocketServer plain;
  const uint16_t typedPort = StartTyped(&typed);
  const uint16_t plainPort = StartPlain(&plain, &handler);
  ASSERT_NE(typedPort, 0);
  ASSERT_NE(plainPort, 0);
  ASSERT_EQ(typed.Stop(), S_OK);
  ASSERT_EQ(plain.Stop(), S_OK);
  struct Case {
    const char* kind;
    uint16_t port;
  };
  for (const Case& c : {Case{"typed-server", typedPort}, Case{"plain-server", plainPort}}) {
    SCOPED_TRACE(c.kind);
    // Both servers write to the same file, and the walk to a free port may leave lines for other
    // ports, so kind and port must both match.
    auto ours = [&](const Line& line) {
      return line.kind == c.kind && line.where == PortFact(c.port);
    };
    const Line started = trace.Await("server.started", ours);
    EXPECT_EQ(started.fact("listening"), "yes") << trace.Dump();
    EXPECT_EQ(started.fact("slots"), "32");
    EXPECT_FALSE(trace.Await("server.stopped", ours).text.empty()) << trace.Dump();
  }
}

TEST(TraceEvents, AStartThatCannotListenSaysWhy) {
  TraceFile trace;
  CKvQVPIPEServer first;
  // The first server keeps the port until the end of the test, which is what makes the second
  // one's Start fail.
  const uint16_t port = StartTyped(&first);
  ASSERT_NE(port, 0);
  CKvQVPIPEServer second;
  ASSERT_EQ(second.Start(port), E_FAIL);
  // The walk to a free port may have met ports that another run holds: each said so too.
  const Line failed = trace.Await("server.start-failed",
                                  [&](const Line& line) { return line.where == PortFact(port); });
  EXPECT_FALSE(failed.text.empty()) << trace.Dump();
  EXPECT_EQ(failed.fact("step"), "listen");
  // The system's own words and number, as "Address already in use (98)".
  EXPECT_NE(failed.fact("reason").find(" ("), std::string::npos) << failed.text;
  // The placeholder "(missing)" also ends in a bracket, but it has no space before the opening
  // one, so the check above already fails for it.
  EXPECT_EQ(failed.fact("reason").back(), ')') << failed.text;
  first.Stop();
}

TEST(TraceEvents, APeerIsAcceptedFollowedAndLetGoWithWhatItBrought) {
  TraceFile trace;
  CKvQVPIPEServer server;
  const uint16_t port = StartTyped(&server);
  ASSERT_NE(port, 0);
  CKvQVPIPEClient client;
  ASSERT_EQ(client.Open(kLoopback, port), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  const Bytes payloads[] = {PatternBytes(100, 1), PatternBytes(5000, 2), PatternBytes(1, 3)};
  long long bytes = 0;
  for (int i = 0; i < 3; ++i) {
    // The types go 0, 1, 0: the 5000-byte payload is number 0 of type 1, and the 1-byte payload is
    // number 1 of type 0.
    ASSERT_EQ(client.SendTyped(i == 1 ? 1 : 0, payloads[i].data(),
                               static_cast<int32_t>(payloads[i].size())),
              S_OK);
    // Adds up to 112 + 5012 + 13 = 5137, the figure the release line must show: the server counts
    // whole frames, not payloads.
    bytes += static_cast<long long>(payloads[i].size()) + 12;  // header 11, terminator 1
  }
  std::vector<unsigned char> out(8192);
  int32_t length = 0;
  // Number 1 of type 0 was sent last, and one connection delivers in order, so once it can be read
  // the other two are in as well. The buffer of 8192 has room for the largest payload, 5000.
  ASSERT_EQ(server.Read(0, 1, out.data(), &length), S_OK);  // all three have come
  ASSERT_EQ(server.Read(1, 0, out.data(), &length), S_OK);
  ASSERT_EQ(client.Disconnect(), S_OK);
  const Line accepted = trace.Await("peer.accepted");
  EXPECT_EQ(accepted.fact("connection"), "0") << trace.Dump();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // port after it is the client's own, which the system chose.
  EXPECT_EQ(accepted.fact("from").rfind("127.0.0.1:", 0), 0u) << accepted.text;
  EXPECT_EQ(trace.Await("peer.followed").fact("connection"), "0");
  const Line released = trace.Await("peer.released");
  EXPECT_EQ(released.fact("why"), "ended") << trace.Dump();
  EXPECT_EQ(released.number("frames"), 3);
  EXPECT_EQ(released.number("bytes"), bytes);
  EXPECT_EQ(released.number("half-frame"), 0);
  // The client's side of the same connection.
  const Line connected = trace.Await("client.connected");
  EXPECT_EQ(connected.kind, "typed-client");
  EXPECT_EQ(connected.where, "peer=127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(trace.Await("client.disconnected").text.empty());
  server.Stop();
}

TEST(TraceEvents, ANewerPeerWaitsBehindTheOlderOneUntilItIsQuiet) {
  TraceFile trace;
  CKvQVPIPEServer server;
  const uint16_t port = StartTyped(&server);
  ASSERT_NE(port, 0);
  CKvQVPIPEClient older;
  CKvQVPIPEClient newer;
  ASSERT_EQ(older.Open(kLoopback, port), S_OK);
  ASSERT_EQ(older.Connect(), S_OK);
  const Bytes payload = PatternBytes(10, 7);
  ASSERT_EQ(older.SendTyped(0, payload.data(), 10), S_OK);
  // Waiting here before the newer client connects settles the numbering: the older connection is 0
  // and the newer one 1.
  ASSERT_FALSE(trace.Await("peer.followed", Connection(0)).text.empty()) << trace.Dump();
  ASSERT_EQ(newer.Open(kLoopback, port), S_OK);
  ASSERT_EQ(newer.Connect(), S_OK);
  ASSERT_EQ(newer.SendTyped(0, payload.data(), 10), S_OK);
  std::vector<unsigned char> out(64);
  int32_t length = 0;
  // Numbers of a type run on across connections: the older peer's frame is number 0 and the newer
  // one's number 1. Both payloads are the same, so only the number shows whose frame this is.
  ASSERT_EQ(server.Read(0, 1, out.data(), &length), S_OK);  // the newer one's frame
  const Line queued = trace.Await("peer.queued");
  EXPECT_EQ(queued.fact("connection"), "1") << trace.Dump();
  EXPECT_EQ(queued.fact("behind"), "0");
  EXPECT_EQ(queued.fact("waiting"), "1");
  const Line released = trace.Await("peer.released", Connection(0));
  // The older client is still connected at this point, so its silence, not a close, is what let
  // the newer one in.
  EXPECT_EQ(released.fact("why"), "quiet") << trace.Dump();
  EXPECT_EQ(released.number("frames"), 1);
  EXPECT_FALSE(trace.Await("peer.followed", Connection(1)).text.empty()) << trace.Dump();
  older.Disconnect();
  newer.Disconnect();
  server.Stop();
}

// An older peer that keeps sending is read for 5 s at most while a newer one waits.
TEST(TraceEvents, AnOlderPeerThatNeverGoesQuietIsLetGoAtTheCap) {
  TraceFile trace;
  TypedServerAndPeer fixture;
  ASSERT_TRUE(fixture.Start());
  RawPeer& older = fixture.peer;
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    // A frame every 50 ms keeps the older peer from counting as quiet. The loop also ends by
    // itself when a send fails, as it may once the server has let this peer go.
    while (!stop && older.SendAll(wire::TypedFrame(0, PatternBytes(4, 1))))
      platform::SleepMilliseconds(50);
  });
  ASSERT_FALSE(trace.Await("peer.followed", Connection(0)).text.empty()) << trace.Dump();
  RawPeer newer;
  ASSERT_TRUE(newer.Connect(fixture.port));
  const Line released = trace.Await("peer.released", Connection(0));
  // The talker uses the fixture's peer and the local flag, so it is joined while both still exist.
  stop = true;
  talker.join();
  EXPECT_EQ(released.fact("why"), "cap") << trace.Dump();
  // At one frame per 50 ms, 5 s allow about 100 frames. Asking for more than 10 leaves room for a
  // slow machine and still shows that the peer was read for a good while.
  EXPECT_GT(released.number("frames"), 10);
  EXPECT_FALSE(trace.Await("peer.followed", Connection(1)).text.empty()) << trace.Dump();
  fixture.server.Stop();
}

// A peer that leaves part way through a frame, in order or with a reset.
TEST(TraceEvents, APeerThatLeavesMidFrameDropsItsHalfFrame) {
  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case& c : {Case{"close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    // A new TraceFile for each case skips the lines of the case before, so the awaits below cannot
    // pick up the earlier peer's release.
    TraceFile trace;
    TypedServerAndPeer fixture;
    ASSERT_TRUE(fixture.Start());
    const Bytes whole = wire::TypedFrame(0, PatternBytes(40, 1));
    // The whole frame is 40 + 12 = 52 bytes. These 20 are its 11-byte header and 9 bytes of
    // payload, enough for the server to know that a frame has begun.
    const Bytes half(whole.begin(), whole.begin() + 20);
    ASSERT_TRUE(fixture.peer.SendAll(whole));
    ASSERT_TRUE(fixture.peer.SendAll(half));
    std::vector<unsigned char> out(64);
    int32_t length = 0;
    ASSERT_EQ(fixture.server.Read(0, 0, out.data(), &length), S_OK);
    // A reset may discard bytes the server has not read yet. Without the pause the half frame
    // could be lost on the way, and the counts below would come up short.
    platform::SleepMilliseconds(200);  // the half frame is held before the peer goes
    if (c.reset) {
      fixture.peer.Reset();
    } else {
      fixture.peer.Close();
    }
    const Line released = trace.Await("peer.released");
    // Wine's sockets read a reset as an orderly close.
    EXPECT_EQ(released.fact("why"), c.reset && !RunningUnderWine() ? "reset" : "ended")
        << trace.Dump();
    if (c.reset && !RunningUnderWine()) {
      EXPECT_NE(released.fact("reason"), "(missing)") << released.text;
    }
    EXPECT_EQ(released.number("frames"), 1);
    // 52 + 20 = 72: bytes that never made a complete frame are counted too, while the frame count
    // stays at 1.
    EXPECT_EQ(released.number("bytes"), static_cast<long long>(whole.size() + half.size()));
    EXPECT_EQ(released.number("half-frame"), 20);
    fixture.server.Stop();
  }
}

// Bytes that break a frame rule: which rule, how many bytes, where, and the header's first bytes.
TEST(TraceEvents, MalformedBytesAreDroppedWithTheRuleTheyBroke) {
  // Sent ahead of some of the bad bytes, to show that the position counts from the start of the
  // stream. The typed frame takes 8 + 12 = 20 bytes and the plain one 6 + 8 + 1 = 15, hence the
  // positions 20 and 15 in the table.
  const Bytes good = wire::TypedFrame(0, PatternBytes(8, 1));
  const Bytes goodPlain = wire::PlainFrame(PatternBytes(8, 1));
  // The first argument is taken by value, so the good frames stay whole for the other cases.
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Thirteen bytes, more than either header. A typed server shows the first 11 in hex, "hello
  // world", and a plain one the first 6, "hello " with its space.
  const Bytes garbage = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'};
  struct Case {
    const char* name;
    bool typed;
    Bytes bytes;
    std::string rule;
    long long position;
    std::string header;
  };
  // Headers are written high byte first: TypedHeader(5, 3, 0, 0) gives 0005, 00000003, 00,
  // 00000000. Where the bad frame comes first the position is 0. In the terminator case it is 15,
  // the start of the frame whose end is wrong, not the place of the wrong byte.
  const Case cases[] = {
      {"typed magic", true, join(good, garbage), "magic", 20, "68656c6c6f20776f726c64"},
      {"typed lengths", true, join(wire::TypedHeader(5, 3, 0, 0), Bytes(2, 0)), "lengths", 0,
       "0005000000030000000000"},
      {"typed largest", true, join(wire::TypedHeader(5, 0x7ffffff0, 0, 0x7fffffe6), Bytes(2, 0)),
       "largest-frame", 0, "00057ffffff0007fffffe6"},
      {"plain magic", false, join(goodPlain, garbage), "magic", 15, "68656c6c6f20"},
      {"plain terminator", false, join(goodPlain, wire::PlainFrame(PatternBytes(3, 2), '#')),
       "terminator", 15, "000500000003"},
      {"plain largest", false, join(wire::PlainHeader(5, 0x7ffffff0), Bytes(2, 0)), "largest-frame",
       0, "00057ffffff0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceFile trace;
    CKvQVPIPEServer typed;
    RecordingHandler handler;
    CKvSocketServer plain;
    // Only one of the two servers is started in each case; Stop is called on both at the end, with
    // the result ignored.
    const uint16_t port = c.typed ? StartTyped(&typed) : StartPlain(&plain, &handler);
    ASSERT_NE(port, 0);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SendAll(c.bytes));
    const Line malformed = trace.Await("stream.malformed");
    EXPECT_EQ(malformed.kind, c.typed ? "typed-server" : "plain-server") << trace.Dump();
    EXPECT_EQ(malformed.fact("rule"), c.rule) << malformed.text;
    EXPECT_EQ(malformed.number("position"), c.position) << malformed.text;
    // Everything from the start of the bad frame is dropped. For the typed magic case that is 33 -
    // 20 = 13 bytes; for the plain terminator case it is 25 - 15 = 10.
    EXPECT_EQ(malformed.number("bytes"), static_cast<long long>(c.bytes.size()) - c.position)
        << malformed.text;
    EXPECT_EQ(malformed.fact("header"), c.header) << malformed.text;
    peer.Close();
    typed.Stop();
    plain.Stop();
  }
}

TEST(TraceEvents, ATypedFrameOfAnotherTypeIsRefused) {
  TraceFile trace;
  TypedServerAndPeer fixture;
  ASSERT_TRUE(fixture.Start());
  ASSERT_TRUE(fixture.peer.SendAll(wire::TypedFrame(2, PatternBytes(30, 1))));
  ASSERT_TRUE(fixture.peer.SendAll(wire::TypedFrame(0, PatternBytes(5, 1))));
  std::vector<unsigned char> out(64);
  int32_t length = 0;
  // The good frame follows the refused one on the same connection, so reading it shows that the
  // server has already dealt with the other.
  ASSERT_EQ(fixture.server.Read(0, 0, out.data(), &length), S_OK);
  EXPECT_EQ(length, 5);  // the refused one took no number
  const Line refused = trace.Await("frame.refused");
  EXPECT_EQ(refused.fact("type"), "2") << trace.Dump();
  // The payload alone, without the 12 bytes of header and terminator.
  EXPECT_EQ(refused.fact("payload"), "30");
  EXPECT_EQ(refused.fact("why"), "type");
  fixture.server.Stop();
}

// A refused frame whose header and payload come in different deliveries is refused once.
TEST(TraceEvents, ARefusedFrameThatSpansDeliveriesIsRefusedOnce) {
  TraceFile trace;
  TypedServerAndPeer fixture;
  ASSERT_TRUE(fixture.Start());
  // 3000 + 12 = 3012 bytes. The first 100 hold the complete header and 89 bytes of payload, so the
  // type is known long before the frame ends.
  const Bytes refused = wire::TypedFrame(2, PatternBytes(3000, 1));
  ASSERT_TRUE(fixture.peer.SendAll(Bytes(refused.begin(), refused.begin() + 100)));
  // TCP may join two sends into one delivery. Waiting until the server holds exactly the first 100
  // bytes makes sure that the rest comes separately.
  ASSERT_TRUE(WaitUntil([&] { return TypedServerTestPeer(fixture.server).heldBytes() == 100; }));
  ASSERT_TRUE(fixture.peer.SendAll(Bytes(refused.begin() + 100, refused.end())));
  ASSERT_TRUE(fixture.peer.SendAll(wire::TypedFrame(0, PatternBytes(5, 1))));
  std::vector<unsigned char> out(64);
  int32_t length = 0;
  ASSERT_EQ(fixture.server.Read(0, 0, out.data(), &length), S_OK);
  fixture.server.Stop();  // the trace is flushed
  // Counted over the whole trace after Stop, not awaited: waiting could find the first line but
  // could not show that there is no second.
  int count = 0;
  for (const Line& line : trace.Lines())
    count += line.event == "frame.refused" ? 1 : 0;
  EXPECT_EQ(count, 1) << trace.Dump();
}

TEST(TraceEvents, TheMemoryBoundIsReachedAndTakingResumes) {
  TraceFile trace;
  // Set before the fixture makes its server. "64K" is 64 * 1024 = 65536, the bound that the trace
  // line must show.
  EnvironmentScope bound(CKvQVPIPEServer::kMaxBytesVariable, "64K");
  TypedServerAndPeer fixture;
  ASSERT_TRUE(fixture.Start());
  // About 30 such frames fill the bound; reading number n gives back number n - 20.
  constexpr int kFrames = 80;
  // The 80 frames carry 160000 bytes of payload, over twice the bound. A send can block once the
  // server stops taking, so the sending has its own thread and this one is free to read.
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i)
      fixture.peer.SendAll(wire::TypedFrame(1, PatternBytes(2000, i)));
  });
  // Nothing is read before this line has come, so no memory is given back and the bound is sure to
  // be met.
  const Line reached = trace.Await("memory.bound-reached");
  EXPECT_EQ(reached.number("bound"), 65536) << trace.Dump();
  // The frame that reaches the bound may carry the held amount past it, so this is at least 65536,
  // not exactly that.
  EXPECT_GE(reached.number("held"), 65536);
  std::vector<unsigned char> out(2000);
  int32_t length = 0;
  for (int i = 0; i < kFrames; ++i)
    EXPECT_EQ(fixture.server.Read(1, i, out.data(), &length), S_OK);
  // Joined only after the reads: they free the memory that lets the server take the rest, without
  // which the sender could wait for room.
  sender.join();
  const Line resumed = trace.Await("memory.resumed");
  EXPECT_LT(resumed.number("held"), 65536) << trace.Dump();
  fixture.server.Stop();
}

// Whether the servers' allocators below may hand out memory; read on the worker.
std::atomic<bool> refuseMemory{false};

// Shows failure as null instead of an exception, by the nothrow form. The switch is shared by the
// tests that use it, so each of them sets it back to false when done.
void* MaybeAllocate(std::size_t bytes) {
  return refuseMemory ? nullptr : ::operator new(bytes, std::nothrow);
}

// The same switch for the plain server, whose allocator hands out byte arrays.
unsigned char* MaybeAllocateBytes(std::size_t size) {
  return refuseMemory ? nullptr : new (std::nothrow) unsigned char[size];
}

// The pool cannot grow: intake waits, and takes frames again once a block can be made.
TEST(TraceEvents, ARefillThatFindsNoMemoryStallsUntilItDoes) {
  TraceFile trace;
  // Set before the server exists, so its pool cannot get a block at construction or at start. The
  // server must still start without one.
  refuseMemory = true;
  TypedServerAndPeer fixture(&MaybeAllocate);
  ASSERT_TRUE(fixture.Start());
  ASSERT_TRUE(fixture.peer.SendAll(wire::TypedFrame(0, PatternBytes(300, 1))));
  // Memory is allowed again only after this line has come; earlier, the block might be made in
  // time and nothing would stall.
  const Line stalled = trace.Await("refill.stalled");
  EXPECT_EQ(stalled.fact("payload"), "300") << trace.Dump();
  refuseMemory = false;
  std::vector<unsigned char> out(300);
  int32_t length = 0;
  // The peer has sent nothing more, so this is the very frame that stalled: it was kept, not
  // dropped.
  ASSERT_EQ(fixture.server.Read(0, 0, out.data(), &length), S_OK);
  EXPECT_FALSE(trace.Await("refill.ended").text.empty()) << trace.Dump();
  fixture.server.Stop();
}

// A plain frame larger than the server can find memory for: the peer goes, and says why.
TEST(TraceEvents, APlainFrameWithoutMemoryLetsThePeerGo) {
  TraceFile trace;
  RecordingHandler handler;
  CKvSocketServer server(&MaybeAllocateBytes);
  const uint16_t port = StartPlain(&server, &handler);
  ASSERT_NE(port, 0);
  // Turned on only after the start, and before the peer connects, so that the first memory refused
  // is what this peer's bytes need.
  refuseMemory = true;
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  // Part of a frame: the server needs memory of its own to hold it until the rest comes.
  const Bytes frame = wire::PlainFrame(PatternBytes(100, 1));
  // The frame is 6 + 100 + 1 = 107 bytes; these 56 are its header and half the payload.
  ASSERT_TRUE(peer.SendAll(Bytes(frame.begin(), frame.begin() + 56)));
  const Line released = trace.Await("peer.released");
  // Put back before the checks, so that it happens whether or not they hold.
  refuseMemory = false;
  EXPECT_EQ(released.fact("why"), "no-memory") << trace.Dump();
  EXPECT_EQ(released.number("bytes"), 56);
  server.Stop();
}

#if !defined(_WIN32)
// No descriptor for an accepted connection: the listener backs off and says why.
TEST(TraceEvents, AFailedAcceptBacksOff) {
  TraceFile trace;
  CKvQVPIPEServer server;
  const uint16_t port = StartTyped(&server);
  ASSERT_NE(port, 0);
  // Opened while descriptors can still be had; after the fill below this socket could not be made.
  const platform::SocketHandle peer = platform::OpenTcpSocket();
  ASSERT_NE(peer, platform::kInvalidSocket);
  testing_support::DescriptorFiller filler;
  ASSERT_TRUE(filler.Fill(0));
  // Succeeds although the server cannot accept: the system completes the handshake for a listening
  // socket and queues the connection.
  ASSERT_TRUE(platform::Connect(peer, platform::ParseIPv4(kLoopback), port));
  // Gives the listener time to try the accept and fail while there is still no descriptor.
  platform::SleepMilliseconds(300);
  CKvQVPIPEServer second;  // no descriptor for its engine's wake-up either
  EXPECT_EQ(second.Start(0), E_FAIL);
  filler.Release();  // the file cannot be read back while no descriptor is free
  const Line backoff = trace.Await("accept.backoff");
  EXPECT_EQ(backoff.fact("pause-ms"), std::to_string(COstMessenger::kAcceptPauseMs))
      << trace.Dump();
  // The system's words are usually "Too many open files". Lowering the case and looking for one
  // word keeps the test clear of the exact phrase.
  EXPECT_NE(Lower(backoff.fact("reason")).find("files"), std::string::npos) << backoff.text;
  const Line engine = trace.Await("engine.start-failed");
  EXPECT_EQ(engine.where, "port=0") << trace.Dump();
  EXPECT_EQ(engine.fact("step"), "wake");
  EXPECT_NE(Lower(engine.fact("reason")).find("files"), std::string::npos) << engine.text;
  platform::CloseSocket(peer);
  server.Stop();
}
#endif

TEST(TraceEvents, ARefusedConnectSaysWhereAndWhy) {
  TraceFile trace;
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  CKvQVPIPEClient typed;
  CKvSocketClient plain;
  // Open only takes the address and succeeds with nobody listening; the refusal shows up in
  // Connect.
  ASSERT_EQ(typed.Open(kLoopback, refusing.port()), S_OK);
  ASSERT_EQ(typed.Connect(), E_FAIL);
  ASSERT_EQ(plain.Open(kLoopback, refusing.port()), S_OK);
  ASSERT_EQ(plain.Connect(), E_FAIL);
  for (const char* kind : {"typed-client", "plain-client"}) {
    SCOPED_TRACE(kind);
    // Flushed before Connect returned: no wait needed.
    const Line failed = trace.Await(
        "connect.failed", [&](const Line& line) { return line.kind == kind; }, 0);
    const std::string where = "127.0.0.1:" + std::to_string(refusing.port());
    EXPECT_EQ(failed.where, "peer=" + where) << trace.Dump();
    EXPECT_EQ(failed.fact("address"), where);
    // POSIX systems say "Connection refused" and Windows says that the target machine "actively
    // refused it", so only the shared word is looked for.
    EXPECT_NE(Lower(failed.fact("reason")).find("refused"), std::string::npos) << failed.text;
    EXPECT_EQ(failed.fact("timeout-ms"), std::to_string(ClientCore::kTimeoutMs));
  }
  plain.Close();
}

// A listener whose accept queue is full answers no connection request: the connect times out.
TEST(TraceEvents, AConnectThatTimesOutSaysSo) {
  TraceFile trace;
  LoopbackListener listener(1);
  ASSERT_TRUE(listener.ok());
  // The sockets returned must stay open until Connect has failed: they hold the queue full.
  const std::vector<platform::SocketHandle> fillers = testing_support::FillAcceptQueue(listener);
  if (fillers.empty()) GTEST_SKIP() << "this system answers every connection request";
  // A link with a 500 ms limit, which the trace line must repeat. It is declared before the client
  // that uses it, so it is destroyed after it.
  testing_support::TestClientLink link(500);
  CKvQVPIPEClient client(link);
  ASSERT_EQ(client.Open(kLoopback, listener.port()), S_OK);
  EXPECT_EQ(client.Connect(), E_FAIL);
  for (platform::SocketHandle socket : fillers)
    platform::CloseSocket(socket);
  const Line failed = trace.Await("connect.failed", nullptr, 0);
  EXPECT_EQ(failed.fact("reason"), "timed out") << trace.Dump();
  EXPECT_EQ(failed.fact("timeout-ms"), "500");
}

// A peer that never reads: frames run out of time, and the connection goes behind the torn one.
TEST(TraceEvents, ASendThatRunsOutOfTimeTearsTheFrameAndClosesTheConnection) {
  TraceFile trace;
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  testing_support::TestClientLink link(300);
  ClientCore client(link);
  // A bare ClientCore belongs to neither kind of client, so the test supplies the kind and address
  // for its trace lines before anything is traced.
  client.trace().ConfigureClient("typed-client", kLoopback, listener.port());
  ASSERT_EQ(client.Open(kLoopback, listener.port()), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  // Accepted but never read from: the system's buffers on both sides fill up, and then a send has
  // to wait.
  const platform::SocketHandle accepted = listener.AcceptWithin(kPatienceMs);
  ASSERT_NE(accepted, platform::kInvalidSocket);
  const Bytes payload(1 << 20, 0x5a);
  const platform::SendSpan parts[] = {{payload.data(), static_cast<int32_t>(payload.size())}};
  KvResult result = S_OK;
  // Each frame is 1 MiB, so the buffers are full after a few. The limit of 200 keeps the loop from
  // running on if sends never fail.
  for (int i = 0; i < 200 && result == S_OK; ++i)
    result = client.SendFrame(parts, 1);
  ASSERT_EQ(result, E_FAIL);
  const Line failed = trace.Await("send.failed");
  EXPECT_EQ(failed.fact("why"), "timed-out") << trace.Dump();
  EXPECT_LE(failed.number("after-ms"), 300) << failed.text;
  EXPECT_LT(failed.number("sent"), failed.number("of")) << failed.text;
  const Line torn = trace.Await("frame.torn");
  EXPECT_EQ(torn.fact("connection"), failed.fact("connection")) << trace.Dump();
  // The core adds no header of its own: the single span of 1048576 bytes is the whole frame.
  EXPECT_EQ(torn.number("of"), 1 << 20) << torn.text;
  EXPECT_LT(torn.number("sent"), torn.number("of")) << torn.text;
  client.Close();
  platform::CloseSocket(accepted);
}

// A peer that resets: the send fails with the system's reason.
TEST(TraceEvents, ASendToAPeerThatResetSaysWhy) {
  TraceFile trace;
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  CKvSocketClient client;
  ASSERT_EQ(client.Open(kLoopback, listener.port()), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  // Takes over the accepted socket, because RawPeer can close it with a reset.
  RawPeer accepted(listener.AcceptWithin(kPatienceMs));
  ASSERT_TRUE(accepted.connected());
  accepted.Reset();
  const Bytes payload(64 * 1024, 0x5a);
  KvResult result = S_OK;
  for (int i = 0; i < 200 && result == S_OK; ++i) {
    result = client.Send(payload.data(), static_cast<int32_t>(payload.size()));
    // A send can still succeed before the reset has been noticed, since the system only buffers
    // the bytes. The pause lets it arrive, and 200 rounds of 5 ms bound the wait at about a second
    // plus the sends.
    if (result == S_OK) platform::SleepMilliseconds(5);
  }
  ASSERT_EQ(result, E_FAIL);
  const Line failed = trace.Await("send.failed", nullptr, 0);  // flushed before Send returned
  EXPECT_EQ(failed.kind, "plain-client") << trace.Dump();
  // The send itself met the reset, or the worker had seen it and closed the connection first.
  if (failed.fact("why") == "error") {
    EXPECT_NE(failed.fact("reason"), "(missing)") << failed.text;
  } else {
    EXPECT_EQ(failed.fact("why"), "no-connection") << failed.text;
    const Line ended = trace.Await("client.connection-ended");
    // Wine's sockets read a reset as an orderly close.
    EXPECT_EQ(ended.fact("why"), RunningUnderWine() ? "ended" : "reset") << trace.Dump();
  }
  // Expected on both paths above, whether the send met the reset itself or found the connection
  // gone.
  EXPECT_FALSE(trace.Await("frame.torn", nullptr, 0).text.empty()) << trace.Dump();
  client.Close();
}

// A send under way ends when the host disconnects or closes the client.
TEST(TraceEvents, ASendEndedByDisconnectOrCloseSaysSo) {
  struct Case {
    const char* name;
    bool close;
    const char* why;
  };
  for (const Case& c : {Case{"disconnect", false, "closed"}, Case{"close", true, "stopped"}}) {
    SCOPED_TRACE(c.name);
    TraceFile trace;
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    ClientCore client;
    client.trace().ConfigureClient("plain-client", kLoopback, listener.port());
    ASSERT_EQ(client.Open(kLoopback, listener.port()), S_OK);
    ASSERT_EQ(client.Connect(), S_OK);
    const platform::SocketHandle accepted = listener.AcceptWithin(kPatienceMs);
    ASSERT_NE(accepted, platform::kInvalidSocket);
    const Bytes payload(1 << 20, 0x5a);
    const platform::SendSpan parts[] = {{payload.data(), static_cast<int32_t>(payload.size())}};
    // Counts finished frames only; the one that is waiting for room is not in it. Atomic, because
    // the sender raises it while the test reads it.
    std::atomic<int> sent{0};
    std::thread sender([&] {
      while (client.SendFrame(parts, 1) == S_OK)
        ++sent;
    });
    // The peer reads nothing, so within a few frames the sender waits for room.
    int last = -1;
    // Ends when two readings 500 ms apart agree, for example 0, then 3, then 3 again. Starting
    // from -1 forces at least one pause even if no frame has finished.
    while (last != sent.load()) {
      last = sent.load();
      platform::SleepMilliseconds(500);
    }
    if (c.close) {
      client.Close();
    } else {
      client.Disconnect();
    }
    // The sender's loop ends when its waiting SendFrame returns a failure, so this join returns
    // only if the call above really broke off the send.
    sender.join();
    const Line failed = trace.Await("send.failed");
    EXPECT_EQ(failed.fact("why"), c.why) << trace.Dump();
    EXPECT_EQ(failed.number("of"), 1 << 20) << failed.text;
    // In the close case this is the second Close of the same client.
    client.Close();
    platform::CloseSocket(accepted);
  }
}

// A handler that turns every message down.
class FailingHandler final : public MessageHandler {
 public:
  int32_t KVLINK_CALL OnMessage(int32_t /*length*/, const void* /*payload*/) override {
    ++calls;
    return E_FAIL;
  }
  // Raised on the server's side and read by the test, hence atomic.
  std::atomic<int> calls{0};
};

TEST(TraceEvents, APlainHandlerThatFailsIsNamed) {
  TraceFile trace;
  FailingHandler handler;
  CKvSocketServer server;
  const uint16_t port = StartPlain(&server, &handler);
  ASSERT_NE(port, 0);
  CKvSocketClient client;
  ASSERT_EQ(client.Open(kLoopback, port), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  ASSERT_EQ(client.Send("abc", 3), S_OK);
  const Line failed = trace.Await("handler.failed");
  // The value of E_FAIL, printed as unsigned hex.
  EXPECT_EQ(failed.fact("result"), "0x80004005") << trace.Dump();
  EXPECT_EQ(failed.fact("length"), "3");
  // The count goes up before the handler returns its failure, so it is already 1 when the trace
  // line exists.
  EXPECT_EQ(handler.calls.load(), 1);
  client.Close();
  server.Stop();
}

// What a host sees from one round of every operation, whatever the trace does.
std::vector<long long> HostsRound() {
  std::vector<long long> seen;
  CKvQVPIPEServer server;
  const uint16_t port = StartTyped(&server);
  // Only whether a port was found goes in, not its number, which may differ between two rounds.
  // Everything recorded here has to be the same from run to run, since the caller compares the
  // lists whole.
  seen.push_back(port != 0);
  CKvQVPIPEClient client;
  seen.push_back(client.Open(kLoopback, port));
  seen.push_back(client.Connect());
  seen.push_back(client.SendTyped(1, "four", 4));
  seen.push_back(client.SendTyped(7, "x", 1));  // refused by the server, sent all the same
  char out[16] = {};
  int32_t length = 0;
  // Reads the first frame, "four", so the next entry is 4.
  seen.push_back(server.Read(1, 0, out, &length));
  seen.push_back(length);
  seen.push_back(client.Disconnect());
  RefusingPort refusing;
  CKvSocketClient plain;
  seen.push_back(plain.Open(kLoopback, refusing.port()));
  seen.push_back(plain.Connect());
  // Sent after the refused connect, so the round also covers a send without a connection.
  seen.push_back(plain.Send("x", 1));
  seen.push_back(plain.Close());
  seen.push_back(server.Stop());
  return seen;
}

TEST(TraceDestination, AnUnwritableTraceChangesNoResult) {
  std::vector<long long> off;
  {
    TraceFile scope;
    // Overwrites the value that TraceFile has just set, so this round runs with no trace
    // destination.
    platform::SetEnvironmentText(trace::kVariable, nullptr);
    off = HostsRound();
  }
  const std::string plainFile =
      "trace_events_test_" + std::to_string(platform::CurrentProcessId()) + ".txt";
  { std::ofstream(plainFile) << "a file, not a folder\n"; }
  std::vector<long long> unwritable;
  {
    TraceFile scope;
    // The parent of this path is a regular file, so the trace file cannot be created there.
    platform::SetEnvironmentText(trace::kVariable, (plainFile + "/trace.log").c_str());
    unwritable = HostsRound();
  }
  std::remove(plainFile.c_str());
  EXPECT_EQ(off, unwritable);
  // Two rounds that both failed to start a server could also be equal; this makes sure that the
  // comparison covered a working one.
  EXPECT_EQ(off[0], 1);
}

}  // namespace
}  // namespace kvlink
