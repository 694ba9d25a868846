// The kvlink tool as scripts see it: each test spawns kvlink processes (under Wine, Windows
// processes) and checks exit codes, messages and the bytes that travelled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "common/frame_common.h"
#include "plain/plain_frame.h"
#include "platform/socket.h"
#include "test_process.h"
#include "testing/ports.h"

// The tool keeps its own copy of the plain limit, since the public header has none.
static_assert(kvlink_tool::kMaxPlainPayload ==
                  kvlink::kLargestFrame - kvlink::plain_frame::kOverhead,
              "the tool's plain limit is the plain server's buffer less the frame's overhead");

namespace kvlink_tool_test {
namespace {

namespace fs = std::filesystem;

// Generous: a loaded 2-core machine under Wine starts a process in seconds, not milliseconds.
constexpr int kProcessLimitMs = 60000;

// OwnFolder ends in a separator, so the name is appended as it is. The tool has to sit in the same
// folder as this test program, whatever the current directory is.
std::string ToolPath() {
  return OwnFolder() + KVLINK_TOOL_NAME;
}

// The folder is emptied before it is handed out, so files left by an earlier run cannot satisfy a
// check. A second call with the same name wipes the first caller's files, so tests that may
// overlap need different names. The path is relative to the current directory and uses forward
// slashes, which is why callers append "/name".
std::string Scratch(const std::string& name) {
  fs::path folder = fs::path("kvlink_tool_test_scratch") / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder.generic_string();
}

// Binary mode keeps "\r\n" and other bytes as they are on disk. A missing file and an empty one
// both give an empty string: this lets WaitUntilListening poll without checking first, but a test
// that expects empty content must check that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Binary mode keeps Windows from turning "\n" into "\r\n", which would change the bytes a test
// expects to arrive. The stream is closed on return, so a child started afterwards reads the whole
// file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Three states are possible. If started is false, nothing else was filled in; if started is true
// and finished false, the child was killed and exitCode is still -1; if both are true, exitCode is
// the child's own.
struct Outcome {
  bool started = false;
  bool finished = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs kvlink to its end (or kills it after the limit) in `folder`'s files.
Outcome RunTool(const std::vector<std::string>& arguments, const std::string& folder,
                const std::string& stdinFile = "", int limitMs = kProcessLimitMs) {
  Outcome outcome;
  ChildProcess child;
  // Each run in a folder reuses these two names, so their text is copied into the Outcome before
  // returning. A Receiver writes recv.out and recv.err instead, so one can stay alive in the same
  // folder during these runs.
  std::string out = folder + "/run.out";
  std::string err = folder + "/run.err";
  outcome.started = child.Start(ToolPath(), arguments, stdinFile, out, err);
  if (!outcome.started) return outcome;
  outcome.finished = child.Wait(limitMs, &outcome.exitCode);
  // The child is stopped before its files are read, so the partial output kept for the failure
  // message is no longer growing.
  if (!outcome.finished) child.Kill();
  outcome.out = ReadFile(out);
  outcome.err = ReadFile(err);
  return outcome;
}

// Passes when the run ended by itself; otherwise says whether it never started or outran the limit.
::testing::AssertionResult Ended(const Outcome& outcome) {
  if (outcome.finished) return ::testing::AssertionSuccess();
  // A child that never started also has finished false, so this has to be told apart before the
  // time limit is blamed.
  if (!outcome.started) return ::testing::AssertionFailure() << "could not be started";
  return ::testing::AssertionFailure() << "did not end within its limit and was killed";
}

// For failure messages only: arguments are joined by spaces without quoting, so the text is not
// meant to be run or split again.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text = "kvlink";
  for (const std::string& argument : arguments)
    text += " " + argument;
  return text;
}

// A kvlink recv in the background, ready once it said it listens.
class Receiver {
 public:
  // The child starts in the constructor body, once both paths are set. A constructor cannot return
  // failure, so the result is kept in started_ and comes out through WaitUntilListening.
  // Destroying a Receiver destroys child_, which kills a child that still runs, so a test that
  // leaves early through an ASSERT does not leave a recv behind.
  Receiver(const std::string& folder, const std::vector<std::string>& arguments)
      : out_(folder + "/recv.out"), err_(folder + "/recv.err") {
    started_ = child_.Start(ToolPath(), arguments, "", out_, err_);
  }

  // Readiness is read from the child's standard error file, polled until the phrase appears. The
  // result is false if the child could not be started, ended first or stayed silent up to the
  // deadline; err() then holds what it said.
  bool WaitUntilListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessLimitMs);
    while (started_ && std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(err_).find("listening on port") != std::string::npos) return true;
      int code = 0;
      // A timeout of zero asks without blocking. If the child has ended, this call uses up its
      // exit code: on Windows running_ turns false, and a later Wait on the same child returns
      // false.
      if (child_.Wait(0, &code)) return false;  // it ended instead
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool Wait(int* code) { return child_.Wait(kProcessLimitMs, code); }
  ChildProcess& child() { return child_; }
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }

 private:
  ChildProcess child_;
  std::string out_;
  std::string err_;
  bool started_ = false;
};

std::string Port(std::uint16_t port) {
  return std::to_string(port);
}

// A kvlink recv listening on a test port, or one that never listened (the test reports why).
struct ListeningReceiver {
  // Held by pointer because a Receiver owns a process and cannot be copied, while each try on
  // another port needs a new one. It can be set even when listening is false, so that the test can
  // print its standard error.
  std::unique_ptr<Receiver> receiver;
  std::uint16_t port = 0;
  bool listening = false;
};

// Starts `kvlink recv` with `arguments` and --port, again on the next test port while the child
// says it cannot listen (another program may hold the port); any other failure ends the tries.
ListeningReceiver StartReceiver(const std::string& folder,
                                const std::vector<std::string>& arguments) {
  ListeningReceiver started;
  // The callback returns true to end the tries and false to ask for another port. False is
  // returned just for a child that did not listen and wrote "cannot listen on port"; a crash or a
  // rejected option returns true and leaves listening false.
  started.port = kvlink::testing_support::StartOnTestPort([&](std::uint16_t free) {
    // Each try extends its own copy; adding to the caller's list would pile up one --port pair per
    // try.
    std::vector<std::string> withPort = arguments;
    withPort.insert(withPort.end(), {"--port", Port(free)});
    started.receiver = std::make_unique<Receiver>(folder, withPort);
    started.listening = started.receiver->WaitUntilListening();
    return started.listening ||
           started.receiver->err().find("cannot listen on port") == std::string::npos;
  });
  // The last port tried is cleared, so a failed start does not leave a port number that looks
  // usable.
  if (!started.listening) started.port = 0;
  return started;
}

// Since 7 and 256 share no factor, value * 7 passes through all 256 byte values in each round: 0,
// 7, 14 and so on, with value 37 giving 259, which wraps to 3. Adding the round shifts the
// sequence, so the 40 rounds differ. With the four line-ending bytes the result is 10244 bytes,
// the same on each call, so a test may call it once for the input and again for the expectation.
std::string EveryByteValue() {
  std::string bytes;
  for (int round = 0; round < 40; ++round) {
    for (int value = 0; value < 256; ++value)
      bytes += static_cast<char>((value * 7 + round) & 0xff);
  }
  return bytes + "\r\n\n\r";  // line endings inside a file travel as they are
}

TEST(AddressCheck, OnlyDottedIPv4ReachesTheLibrary) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", true},       {"10.20.30.40", true},
      {"255.255.255.254", true}, {"0.0.0.0", true},
      {"localhost", false},      {"127.0.0", false},
      {"127.0.0.1.5", false},    {"127.0.0.256", false},
      {"127.0.0.01", false},     {"127.0.0.-1", false},
      {" 127.0.0.1", false},     {"127.0.0.1 ", false},
      {"127..0.1", false},       {"", false},
      {"1.2.3.4x", false},       {"0x7f.0.0.1", false},
      {"1234.0.0.1", false},     {"::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.accepted, kvlink_tool::IsDottedIPv4(c.text)) << "'" << c.text << "'";
  }
}

TEST(AddressCheck, EndpointNeedsAPeerAddressAndAPort) {
  EXPECT_EQ(5000, kvlink_tool::ParseEndpoint("127.0.0.1:5000").port);
  EXPECT_EQ("127.0.0.1", kvlink_tool::ParseEndpoint("127.0.0.1:5000").address);
  // These sit at the edges: a port of 0 or 65536 is just outside the range, "+5" is a number many
  // parsers would take, and the wildcard and broadcast addresses are well-formed but cannot name
  // one peer.
  for (const char* text :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "0.0.0.0:5000",
        "255.255.255.255:5000", ":5000", "127.0.0.1:+5", "127.0.0.1:5000:1"}) {
    EXPECT_THROW(kvlink_tool::ParseEndpoint(text), kvlink_tool::UsageError) << text;
  }
}

TEST(ToolDemo, EveryCheckHoldsAndExitsZero) {
  std::string folder = Scratch("demo");
  Outcome outcome = RunTool({"demo"}, folder);
  ASSERT_TRUE(Ended(outcome)) << "kvlink demo";
  EXPECT_EQ(0, outcome.exitCode) << outcome.out << outcome.err;
  EXPECT_NE(std::string::npos, outcome.out.find("checks held")) << outcome.out;
  // Looked for separately from the exit code, so a printed failure is caught even if the tool were
  // to exit with 0.
  EXPECT_EQ(std::string::npos, outcome.out.find("FAIL")) << outcome.out;
  EXPECT_NE(std::string::npos, outcome.out.find("ch 1 #2")) << "both channels are shown";
}

struct Transfer {
  const char* protocol;  // --typed or --plain
  bool lines;            // standard input lines, or one file
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Transfer. Without it a failing parameter would be shown as raw bytes, including a pointer value.
void PrintTo(const Transfer& transfer, std::ostream* out) {
  *out << transfer.protocol << (transfer.lines ? " lines" : " file");
}

class ToolSendRecv : public ::testing::TestWithParam<Transfer> {};

// The bytes of a file, or each line without its ending, arrive unchanged in another process.
TEST_P(ToolSendRecv, BytesArriveUnchanged) {
  const Transfer transfer = GetParam();
  const bool typed = std::string(transfer.protocol) == "--typed";
  // The + 2 skips the leading dashes, giving "typed-lines", "plain-file" and so on. Each of the
  // four parameter sets gets its own folder and does not wipe another's.
  std::string folder =
      Scratch(std::string(transfer.protocol + 2) + (transfer.lines ? "-lines" : "-file"));
  std::vector<std::string> expected;
  std::string input = folder + "/input.bin";
  if (transfer.lines) {
    // Five frames cover the line rules: "\n" and "\r\n" are both stripped, a tab and non-ASCII
    // bytes are kept, an empty line is still a frame of its own, and the last line is sent
    // although no newline ends it.
    WriteFile(input, "first line\nsecond\twith a tab\r\n\nnon-ascii \xc3\xa9\xc3\xbc\nno newline");
    expected = {"first line", "second\twith a tab", "", "non-ascii \xc3\xa9\xc3\xbc", "no newline"};
  } else {
    WriteFile(input, EveryByteValue());
    expected = {EveryByteValue()};
  }
  std::string saved = folder + "/saved";
  fs::create_directories(saved);
  // The receiver must be listening before the sender starts. Its --count equals the number of
  // expected frames, so it exits by itself after the last one and its exit code can be checked.
  ListeningReceiver started = StartReceiver(
      folder,
      {"recv", transfer.protocol, "--count", std::to_string(expected.size()), "--save", saved});
  ASSERT_TRUE(started.listening) << (started.receiver ? started.receiver->err() : "");
  Receiver& receiver = *started.receiver;
  const std::uint16_t port = started.port;

  std::vector<std::string> send = {"send", transfer.protocol, "--to", "127.0.0.1:" + Port(port)};
  // The typed file goes out with --type 1 and is looked for below as c1-0.bin. Typed lines are
  // sent without --type and are looked for as c0-0.bin, c0-1.bin and so on.
  if (typed && !transfer.lines) send.insert(send.end(), {"--type", "1"});
  if (!transfer.lines) send.push_back(input);
  // Lines reach the tool through standard input, a file through its path among the arguments; in
  // the file case standard input is the null device.
  Outcome sent = RunTool(send, folder, transfer.lines ? input : "");
  ASSERT_TRUE(Ended(sent)) << Joined(send);
  EXPECT_EQ(0, sent.exitCode) << sent.err;

  int code = -1;
  // The saved files are read after the receiver has exited, so none of them can still be half
  // written.
  ASSERT_TRUE(receiver.Wait(&code)) << "recv did not stop after its count: " << receiver.err();
  EXPECT_EQ(0, code) << receiver.err();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string name =
        !typed ? "p-" + std::to_string(i) : (transfer.lines ? "c0-" + std::to_string(i) : "c1-0");
    std::string path = saved + "/" + name + ".bin";
    // ReadFile gives an empty string for a missing file, and the third line is expected to be
    // empty, so without this check a lost empty frame would pass as one that arrived.
    ASSERT_TRUE(fs::exists(path)) << path << "\n" << receiver.out() << receiver.err();
    EXPECT_EQ(expected[i], ReadFile(path)) << "frame " << i;
  }
  // The length looked for is that of the last frame: "10 bytes" for "no newline", "10244 bytes"
  // for the file.
  EXPECT_NE(std::string::npos,
            receiver.out().find(std::to_string(expected.back().size()) + " bytes"))
      << "each frame is printed with its length: " << receiver.out();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ToolSendRecv,
                         ::testing::Values(Transfer{"--typed", false}, Transfer{"--typed", true},
                                           Transfer{"--plain", false}, Transfer{"--plain", true}),
                         [](const ::testing::TestParamInfo<Transfer>& info) {
                           // Test names may not contain dashes, so the two leading ones are
                           // skipped, which gives typedFile, typedLines, plainFile and plainLines.
                           return std::string(info.param.protocol + 2) +
                                  (info.param.lines ? "Lines" : "File");
                         });

// Bad input: a one-line message naming the problem and a non-zero exit code, quickly.
TEST(ToolBadInput, EachCaseFailsWithItsMessage) {
  std::string folder = Scratch("bad-input");
  kvlink::testing_support::RefusingPort refusing;
  const std::uint16_t refused = refusing.port();
  ASSERT_NE(0, refused);
  // This receiver has no --count and runs until it is killed at the end. It keeps its port
  // occupied for the last two cases, which try to listen on the same one.
  ListeningReceiver started = StartReceiver(folder, {"recv", "--typed"});
  ASSERT_TRUE(started.listening) << (started.receiver ? started.receiver->err() : "");
  Receiver& holder = *started.receiver;
  const std::uint16_t busy = started.port;
  std::string lines = folder + "/lines.txt";
  WriteFile(lines, "one\ntwo\n");
  std::string tooLarge = folder + "/too-large.bin";
  // One byte more than 1048576, which the table expects to be refused as larger than one typed
  // frame, before any connection is reported as refused.
  WriteFile(tooLarge, std::string(1048577, 'x'));
  std::string toRefused = "127.0.0.1:" + Port(refused);

  // Exit code 2 goes with a command line the tool rejects, 1 with a well-formed command that fails
  // on a file, a connection or a port. Many of the rejected ones name the refusing port, so a
  // command that slipped past the option checks would show up as a refused connection with code 1.
  // withLines feeds two lines to the sends that should get as far as connecting.
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* message;
    bool withLines;
  } cases[] = {
      {{}, 2, "no command given", false},
      {{"frob"}, 2, "unknown command 'frob'", false},
      {{"send", "--typed", "--to", "127.0.0.1"}, 2, "expected HOST:PORT", false},
      {{"send", "--typed", "--to", "local_host:5000"},
       2,
       "dotted IPv4 address or a host name",
       false},
      {{"send", "--plain", "--to", "127.0.0.300:5000"}, 2, "dotted IPv4", false},
      {{"send", "--plain", "--to", "127.0.0.1:65536"}, 2, "bad port", false},
      {{"send", "--typed", "--to", "127.0.0.1:0"}, 2, "bad port", false},
      {{"send", "--typed"}, 2, "--to HOST:PORT is required", false},
      {{"send", "--to", toRefused}, 2, "exactly one of --typed, --plain", false},
      {{"send", "--typed", "--to", toRefused, "--type", "2"}, 2, "bad type", false},
      {{"send", "--plain", "--to", toRefused, "--type", "1"}, 2, "--typed only", false},
      {{"send", "--typed", "--frob", "--to", toRefused}, 2, "unknown option '--frob'", false},
      {{"recv", "--typed", "--port", "abc"}, 2, "bad port 'abc'", false},
      {{"recv", "--plain"}, 2, "--port N is required", false},
      {{"recv", "--plain", "--port", "5000", "--count", "0"}, 2, "bad count", false},
      {{"recv", "--typed", "--port"}, 2, "needs a value", false},
      {{"bench", "--sizes", "16,0"}, 2, "bad size '0'", false},
      {{"bench", "--sizes", "8294394"}, 2, "bad size '8294394'", false},
      {{"bench", "--seconds", "-1"}, 2, "bad seconds", false},
      {{"bench", "--frob"}, 2, "unknown option '--frob'", false},
      {{"bench", "--rounds", "0"}, 2, "bad rounds '0'", false},
      {{"bench", "--queued", "0"}, 2, "bad frame count '0'", false},
      {{"bench", "--senders", "0"}, 2, "bad senders '0'", false},
      {{"bench", "--senders", "65"}, 2, "bad senders '65'", false},
      {{"bench", "--idle-seconds", "x"}, 2, "bad seconds 'x'", false},
      {{"demo", "--frob"}, 2, "unknown option '--frob'", false},
      {{"send", "--typed", "--to", toRefused, folder + "/missing.bin"},
       1,
       "cannot read file",
       false},
      {{"send", "--typed", "--to", toRefused, tooLarge}, 1, "larger than one frame", false},
      {{"send", "--typed", "--to", toRefused}, 1, "connection refused", true},
      {{"send", "--plain", "--to", toRefused}, 1, "connection refused", true},
      {{"recv", "--typed", "--port", Port(busy)}, 1, "cannot listen on port", false},
      {{"recv", "--plain", "--port", Port(busy)}, 1, "cannot listen on port", false},
  };
  for (const Case& c : cases) {
    // A build without the bench has no bench command to refuse options of.
    if (!KVLINK_TOOL_HAS_BENCH && !c.arguments.empty() && c.arguments[0] == "bench") continue;
    Outcome outcome = RunTool(c.arguments, folder, c.withLines ? lines : "");
    std::string what = Joined(c.arguments);
    // A run that did not end ends the test here, since its code and text say nothing useful; the
    // checks below let the remaining cases go on.
    ASSERT_TRUE(Ended(outcome)) << what;
    EXPECT_EQ(c.exitCode, outcome.exitCode) << what << "\n" << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(c.message)) << what << "\n" << outcome.err;
    // Exactly one newline is wanted: a usage text printed after the message fails, and so does a
    // message without its line ending. A Windows "\r\n" still counts once.
    EXPECT_EQ(1, std::count(outcome.err.begin(), outcome.err.end(), '\n')) << what << ": one line\n"
                                                                           << outcome.err;
    // Errors must stay off standard output, so that a script reading it does not take a message
    // for data.
    EXPECT_EQ("", outcome.out) << what;
  }
  holder.child().Kill();
}

// --trace puts the library's lines on standard error beside the tool's own message; without it
// the tool's message stands alone.
TEST(ToolTrace, TraceLinesGoToStandardError) {
  std::string folder = Scratch("trace");
  kvlink::testing_support::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  ListeningReceiver started = StartReceiver(folder, {"recv", "--typed"});
  ASSERT_TRUE(started.listening) << (started.receiver ? started.receiver->err() : "");
  const std::string toRefused = "127.0.0.1:" + Port(refusing.port());
  const std::string busy = Port(started.port);
  struct Case {
    std::vector<std::string> arguments;
    const char* line;  // what the trace line holds
  } cases[] = {
      {{"send", "--typed", "--to", toRefused}, " typed-client peer=127.0.0.1:"},
      {{"send", "--plain", "--to", toRefused}, " plain-client peer=127.0.0.1:"},
      {{"recv", "--plain", "--port", busy}, " plain-server port="},
  };
  // Matched to cases by index: entry i is the event that the traced run of case i must print. A
  // new case needs an entry here and a higher bound in the loop below.
  const char* const events[] = {" connect.failed address=", " connect.failed address=",
                                " server.start-failed step=listen reason="};
  for (std::size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    std::vector<std::string> traced = c.arguments;
    // The command name must stay first, so the flag goes in at index 1, as in "send --trace
    // --typed".
    traced.insert(traced.begin() + 1, "--trace");
    for (bool trace : {false, true}) {
      const std::string what = Joined(trace ? traced : c.arguments);
      // Standard input is the null device, so the sends have no line to send and are still
      // expected to exit with 1 because the connection fails.
      Outcome outcome = RunTool(trace ? traced : c.arguments, folder, "");
      ASSERT_TRUE(Ended(outcome)) << what;
      EXPECT_EQ(1, outcome.exitCode) << what << "\n" << outcome.err;
      const bool lines = outcome.err.find(c.line) != std::string::npos &&
                         outcome.err.find(events[i]) != std::string::npos;
      // The same check serves both runs: the trace text must be found when trace is true and must
      // not be when it is false.
      EXPECT_EQ(trace, lines) << what << "\n" << outcome.err;
      EXPECT_NE(std::string::npos, outcome.err.find("kvlink ")) << what;  // the tool's own line
    }
  }
  started.receiver->child().Kill();
}

TEST(ToolHelp, EveryCommandDescribesItself) {
  std::string folder = Scratch("help");
  for (const char* command : {"demo", "recv", "send", "bench"}) {
    if (!KVLINK_TOOL_HAS_BENCH && std::string(command) == "bench") continue;
    for (const char* flag : {"--help", "-h"}) {
      Outcome outcome = RunTool({command, flag}, folder);
      ASSERT_TRUE(Ended(outcome)) << command << " " << flag;
      EXPECT_EQ(0, outcome.exitCode) << command << " " << flag;
      // Position 0 means the output begins with the usage line; text before it or a missing line
      // both fail.
      EXPECT_EQ(0u, outcome.out.find(std::string("usage: kvlink ") + command)) << outcome.out;
      EXPECT_NE(std::string::npos, outcome.out.find("exit codes")) << command;
    }
  }
  Outcome top = RunTool({"--help"}, folder);
  // No Ended check is needed first, because a run that did not start or finish leaves the code at
  // -1.
  EXPECT_EQ(0, top.exitCode);
  for (const char* command : {"demo", "recv", "send", "bench"}) {
    if (!KVLINK_TOOL_HAS_BENCH && std::string(command) == "bench") continue;
    // The two spaces before the name and the one after it match an entry in an indented list, not
    // the word inside a sentence.
    EXPECT_NE(std::string::npos, top.out.find(std::string("  ") + command + " ")) << command;
  }
}

TEST(ToolHelp, SendStatesTheLibrarysLimits) {
  Outcome outcome = RunTool({"send", "--help"}, Scratch("limits"));
  ASSERT_TRUE(Ended(outcome));
  // The expected text is built from the library's own constants, so a help text that no longer
  // agrees with them fails. The space after the number stops a limit from matching the front of a
  // longer one, as 100 would match 1000.
  const std::string typed = "typed frames, at most " + std::to_string(KVLINK_MAX_PAYLOAD) + " ";
  const std::string plain = "plain frames, at most " +
                            std::to_string(kvlink::kLargestFrame - kvlink::plain_frame::kOverhead) +
                            " ";
  EXPECT_NE(std::string::npos, outcome.out.find(typed)) << outcome.out;
  EXPECT_NE(std::string::npos, outcome.out.find(plain)) << outcome.out;
}

TEST(ToolRecv, InterruptStopsItCleanly) {
  std::string folder = Scratch("interrupt");
  ListeningReceiver started = StartReceiver(folder, {"recv", "--typed"});
  ASSERT_TRUE(started.listening) << (started.receiver ? started.receiver->err() : "");
  Receiver& receiver = *started.receiver;
  // A false result means the platform cannot deliver the interrupt, as on Windows. The child would
  // then run on, so it is killed before the test is skipped.
  if (!receiver.child().Interrupt()) {
    receiver.child().Kill();
    GTEST_SKIP() << "no way to send this child a Ctrl-C here";
  }
  int code = -1;
  ASSERT_TRUE(receiver.Wait(&code)) << "recv ignored the interrupt";
  // An interrupt counts as a normal end: the exit code is 0 and the count is reported, here 0
  // frames because nothing was sent.
  EXPECT_EQ(0, code);
  EXPECT_NE(std::string::npos, receiver.err().find("stopped after 0 frames (interrupted)"))
      << receiver.err();
}

// A small JSON reader: enough to tell valid output from invalid and to look fields up.
struct Json {
  // kind says which of the members below holds the value; the others keep their defaults. A fresh
  // Json is already null, so the parser sets nothing for that word.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  bool Has(const std::string& name) const { return kind == kObject && fields.count(name) > 0; }
  // A missing name throws std::out_of_range, which GoogleTest reports as a failure of that test,
  // where inserting an empty value would hide the gap. Has answers the question without throwing.
  const Json& operator[](const std::string& name) const { return fields.at(name); }
};

// A recursive-descent parser over one shared cursor, at_, which moves past what has been accepted.
// Failure is a plain false, and the value may then be partly filled, so callers should use the
// document after a true result only.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  bool ParseDocument(Json* value) {
    if (!ParseValue(value, 0)) return false;
    SkipSpace();
    // Whatever is left after the first value and its trailing space makes the document invalid,
    // which is how "[1] 2" is refused.
    return at_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() && std::string(" \t\r\n").find(text_[at_]) != std::string::npos) {
      ++at_;
    }
  }
  // The cursor moves only on a match, so a caller can try one word after another from the same
  // place. Letters right after the word are left for the caller, which refuses them as neither a
  // comma nor a closing bracket.
  bool Literal(const char* word) {
    std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool ParseString(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      // JSON does not allow raw control characters inside a string; they must be written as
      // escapes.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        char e = text_[at_++];
        if (e == 'u') {
          if (at_ + 4 > text_.size()) return false;
          at_ += 4;
          c = '?';
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        } else {
          c = e;
        }
      }
      out->push_back(c);
    }
    // The loop also stops at the end of the input, which means the closing quote is missing.
    if (at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  // The comma-separated items after an opening bracket, up to `close`; `item` reads one.
  template <typename Item>
  bool ParseItems(char close, Item item) {
    ++at_;
    SkipSpace();
    // An empty list is accepted just here, right after the opening bracket. After a comma another
    // item is required, so "[1,]" fails when item meets the bracket.
    if (at_ < text_.size() && text_[at_] == close) return ++at_, true;
    while (true) {
      if (!item()) return false;
      SkipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      // The range test comes first, so at_ is not read past the end. Anything but a comma or the
      // closing bracket ends in false, as the 2 does in "[1 2]".
      return at_ < text_.size() && text_[at_++] == close;
    }
  }
  bool ParseValue(Json* value, int depth) {
    // Limits the recursion: the outermost value has depth 0, so depth 32 is still read and 33 is
    // refused.
    if (depth > 32) return false;
    SkipSpace();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      value->kind = Json::kObject;
      return ParseItems('}', [&] {
        SkipSpace();
        std::string name;
        if (!ParseString(&name)) return false;
        SkipSpace();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        return ParseValue(&value->fields[name], depth + 1);
      });
    }
    if (c == '[') {
      value->kind = Json::kArray;
      return ParseItems(']', [&] {
        // The new item is added first and then filled in place. The pointer stays good because
        // nested values grow the item's own containers, and this list grows again only once the
        // item is done.
        value->items.emplace_back();
        return ParseValue(&value->items.back(), depth + 1);
      });
    }
    if (c == '"') {
      value->kind = Json::kString;
      return ParseString(&value->text);
    }
    if (Literal("true") || Literal("false")) {
      value->kind = Json::kBool;
      // The cursor stands just past the word, so the last two letters tell which it was: "ue" for
      // true, "se" for false.
      value->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    if (Literal("null")) return true;
    std::size_t start = at_;
    while (at_ < text_.size() &&
           std::string("+-0123456789.eE").find(text_[at_]) != std::string::npos) {
      ++at_;
    }
    // No number character at all means that no kind of value starts here, for example at a bracket
    // or a stray letter.
    if (start == at_) return false;
    value->kind = Json::kNumber;
    char* end = nullptr;
    std::string number = text_.substr(start, at_ - start);
    value->number = std::strtod(number.c_str(), &end);
    // The loop above gathers characters that may occur in a number, in any order, and strtod
    // judges them: "-2.5e3" is consumed whole and gives -2500, while "1-2" stops at the second
    // sign and is refused.
    return end == number.c_str() + number.size();
  }

  // A reference, not a copy, so the string must outlive the parser. A temporary made from a
  // literal lasts to the end of the full expression, which is enough for
  // JsonParser(text).ParseDocument(&value).
  const std::string& text_;
  std::size_t at_ = 0;
};

// The reader itself: the bench test below is only as strict as it is.
TEST(JsonReader, TellsValidDocumentsFromInvalidOnes) {
  const struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {" [1, -2.5e3, true, false, null, \"x\"] ", true},
      {"{\"a\": {\"b\": [[], {}]}, \"c\": \"\\u00e9\"}", true},
      {"", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{\"a\": 1,}", false},
      {"{\"a\": 1", false},
      {"[", false},
      {"{1: 2}", false},
      {"[1] 2", false},
  };
  for (const Case& c : cases) {
    // A new document for each case, because the parser adds to the value it is given and does not
    // clear it.
    Json document;
    EXPECT_EQ(c.valid, JsonParser(c.text).ParseDocument(&document)) << c.text;
  }
  Json document;
  ASSERT_TRUE(JsonParser("{\"a\": [3, {\"b\": true}]}").ParseDocument(&document));
  ASSERT_EQ(2u, document["a"].items.size());
  EXPECT_EQ(3, document["a"].items[0].number);
  EXPECT_TRUE(document["a"].items[1]["b"].boolean);
}

// A figure over the rounds: {"median", "min", "max"}, each a number, in that order.
void ExpectSpread(const Json& spread, const std::string& what) {
  // An ASSERT leaves this helper but not the test that called it, so the caller goes on to its
  // next figure.
  ASSERT_EQ(Json::kObject, spread.kind) << what;
  for (const char* key : {"median", "min", "max"}) {
    ASSERT_TRUE(spread.Has(key)) << what << " " << key;
    ASSERT_EQ(Json::kNumber, spread[key].kind) << what << " " << key;
  }
  // Medians must be above zero also because ExpectRatios divides by them.
  EXPECT_GT(spread["median"].number, 0) << what;
  EXPECT_LE(spread["min"].number, spread["median"].number) << what;
  EXPECT_LE(spread["median"].number, spread["max"].number) << what;
}

// Ratios are of medians, so they follow from the two cells' own figures.
void ExpectRatios(const Json& ratios, const Json& cell, const Json& reference,
                  const std::string& what) {
  ASSERT_EQ(Json::kObject, ratios.kind) << what;
  // The first name is the field among the ratios, the second the one in the cells: a ratio has no
  // unit, so its latency names lack the "_us".
  const std::pair<const char*, const char*> keys[] = {{"frames_per_s", "frames_per_s"},
                                                      {"latency_p50", "latency_p50_us"},
                                                      {"latency_p99", "latency_p99_us"}};
  for (const auto& key : keys) {
    ASSERT_TRUE(ratios.Has(key.first)) << what << " " << key.first;
    double expected = cell[key.second]["median"].number / reference[key.second]["median"].number;
    // The tolerance is one part in ten thousand of the expected ratio: for 0.5 the report may be
    // off by 0.00005.
    EXPECT_NEAR(expected, ratios[key.first].number, expected * 1e-4) << what << " " << key.first;
  }
}

// A `kvlink bench` run with --json into a scratch folder, and the document it wrote.
struct BenchReport {
  Outcome outcome;
  std::string text;
  Json document;
};

// GoogleTest's ASSERT macros need a function that returns void, so the report is filled through a
// pointer. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, without which they would go on with a
// half-filled report.
void RunBenchWithJson(const std::string& name, std::vector<std::string> arguments,
                      BenchReport* report) {
  const std::string folder = Scratch(name);
  const std::string jsonPath = folder + "/bench.json";
  arguments.insert(arguments.begin(), "bench");
  arguments.insert(arguments.end(), {"--json", jsonPath});
  // Five times the usual limit, since a bench run works through its sizes, rounds and idle watch
  // one process at a time.
  report->outcome = RunTool(arguments, folder, "", 300000);
  ASSERT_TRUE(Ended(report->outcome)) << "kvlink bench";
  ASSERT_EQ(0, report->outcome.exitCode) << report->outcome.err;
  report->text = ReadFile(jsonPath);
  ASSERT_TRUE(JsonParser(report->text).ParseDocument(&report->document)) << report->text;
}

TEST(ToolBench, ShortRunWritesEveryColumnAsJson) {
  if (!KVLINK_TOOL_HAS_BENCH) GTEST_SKIP() << "built without the bench";
  BenchReport report;
  ASSERT_NO_FATAL_FAILURE(RunBenchWithJson("bench",
                                           {"--seconds", "0.2", "--rounds", "2", "--sizes",
                                            "16,4096", "--idle-seconds", "0.5", "--queued", "300"},
                                           &report));
  const Outcome& outcome = report.outcome;
  const std::string& text = report.text;
  const Json& document = report.document;
  EXPECT_EQ("kvlink bench", document["tool"].text);
#ifdef _WIN32
  EXPECT_EQ("windows", document["build"].text);
#else
  EXPECT_EQ("linux", document["build"].text);
#endif
  EXPECT_NE(std::string::npos, document["machine"].text.find("cores")) << text;
  EXPECT_EQ(2, document["rounds"].number);
  // Compared exactly: the text must read back as the same double as the literal, so a figure such
  // as 0.200001 would fail.
  EXPECT_EQ(0.2, document["seconds_per_round"].number);
  EXPECT_EQ("raw_tcp", document["floor"].text);
  std::vector<std::string> columns = {"raw_tcp", "typed", "plain"};
  if (KVLINK_TOOL_HAS_ZMQ) columns.push_back("zeromq");
  // Two rounds of two sizes, every column in each.
  std::string cells = std::to_string(2 * 2 * columns.size());
  // With three columns the total is 2 * 2 * 3 = 12, so the first line holds "bench [1/12] round 1"
  // and the last "bench [12/12] round 2"; with ZeroMQ built in the total is 16.
  EXPECT_NE(std::string::npos, outcome.err.find("bench [1/" + cells + "] round 1"))
      << "progress on stderr\n"
      << outcome.err;
  EXPECT_NE(std::string::npos, outcome.err.find("bench [" + cells + "/" + cells + "] round 2"))
      << outcome.err;
  ASSERT_TRUE(document.Has("columns"));
  ASSERT_EQ(columns.size(), document["columns"].items.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(columns[i], document["columns"].items[i].text);
  }
  ASSERT_TRUE(document.Has("results"));
  ASSERT_EQ(2u, document["results"].items.size());
  const double sizes[] = {16, 4096};
  for (std::size_t s = 0; s < 2; ++s) {
    const Json& result = document["results"].items[s];
    EXPECT_EQ(sizes[s], result["size"].number);
    for (const std::string& column : columns) {
      ASSERT_TRUE(result.Has(column)) << column;
      const Json& cell = result[column];
      std::string what = column + " at " + std::to_string(static_cast<int>(sizes[s]));
      EXPECT_TRUE(cell["ok"].boolean) << what;
      // The field must be there and hold null; leaving it out would throw in the lookup.
      EXPECT_EQ(Json::kNull, cell["error"].kind) << what;
      for (const char* figure : {"frames_per_s", "mb_per_s", "latency_p50_us", "latency_p99_us"}) {
        ASSERT_TRUE(cell.Has(figure)) << what << " " << figure;
        ExpectSpread(cell[figure], what + " " + figure);
      }
      // A megabyte is a million payload bytes here: 1,000,000 frames per second of 16 bytes make
      // 16 MB/s.
      EXPECT_NEAR(cell["frames_per_s"]["median"].number * sizes[s] / 1e6,
                  cell["mb_per_s"]["median"].number, cell["mb_per_s"]["median"].number * 1e-4)
          << what;
      EXPECT_GE(cell["latency_p99_us"]["median"].number, cell["latency_p50_us"]["median"].number)
          << what;
      EXPECT_GT(cell["frames"].number, 0) << what;
      ASSERT_TRUE(cell.Has("ratio_to_raw")) << what;
      ASSERT_TRUE(cell.Has("ratio_to_zeromq")) << what;
      // The reference column has no ratio to itself, so the field is present but null. The ZeroMQ
      // ratio below follows the same rule, and is null for each column when the build has no
      // ZeroMQ.
      if (column == "raw_tcp") {
        EXPECT_EQ(Json::kNull, cell["ratio_to_raw"].kind) << what;
      } else {
        ExpectRatios(cell["ratio_to_raw"], cell, result["raw_tcp"], what + " to raw");
      }
      if (!KVLINK_TOOL_HAS_ZMQ || column == "zeromq") {
        EXPECT_EQ(Json::kNull, cell["ratio_to_zeromq"].kind) << what;
      } else {
        ExpectRatios(cell["ratio_to_zeromq"], cell, result["zeromq"], what + " to zeromq");
      }
    }
  }

  const Json& idle = document["idle"];
  EXPECT_TRUE(idle["ok"].boolean) << text;
  // The kind is checked first because number defaults to 0, so a null would pass the comparison
  // below.
  ASSERT_EQ(Json::kNumber, idle["cpu_percent_of_core"].kind) << text;
  EXPECT_GE(idle["cpu_percent_of_core"].number, 0);
  // 0.5 seconds were asked for; the 0.05 below that leaves room for timing.
  EXPECT_GE(idle["seconds"].number, 0.45) << "the idle engines were watched for --idle-seconds";

  const Json& memory = document["memory"];
  EXPECT_TRUE(memory["ok"].boolean) << text;
  EXPECT_EQ(300, memory["requested_frames"].number);
  // Fewer frames than requested may end up queued, so a range from 1 to the 300 asked for is
  // accepted.
  EXPECT_GE(memory["queued_frames"].number, 1);
  EXPECT_LE(memory["queued_frames"].number, 300);
  EXPECT_EQ(Json::kNumber, memory["bytes_per_queued_typed_frame"].kind) << text;

  const Json& footprint = document["footprint"];
  EXPECT_TRUE(footprint["ok"].boolean) << text;
  for (const char* key :
       {"typed_server_bytes", "typed_client_bytes", "plain_server_bytes", "plain_client_bytes"}) {
    // These figures have to be present as numbers; their size is not judged.
    EXPECT_EQ(Json::kNumber, footprint[key].kind) << key << "\n" << text;
  }

  for (const std::string& column : columns) {
    EXPECT_NE(std::string::npos, outcome.out.find(column))
        << "the table has a " << column << " column";
  }
  for (const char* line : {"ratios of medians", "typed/raw", "idle: ", "memory: ", "footprint ("}) {
    EXPECT_NE(std::string::npos, outcome.out.find(line)) << line << "\n" << outcome.out;
  }
  if (KVLINK_TOOL_HAS_ZMQ) {
    EXPECT_NE(std::string::npos, outcome.out.find("typed/zmq"));
  }
}

// Several threads share each throughput half: every frame of every sender arrives intact, in
// each sender's order, and the report says how many sent.
TEST(ToolBench, SeveralSendersOnOneClient) {
  if (!KVLINK_TOOL_HAS_BENCH) GTEST_SKIP() << "built without the bench";
  BenchReport report;
  ASSERT_NO_FATAL_FAILURE(
      RunBenchWithJson("bench-senders",
                       {"--seconds", "0.2", "--rounds", "1", "--sizes", "16,4096", "--idle-seconds",
                        "0.2", "--queued", "100", "--senders", "3"},
                       &report));
  const Outcome& outcome = report.outcome;
  const Json& document = report.document;
  EXPECT_EQ(3, document["senders"].number);
  ASSERT_EQ(2u, document["results"].items.size());
  for (const Json& result : document["results"].items) {
    // The three columns that do not depend on how the tool was built are checked; a ZeroMQ column,
    // if there is one, is left out here.
    for (const char* column : {"raw_tcp", "typed", "plain"}) {
      EXPECT_TRUE(result[column]["ok"].boolean) << column << " at " << result["size"].number;
      EXPECT_GT(result[column]["frames"].number, 0) << column;
    }
  }
  EXPECT_NE(std::string::npos, outcome.out.find("throughput from 3 threads on one client"))
      << outcome.out;
}

}  // namespace
}  // namespace kvlink_tool_test
