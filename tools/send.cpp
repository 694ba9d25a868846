// kvlink send: files, or lines of standard input, as typed or plain frames.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "kvlink.h"

namespace kvlink_tool {
namespace {

const char kSendHelp[] =
    "usage: kvlink send --typed|--plain --to ADDR:PORT [--type 0|1] [FILE...]\n"
    "\n"
    "Sends each FILE as one frame, or each line of standard input as one frame (without its\n"
    "line ending) when no FILE is named.\n"
    "  --typed          typed frames, at most 1048576 bytes each\n"
    "  --plain          plain frames, at most 8294393 bytes each\n"
    "  --to ADDR:PORT   the server: a dotted IPv4 address and a port, e.g. 127.0.0.1:5000\n"
    "  --type 0|1       frame type for --typed (default 0): the server's channel\n"
    "Every FILE is read and checked before anything is sent.\n"
    "exit codes: 0 all frames sent, 1 runtime failure (missing or too large file, connection\n"
    "            refused or lost), 2 usage error\n";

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
  if (options->typed == options->plain) throw UsageError("give exactly one of --typed, --plain");
  if (!options->haveTo) throw UsageError("--to ADDR:PORT is required");
  if (options->plain && options->haveType) throw UsageError("--type applies to --typed only");
  return false;
}

std::vector<unsigned char> ReadWholeFile(const std::string& path, long long limit) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw RuntimeFailure("cannot read file '" + path + "': " + std::strerror(errno));
  }
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (static_cast<long long>(bytes.size()) > limit) break;
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw RuntimeFailure("cannot read file '" + path + "'");
  if (static_cast<long long>(bytes.size()) > limit) {
    throw RuntimeFailure("file '" + path + "' is larger than one frame carries (" +
                         std::to_string(limit) + " bytes)");
  }
  return bytes;
}

// One line of standard input without its "\n" or "\r\n"; false at the end of input.
bool ReadLine(std::string* line) {
  line->clear();
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// The two clients behind one face; objects are never freed, so it only borrows them.
class FrameSender {
 public:
  explicit FrameSender(const SendOptions& options) : options_(options) {
    if (options.typed) {
      typed_ = CreateQVPIPEClient();
      if (typed_ == nullptr) throw RuntimeFailure("the library could not make a client");
    } else {
      plain_ = CreateSocketClient();
      if (plain_ == nullptr) throw RuntimeFailure("the library could not make a client");
    }
  }

  void Connect() {
    const char* address = options_.to.address.c_str();
    KvResult opened =
        typed_ ? typed_->Open(address, options_.to.port) : plain_->Open(address, options_.to.port);
    if (opened != S_OK) throw RuntimeFailure("the library's client did not open");
    KvResult connected = typed_ ? typed_->Connect() : plain_->Connect();
    if (connected != S_OK) {
      throw RuntimeFailure("cannot connect to " + Where() +
                           ": connection refused (is a kvlink recv listening there?)");
    }
  }

  void Send(const void* data, std::size_t length, const std::string& what) {
    long long limit = typed_ ? kMaxTypedPayload : kMaxPlainPayload;
    if (static_cast<long long>(length) > limit) {
      throw RuntimeFailure(what + " is larger than one frame carries (" + std::to_string(limit) +
                           " bytes)");
    }
    int32_t size = static_cast<int32_t>(length);
    KvResult sent = typed_ ? typed_->SendTyped(static_cast<uint8_t>(options_.type), data, size)
                           : plain_->Send(data, size);
    if (sent != S_OK) throw RuntimeFailure("sending " + what + " to " + Where() + " failed");
    ++frames_;
    bytes_ += static_cast<long long>(length);
  }

  void Finish() {
    if (typed_) typed_->Disconnect();
    if (plain_) {
      plain_->Disconnect();
      plain_->Close();
    }
  }

  std::string Where() const { return options_.to.address + ":" + std::to_string(options_.to.port); }
  long long frames() const { return frames_; }
  long long bytes() const { return bytes_; }

 private:
  const SendOptions& options_;
  IKvQVPIPEClient* typed_ = nullptr;
  IKvSocketClient* plain_ = nullptr;
  long long frames_ = 0;
  long long bytes_ = 0;
};

}  // namespace

int RunSend(ArgumentReader& arguments) {
  SendOptions options;
  if (ParseSendOptions(arguments, &options)) return ShowHelp(kSendHelp);
  long long limit = options.typed ? kMaxTypedPayload : kMaxPlainPayload;
  std::vector<std::vector<unsigned char>> contents;
  for (const std::string& path : options.files)
    contents.push_back(ReadWholeFile(path, limit));

  FrameSender sender(options);
  sender.Connect();
  if (options.files.empty()) {
    std::string line;
    for (long long number = 1; ReadLine(&line); ++number) {
      sender.Send(line.data(), line.size(), "line " + std::to_string(number));
    }
  } else {
    for (std::size_t i = 0; i < contents.size(); ++i) {
      sender.Send(contents[i].data(), contents[i].size(), "file '" + options.files[i] + "'");
    }
  }
  sender.Finish();
  std::fprintf(stderr, "kvlink send: %lld frame%s, %lld bytes to %s\n", sender.frames(),
               sender.frames() == 1 ? "" : "s", sender.bytes(), sender.Where().c_str());
  return kExitOk;
}

}  // namespace kvlink_tool
