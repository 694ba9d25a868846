// kvlink send: files, standard input, or lines of standard input as typed or plain frames.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "host_name.h"
#include "kvlink.h"

namespace kvlink_tool {
namespace {

// Sends files, standard input or its single lines as frames through a typed or a plain client.
// RunSend makes the client first because its limit bounds the file reads, then loads every file,
// resolves the host and only then connects through FrameSender. Lines are different: they are read
// and sent one by one over the open connection, so a failure midway leaves the earlier ones sent.
// Failures travel as exceptions out of RunSend, which skips the final disconnect and the summary.
const char kSendHelp[] =
    "usage: kvlink send --typed|--plain --to HOST:PORT [--type 0|1] [FILE...]\n"
    "\n"
    "Sends each FILE as one frame ('-' for all of standard input), or each line of standard\n"
    "input as one frame (without its line ending) when no FILE is named.\n"
    "  --typed          typed frames, at most 1048576 bytes each\n"
    "  --plain          plain frames, at most 8294393 bytes each\n"
    "  --to HOST:PORT   the server: a dotted IPv4 address or a host name that resolves to one,\n"
    "                   and a port, e.g. 127.0.0.1:5000 or localhost:5000\n"
    "  --type 0|1       frame type for --typed (default 0): the server's channel\n"
    "Every FILE is read and checked before anything is sent.\n"
    "exit codes: 0 all frames sent, 1 runtime failure (missing or too large file, a host name\n"
    "            that does not resolve, connection refused or lost), 2 usage error\n";

// Stands for standard input among the files.
const char kStandardInput[] = "-";

// The library's clients give every send this long to go out; a send that failed after nearly
// as long timed out (nothing was taken), a quicker failure is a lost connection.
constexpr double kClientSendTimeoutSeconds = 10.0;
constexpr double kTimedOutAfterSeconds = kClientSendTimeoutSeconds * 0.9;

std::string Counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The have flags record that an option was given, which a default value such as type 0 cannot
// show.
struct SendOptions {
  bool typed = false;
  bool plain = false;
  Endpoint to;
  bool haveTo = false;
  int type = 0;
  bool haveType = false;
  std::vector<std::string> files;
};

// True for --help, which asks for the help text instead.
bool ParseSendOptions(ArgumentReader& arguments, SendOptions* options) {
  const std::vector<OptionSpec> table = {
      Flag("--typed", &options->typed),
      Flag("--plain", &options->plain),
      {"--to", true,
       [&](const std::string& value) {
         options->to = ParseEndpoint(value);
         options->haveTo = true;
       }},
      {"--type", true,
       [&](const std::string& value) {
         options->type = static_cast<int>(ParseCount(value, 0, 1, "type"));
         options->haveType = true;
       }},
  };
  if (ParseOptions(arguments, table, &options->files)) return true;
  // Equal means that both were given or neither.
  if (options->typed == options->plain) throw UsageError("give exactly one of --typed, --plain");
  if (!options->haveTo) throw UsageError("--to HOST:PORT is required");
  // Tests the flag and not the value, so "--plain --type 0" is refused although 0 is the default.
  if (options->plain && options->haveType) throw UsageError("--type applies to --typed only");
  // Standard input can be read through only once; a second '-' would find it at its end.
  int standardInputs = 0;
  for (const std::string& file : options->files)
    standardInputs += file == kStandardInput ? 1 : 0;
  if (standardInputs > 1) throw UsageError("'-' (standard input) can be named once");
  return false;
}

// The whole of `file`, at most `limit` bytes; `what` is what messages call it.
std::vector<unsigned char> ReadAll(std::FILE* file, const std::string& what, long long limit) {
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    // Stops soon after the limit is passed, so a huge or endless input holds at most one chunk
    // more than the limit in memory. Exactly the limit is allowed: 1048576 bytes are 16 full
    // chunks, and only a further byte is too many.
    if (static_cast<long long>(bytes.size()) > limit) break;
  }
  // fread returns 0 at the end of input and on an error alike; ferror tells them apart.
  if (std::ferror(file) != 0) {
    throw RuntimeFailure("cannot read " + what + ": " + std::strerror(errno));
  }
  if (static_cast<long long>(bytes.size()) > limit) {
    throw RuntimeFailure(what + " is larger than one frame carries (" + std::to_string(limit) +
                         " bytes)");
  }
  return bytes;
}

std::vector<unsigned char> ReadFrameFile(const std::string& path, long long limit) {
  // Standard input is not opened here, so it is not closed here either.
  if (path == kStandardInput) return ReadAll(stdin, "standard input", limit);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw RuntimeFailure(FileError("cannot read file", path, errno));
  // A plain FILE* has no destructor, so each way out has to close it, including the exceptions
  // ReadAll throws.
  try {
    std::vector<unsigned char> bytes = ReadAll(file, "file '" + path + "'", limit);
    std::fclose(file);
    return bytes;
  } catch (...) {
    std::fclose(file);
    throw;
  }
}

// One line of standard input without its "\n" or "\r\n"; false at the end of input.
bool ReadLine(std::string* line) {
  line->clear();
  int c = 0;
  // Tells an empty line from the end of input: "a\n\nb" yields "a", "" and "b", then false. The
  // last line needs no line ending.
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  // Drops a single '\r', so "a\r\r\n" keeps one.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// A typed or a plain client of the library behind one face, chosen once.
class FrameClient {
 public:
  // Virtual because clients are destroyed through a unique_ptr to this base.
  virtual ~FrameClient() = default;
  // The largest payload one frame carries.
  virtual long long limit() const = 0;
  // The calls belong in this order: Open, Connect, any number of Send, then Finish.
  virtual KvResult Open(const char* address, std::uint16_t port) = 0;
  virtual KvResult Connect() = 0;
  virtual KvResult Send(const void* data, std::int32_t length) = 0;
  virtual void Finish() = 0;
};

// The library's objects are never freed, so the clients only borrow them.
class TypedFrameClient : public FrameClient {
 public:
  // The narrowing cast loses nothing, since option parsing limits the type to 0 or 1.
  TypedFrameClient(IKvQVPIPEClient* client, int type)
      : client_(client), type_(static_cast<std::uint8_t>(type)) {}
  long long limit() const override { return kMaxTypedPayload; }
  KvResult Open(const char* address, std::uint16_t port) override {
    return client_->Open(address, port);
  }
  KvResult Connect() override { return client_->Connect(); }
  KvResult Send(const void* data, std::int32_t length) override {
    return client_->SendTyped(type_, data, length);
  }
  void Finish() override { client_->Disconnect(); }

 private:
  IKvQVPIPEClient* client_;
  std::uint8_t type_;
};

// Has no frame type to pass on, which is why --type is refused with --plain.
class PlainFrameClient : public FrameClient {
 public:
  explicit PlainFrameClient(IKvSocketClient* client) : client_(client) {}
  long long limit() const override { return kMaxPlainPayload; }
  KvResult Open(const char* address, std::uint16_t port) override {
    return client_->Open(address, port);
  }
  KvResult Connect() override { return client_->Connect(); }
  KvResult Send(const void* data, std::int32_t length) override {
    return client_->Send(data, length);
  }
  void Finish() override {
    // The plain client is disconnected first and then closed; the typed one above is only
    // disconnected.
    client_->Disconnect();
    client_->Close();
  }

 private:
  IKvSocketClient* client_;
};

// Does not return null: when the library gives no object, control falls through to the throw at
// the end.
std::unique_ptr<FrameClient> MakeFrameClient(const SendOptions& options) {
  if (options.typed) {
    IKvQVPIPEClient* client = CreateQVPIPEClient();
    if (client != nullptr) return std::make_unique<TypedFrameClient>(client, options.type);
  } else {
    IKvSocketClient* client = CreateSocketClient();
    if (client != nullptr) return std::make_unique<PlainFrameClient>(client);
  }
  throw RuntimeFailure("the library could not make a client");
}

// Connects once, sends frames and counts them, with messages that say where they went.
class FrameSender {
 public:
  // Takes over the client and copies the endpoint, so the address has to be resolved before this
  // is built.
  FrameSender(std::unique_ptr<FrameClient> client, const Endpoint& to)
      : client_(std::move(client)), to_(to) {}

  // Must succeed before the first Send.
  void Connect() {
    if (client_->Open(to_.address.c_str(), to_.port) != S_OK) {
      throw RuntimeFailure("the library's client did not open");
    }
    if (client_->Connect() != S_OK) {
      throw RuntimeFailure("cannot connect to " + Where() +
                           ": connection refused (is a kvlink recv listening there?)");
    }
  }

  void Send(const void* data, std::size_t length, const std::string& what) {
    if (static_cast<long long>(length) > client_->limit()) {
      throw RuntimeFailure(what + " is larger than one frame carries (" +
                           std::to_string(client_->limit()) + " bytes)");
    }
    auto started = std::chrono::steady_clock::now();
    if (client_->Send(data, static_cast<std::int32_t>(length)) != S_OK) {
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      std::string before = "; " + Counted(frames_, "frame", "frames") + " (" +
                           Counted(bytes_, "byte", "bytes") + ") went out before it";
      if (took.count() >= kTimedOutAfterSeconds) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", kClientSendTimeoutSeconds);
        throw RuntimeFailure("sending " + what + " to " + Where() + " timed out: the server took " +
                             "nothing for " + seconds + " s (is it still reading?)" + before);
      }
      throw RuntimeFailure("sending " + what + " to " + Where() +
                           " failed: the connection was lost" + before);
    }
    ++frames_;
    bytes_ += static_cast<long long>(length);
  }

  void Finish() { client_->Finish(); }

  // As the user gave it, with the address a host name resolved to.
  std::string Where() const {
    return to_.address == to_.host ? to_.Text() : to_.Text() + " (" + to_.address + ")";
  }
  long long frames() const { return frames_; }
  long long bytes() const { return bytes_; }

 private:
  std::unique_ptr<FrameClient> client_;
  Endpoint to_;
  long long frames_ = 0;
  long long bytes_ = 0;
};

int RunSend(ArgumentReader& arguments) {
  SendOptions options;
  if (ParseSendOptions(arguments, &options)) return ShowHelp(kSendHelp);
  std::unique_ptr<FrameClient> client = MakeFrameClient(options);
  std::vector<std::vector<unsigned char>> contents;
  for (const std::string& path : options.files)
    contents.push_back(ReadFrameFile(path, client->limit()));
  ResolveEndpoint(&options.to, ResolveIPv4);

  FrameSender sender(std::move(client), options.to);
  sender.Connect();
  if (options.files.empty()) {
    // A person at a terminal would otherwise see a send that seems to hang.
    if (StandardInputIsTerminal()) {
      std::fprintf(stderr,
                   "kvlink send: connected to %s; reading lines from standard input, one frame "
                   "each (end with Ctrl-D, on Windows Ctrl-Z and Enter)\n",
                   sender.Where().c_str());
    }
    std::string line;
    for (long long number = 1; ReadLine(&line); ++number) {
      sender.Send(line.data(), line.size(), "line " + std::to_string(number));
    }
  } else {
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string& path = options.files[i];
      std::string what = path == kStandardInput ? "standard input" : "file '" + path + "'";
      // Which of several, since a name may be given twice.
      if (contents.size() > 1)
        what += " (" + std::to_string(i + 1) + " of " + std::to_string(contents.size()) + ")";
      sender.Send(contents[i].data(), contents[i].size(), what);
    }
  }
  sender.Finish();
  std::fprintf(stderr, "kvlink send: %lld frame%s, %lld bytes to %s\n", sender.frames(),
               sender.frames() == 1 ? "" : "s", sender.bytes(), sender.Where().c_str());
  return kExitOk;
}

}  // namespace

const Command kSendCommand = {"send", "sends files, standard input or its lines as frames",
                              kSendHelp, RunSend};

}  // namespace kvlink_tool
