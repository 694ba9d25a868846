// The tool as a new user meets it: its version, help for one command, standard input as a
// file, file errors that say why, hex dumps of a bounded size and host names in --to.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "test_process.h"

namespace kvlink_tool_test {
namespace {

namespace fs = std::filesystem;

// Generous: a loaded 2-core machine under Wine starts a process in seconds, not milliseconds.
constexpr int kLimitMs = 60000;

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, so the Listener's polling can call this before the child has written anything.
std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The length comes from the string, not from a terminator, so zero bytes inside the data reach the
// file.
void WriteText(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deletes what an earlier run left, so old output cannot satisfy a check; calling it twice with
// one name wipes the first caller's files. The path is relative to the working directory and has
// forward slashes on Windows too, which keeps it identical in arguments and in expected messages.
std::string Folder(const std::string& name) {
  fs::path folder = fs::path("kvlink_tool_usage_scratch") / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder.generic_string();
}

// The defaults describe a run that did not start: finished is false and code is -1. Tests check
// finished first, so that a hang or failed start is not mistaken for a wrong exit code.
struct ToolRun {
  bool finished = false;
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the tool to its end and returns its output. Both streams go to fixed names in the folder,
// so a second run there replaces the first one's files; the texts are therefore copied into the
// result before returning.
ToolRun Kvlink(const std::vector<std::string>& arguments, const std::string& folder,
               const std::string& stdinFile = "") {
  ToolRun run;
  ChildProcess child;
  const std::string out = folder + "/out.txt";
  const std::string err = folder + "/err.txt";
  if (!child.Start(OwnFolder() + KVLINK_TOOL_NAME, arguments, stdinFile, out, err)) return run;
  run.finished = child.Wait(kLimitMs, &run.code);
  // A child past the limit is ended here, and what it had written is still read below for the
  // failure message.
  if (!run.finished) child.Kill();
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

// A kvlink recv on a free port, tried again on another when the port was taken meanwhile.
class Listener {
 public:
  // Returns once the receiver reports that it is listening, so a sender can connect straight away.
  // If no attempt succeeds port() stays 0, which callers must check before they use it. A failed
  // start gives up at once, because another port would not help.
  Listener(const std::string& folder, std::vector<std::string> arguments)
      : out_(folder + "/recv.out"), err_(folder + "/recv.err") {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      std::uint16_t port = kvlink::platform::FindFreeLoopbackPort();
      if (port == 0) continue;
      // A fresh copy for each attempt; otherwise a retry would pass --port a second time.
      std::vector<std::string> withPort = arguments;
      withPort.insert(withPort.end(), {"--port", std::to_string(port)});
      if (!child_.Start(OwnFolder() + KVLINK_TOOL_NAME, withPort, "", out_, err_)) return;
      if (WaitUntilListening()) port_ = port;
    }
  }

  std::uint16_t port() const { return port_; }
  // Wait for the exit before relying on out() or on saved files: out() and err() read the files
  // anew at each call and show just what has been written by then.
  bool Wait(int* code) { return child_.Wait(kLimitMs, code); }
  std::string out() const { return ReadText(out_); }
  std::string err() const { return ReadText(err_); }

 private:
  // Polls the child's stderr every 20 ms. It ends in one of three ways: the listening line
  // appears, the child exits, or the deadline passes.
  bool WaitUntilListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find("listening on port") != std::string::npos) return true;
      int code = 0;
      if (child_.Wait(0, &code)) return false;  // "in use", most likely: try another port
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ended before returning, since the next attempt starts the same child_ object again.
    child_.Kill();
    return false;
  }

  ChildProcess child_;
  std::string out_;
  std::string err_;
  // Zero means "not listening" and also keeps the constructor's retry loop going.
  std::uint16_t port_ = 0;
};

// A label for failure messages; arguments are not quoted, so it is not meant for running.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text = "kvlink";
  for (const std::string& argument : arguments)
    text += " " + argument;
  return text;
}

TEST(ToolUsage, VersionAndHelpForEachCommand) {
  const std::string folder = Folder("help");
  for (const char* asked : {"--version", "-V", "version"}) {
    ToolRun version = Kvlink({asked}, folder);
    ASSERT_TRUE(version.finished) << asked;
    EXPECT_EQ(0, version.code) << asked << ": " << version.err;
    EXPECT_EQ(std::string("kvlink ") + KVLINK_VERSION + "\n", version.out) << asked;
  }

  ToolRun usage = Kvlink({"--help"}, folder);
  ASSERT_TRUE(usage.finished);
  ToolRun help = Kvlink({"help"}, folder);
  EXPECT_EQ(0, help.code);
  EXPECT_EQ(usage.out, help.out) << "'kvlink help' is the tool's usage";

  std::vector<std::string> commands = {"demo", "recv", "send"};
  // An ordinary if on the macro's value, so it must be defined as a number even in builds without
  // bench.
  if (KVLINK_TOOL_HAS_BENCH) commands.push_back("bench");
  for (const std::string& command : commands) {
    ToolRun own = Kvlink({command, "--help"}, folder);
    ToolRun asked = Kvlink({"help", command}, folder);
    ASSERT_TRUE(asked.finished) << command;
    EXPECT_EQ(0, asked.code) << command << ": " << asked.err;
    // Position 0 means that the output begins with the usage line, not merely that it contains it.
    EXPECT_EQ(0u, asked.out.find("usage: kvlink " + command)) << asked.out;
    EXPECT_EQ(own.out, asked.out) << "'kvlink help " << command << "' is its --help";
    // The surrounding spaces match an entry in the command list rather than the word inside a
    // sentence.
    EXPECT_NE(std::string::npos, usage.out.find("  " + command + " ")) << "usage lists " << command;
  }

  // Misused commands exit with 2, put their message on stderr and leave stdout empty; the file
  // errors in the next test exit with 1.
  const struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } refused[] = {
      {{"help", "frob"}, "unknown command 'frob'"},
      {{"help", "send", "recv"}, "unexpected argument 'recv'"},
      {{"--version", "send"}, "unexpected argument 'send'"},
      {{"-V", "send"}, "unexpected argument 'send'"},
  };
  if (KVLINK_TOOL_HAS_BENCH) {
    ToolRun bench = Kvlink({"help", "bench"}, folder);
    // The expected text includes the line break, so rewrapping bench's help means changing this
    // string too.
    EXPECT_NE(std::string::npos, bench.out.find("The default run takes about\ntwo minutes"))
        << "a default run's length is said before it starts: " << bench.out;
  }
  for (const Case& c : refused) {
    ToolRun run = Kvlink(c.arguments, folder);
    ASSERT_TRUE(run.finished) << Joined(c.arguments);
    EXPECT_EQ(2, run.code) << Joined(c.arguments);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << Joined(c.arguments) << ": " << run.err;
    EXPECT_EQ("", run.out) << Joined(c.arguments);
  }
}

// What a file error says, with the C library's text for the reason.
TEST(ToolUsage, FileErrorsGiveTheSystemsReason) {
  const std::string folder = Folder("file-errors");
  const std::string missing = folder + "/missing.bin";
  const std::string directory = folder + "/a-folder";
  fs::create_directories(directory);
#ifdef _WIN32
  const int directoryError = EACCES;  // the C run-time does not open a folder
#else
  const int directoryError = EISDIR;  // fopen takes a folder; reading it fails
#endif
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Nothing here listens on port 9: each case expects the file or folder to be what is reported.
  // The reason is built with strerror, so the expected wording follows the platform.
  const Case cases[] = {
      {{"send", "--typed", "--to", "127.0.0.1:9", missing},
       "cannot read file '" + missing + "': " + std::strerror(ENOENT)},
      {{"send", "--plain", "--to", "127.0.0.1:9", directory},
       "cannot read file '" + directory + "': " + std::strerror(directoryError)},
      {{"recv", "--typed", "--port", "9", "--save", missing},
       "cannot write into folder '" + missing + "': " + std::strerror(ENOENT)},
  };
  // Copied into a vector because the bench case is added at run time.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (KVLINK_TOOL_HAS_BENCH) {
    // Refused before the run, not after it.
    all.push_back({{"bench", "--json", missing + "/bench.json"},
                   "cannot write file '" + missing + "/bench.json': " + std::strerror(ENOENT)});
  }
  for (const Case& c : all) {
    ToolRun run = Kvlink(c.arguments, folder);
    ASSERT_TRUE(run.finished) << Joined(c.arguments);
    EXPECT_EQ(1, run.code) << Joined(c.arguments);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << Joined(c.arguments) << "\n" << run.err;
  }
  // Standard input can be read through just once, so naming it twice is a usage error with code 2,
  // not a file error.
  ToolRun twice = Kvlink({"send", "--typed", "--to", "127.0.0.1:9", "-", "-"}, folder);
  EXPECT_EQ(2, twice.code);
  EXPECT_NE(std::string::npos, twice.err.find("'-' (standard input) can be named once"))
      << twice.err;
}

// "-" is the whole of standard input as one frame, beside files; the host is "localhost".
TEST(ToolUsage, StandardInputAsAFileToLocalhost) {
  const std::string folder = Folder("stdin");
  const std::string saved = folder + "/saved";
  fs::create_directories(saved);
  // With --count 2 the receiver exits by itself after both frames, which the Wait below depends
  // on.
  Listener listener(folder, {"recv", "--typed", "--count", "2", "--save", saved});
  ASSERT_NE(0, listener.port()) << listener.err();
  const std::string input = folder + "/input.txt";
  // A bare LF, a CRLF, an empty line and a missing final newline: text-mode translation or
  // line-wise reading would change these 26 bytes.
  const std::string piped = "line one\nline two\r\n\nno end";
  WriteText(input, piped);
  const std::string file = folder + "/file.bin";
  // The explicit 10 counts 4 + 1 + 5 bytes; without it the string would stop at the zero byte
  // after "file".
  WriteText(file, std::string("file\0bytes", 10));
  const std::string to = "localhost:" + std::to_string(listener.port());

  ToolRun sent = Kvlink({"send", "--typed", "--to", to, file, "-"}, folder, input);
  ASSERT_TRUE(sent.finished);
  EXPECT_EQ(0, sent.code) << sent.err;
  // The total is 10 + 26 = 36 bytes. Just the start of the address, "127.", is compared.
  EXPECT_NE(std::string::npos, sent.err.find("2 frames, " + std::to_string(10 + piped.size()) +
                                             " bytes to " + to + " (127."))
      << "names the host as given and the address it resolved to: " << sent.err;
  int code = -1;
  ASSERT_TRUE(listener.Wait(&code)) << listener.err();
  EXPECT_EQ(0, code) << listener.err();
  // The file was named before "-", so it is frame 0 and standard input is frame 1.
  EXPECT_EQ(std::string("file\0bytes", 10), ReadText(saved + "/c0-0.bin"));
  EXPECT_EQ(piped, ReadText(saved + "/c0-1.bin")) << "standard input, line endings and all";
}

// --hex shows a frame's first 256 bytes unless --full asks for all of it.
TEST(ToolUsage, HexDumpIsBoundedUnlessFull) {
  // The frame has 10000 bytes at 16 to a row: the first 256 make 16 rows and leave 9744 for the
  // tail line, while --full gives 10000 / 16 = 625 rows and no tail.
  const struct Case {
    bool full;
    std::size_t rows;
    bool tail;
  } cases[] = {{false, 16, true}, {true, 625, false}};
  for (const Case& c : cases) {
    const std::string folder = Folder(c.full ? "hex-full" : "hex");
    std::vector<std::string> arguments = {"recv", "--plain", "--count", "1", "--hex"};
    if (c.full) arguments.push_back("--full");
    Listener listener(folder, arguments);
    ASSERT_NE(0, listener.port()) << listener.err();
    const std::string frame = folder + "/frame.bin";
    WriteText(frame, std::string(10000, 'z'));
    ToolRun sent = Kvlink(
        {"send", "--plain", "--to", "127.0.0.1:" + std::to_string(listener.port()), frame}, folder);
    EXPECT_EQ(0, sent.code) << sent.err;
    int code = -1;
    ASSERT_TRUE(listener.Wait(&code)) << listener.err();
    const std::string out = listener.out();
    std::size_t rows = 0;  // lines "  OFFSET  HEX...  TEXT", the offset 8 hex digits
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Adds 1 for a dump row and 0 for other lines. The size test comes first because it guards
      // line[10]. A search from index 2 that first stops at 10 proves that indexes 2 to 9 are
      // eight hex digits.
      rows += line.size() > 12 && line.compare(0, 2, "  ") == 0 && line[10] == ' ' &&
              line.find_first_not_of("0123456789abcdef", 2) == 10;
    }
    EXPECT_EQ(c.rows, rows) << (c.full ? "--full" : "--hex") << "\n" << out.substr(0, 2000);
    EXPECT_EQ(c.tail, out.find("(+9744 bytes; --full shows them)") != std::string::npos) << out;
  }
}

// A one-byte frame is "1 byte", in both of recv's forms.
TEST(ToolUsage, OneByteIsSingular) {
  for (bool hex : {false, true}) {
    const std::string folder = Folder(hex ? "one-byte-hex" : "one-byte");
    std::vector<std::string> arguments = {"recv", "--plain", "--count", "1"};
    if (hex) arguments.push_back("--hex");
    Listener listener(folder, arguments);
    ASSERT_NE(0, listener.port()) << listener.err();
    const std::string frame = folder + "/frame.bin";
    WriteText(frame, "x");
    ToolRun sent = Kvlink(
        {"send", "--plain", "--to", "127.0.0.1:" + std::to_string(listener.port()), frame}, folder);
    EXPECT_EQ(0, sent.code) << sent.err;
    int code = -1;
    ASSERT_TRUE(listener.Wait(&code)) << listener.err();
    EXPECT_NE(std::string::npos, listener.out().find("frame #0  1 byte")) << listener.out();
    // Searches the whole output, so a wrong plural in any other line fails as well.
    EXPECT_EQ(std::string::npos, listener.out().find("1 bytes")) << listener.out();
  }
}

// A server that accepted and stopped reading: the send that times out says that it timed out,
// which of the files it was and what went out before it, rather than only "failed".
TEST(ToolUsage, SendTimeOutSaysWhichFileAndWhatWentOut) {
  namespace platform = kvlink::platform;
  const std::string folder = Folder("send-timeout");
  // Must precede the socket calls below; NetworkCleanup pairs with it after the listener is
  // closed.
  ASSERT_TRUE(platform::NetworkStartup());
  platform::SocketHandle listener = platform::kInvalidSocket;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    // Each attempt takes a new socket, and the else branch closes it when binding or listening
    // fails. The buffer size is set before Listen so that it applies to the connections that
    // arrive there.
    listener = platform::OpenTcpSocket();
    ASSERT_NE(platform::kInvalidSocket, listener);
    // A small window that nobody empties: the kernel's buffers fill after a few MiB at most.
    platform::SetReceiveBufferSize(listener, 4096);
    std::uint16_t free = platform::FindFreeLoopbackPort();
    // The test does not call accept: the kernel completes the handshake from the backlog, so the
    // client connects and can send to a peer that reads nothing.
    if (free != 0 && platform::Bind(listener, platform::ParseIPv4("127.0.0.1"), free) &&
        platform::Listen(listener, 4)) {
      port = free;
    } else {
      platform::CloseSocket(listener);
    }
  }
  ASSERT_NE(0, port) << "no port to listen on";
  std::vector<std::string> arguments = {"send", "--plain", "--to",
                                        "127.0.0.1:" + std::to_string(port)};
  // One byte fits in the buffers, so the time-out should fall on one of the big files, with at
  // least one frame gone out before it.
  WriteText(folder + "/small.bin", "x");
  arguments.push_back(folder + "/small.bin");
  // Three files of 8,000,000 bytes make 24 MB, far beyond what the buffers are expected to hold.
  for (int i = 1; i <= 3; ++i) {
    WriteText(folder + "/big" + std::to_string(i) + ".bin", std::string(8000000, 'b'));
    arguments.push_back(folder + "/big" + std::to_string(i) + ".bin");
  }
  ToolRun sent = Kvlink(arguments, folder);
  // Closed after the run, because closing it earlier would break the connection instead of letting
  // the send time out.
  platform::CloseSocket(listener);
  platform::NetworkCleanup();
  ASSERT_TRUE(sent.finished);
  EXPECT_EQ(1, sent.code) << sent.err;
  const std::string& err = sent.err;
  // Finds the text just after the file's position; the character before it is that position, a
  // single digit because there are four files.
  std::size_t at = err.find(" of 4) to 127.0.0.1:" + std::to_string(port) + " timed out: ");
  ASSERT_NE(std::string::npos, at) << err;
  ASSERT_GE(at, 1u);
  const int position = err[at - 1] - '0';
  // small.bin is file 1, so position 3 must name big2.bin.
  EXPECT_NE(std::string::npos, err.find("big" + std::to_string(position - 1) + ".bin' (" +
                                        std::to_string(position) + " of 4)"))
      << "names the file at that position: " << err;
  EXPECT_NE(std::string::npos, err.find("the server took nothing for 10 s")) << err;
  // The frames before the failed one number position - 1: position 2 gives "1 frame", position 3
  // "2 frames".
  const std::string before = std::to_string(position - 1) + (position == 2 ? " frame" : " frames");
  EXPECT_NE(std::string::npos, err.find("; " + before + " (")) << err;
  EXPECT_NE(std::string::npos, err.find(") went out before it")) << err;
}

}  // namespace
}  // namespace kvlink_tool_test
