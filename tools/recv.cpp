// kvlink recv: a typed or plain server that prints each frame as it arrives.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "frame_text.h"
#include "console.h"
#include "kvlink.h"

namespace kvlink_tool {
namespace {

// Runs a typed or plain server and prints, counts and optionally saves frames until a limit, an
// error or an interrupt. Typed frames are pulled by two detached ReadChannel threads, while plain
// ones are pushed by the library into SinkHandler; both paths meet in FrameSink::Deliver, whose
// mutex guards the output and the end state. Meanwhile RunRecv waits in WaitForEnd, then stops the
// server and leaves through ExitNow with that mutex held. The detached threads use objects on
// RunRecv's stack, so it must not return normally once they run.
const char kRecvHelp[] =
    "usage: kvlink recv --typed|--plain --port N [--count K] [--hex] [--full] [--save DIR]\n"
    "\n"
    "Listens on port N (all local addresses) and prints each frame as it arrives.\n"
    "  --typed      typed frames: channel 0 and channel 1, each read in order by its own thread\n"
    "  --plain      plain frames, printed from the library's handler\n"
    "  --port N     port to listen on, 1-65535\n"
    "  --count K    stop after K frames in total (default: run until Ctrl-C)\n"
    "  --hex        print each payload as a hex dump (its first 256 bytes) instead of a\n"
    "               preview (its first 48)\n"
    "  --full       print the whole payload, however large\n"
    "  --save DIR   also write each payload to DIR/c<channel>-<number>.bin (typed) or\n"
    "               DIR/p-<number>.bin (plain); DIR must exist\n"
    "Status lines go to standard error, frames to standard output.\n"
    "exit codes: 0 stopped after K frames or by Ctrl-C/SIGTERM, 1 runtime failure\n"
    "            (e.g. the port is in use), 2 usage error\n";

// FrameSink keeps a reference to this, so it has to outlive the sink.
struct RecvOptions {
  bool typed = false;
  bool plain = false;
  std::uint16_t port = 0;
  long long count = 0;  // 0: no limit
  bool hex = false;
  bool full = false;
  std::string saveFolder;
};

// True for --help, which asks for the help text instead.
bool ParseRecvOptions(ArgumentReader& arguments, RecvOptions* options) {
  bool havePort = false;
  const std::vector<OptionSpec> table = {
      Flag("--typed", &options->typed),
      Flag("--plain", &options->plain),
      {"--port", true,
       [&](const std::string& value) {
         options->port = ParsePort(value, "port");
         havePort = true;
       }},
      {"--count", true,
       [&](const std::string& value) {
         // The lower bound of 1 leaves 0 free to mean no limit.
         options->count = ParseCount(value, 1, 1000000000000LL, "count");
       }},
      Flag("--hex", &options->hex),
      Flag("--full", &options->full),
      {"--save", true,
       [&](const std::string& value) {
         // An empty folder means saving is off, so an empty value would otherwise be ignored
         // silently.
         if (value.empty()) throw UsageError("--save needs a folder");
         options->saveFolder = value;
       }},
  };
  // Help returns before the checks below, so it works without the required options.
  if (ParseOptions(arguments, table, nullptr)) return true;
  // Equal means that both were given or neither.
  if (options->typed == options->plain) throw UsageError("give exactly one of --typed, --plain");
  if (!havePort) throw UsageError("--port N is required");
  return false;
}

// Prints and saves frames from any thread, one at a time, and counts them.
class FrameSink {
 public:
  explicit FrameSink(const RecvOptions& options) : options_(options) {}

  // False once the count is reached, so a reader stops taking frames.
  bool Deliver(int channel, long long number, const void* payload, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    std::string label = channel < 0
                            ? "frame #" + std::to_string(number)
                            : "channel " + std::to_string(channel) + " #" + std::to_string(number);
    const char* unit = length == 1 ? "byte" : "bytes";
    if (options_.hex) {
      std::printf(
          "%s  %llu %s\n%s", label.c_str(), static_cast<unsigned long long>(length), unit,
          (options_.full ? HexDump(payload, length, length) : HexDump(payload, length)).c_str());
    } else {
      std::printf(
          "%s  %llu %s  %s\n", label.c_str(), static_cast<unsigned long long>(length), unit,
          (options_.full ? Preview(payload, length, length) : Preview(payload, length)).c_str());
    }
    std::fflush(stdout);
    if (!options_.saveFolder.empty()) Save(channel, number, payload, length);
    ++received_;
    if (options_.count > 0 && received_ >= options_.count) Finish("");
    return !finished_;
  }

  // Call with mutex_ held. The first call decides the outcome: a later empty error does not erase
  // a failure, and a later failure does not spoil a normal end.
  void Finish(const std::string& error) {
    if (!finished_) error_ = error;
    finished_ = true;
    changed_.notify_all();
  }
  // For callers without the lock. Deliver already holds the mutex, which is not recursive, so it
  // calls Finish directly.
  void FinishFromReader(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    Finish(error);
  }

  // Waits for the count, a reader's failure or an interrupt; no frame is taken after it.
  void WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_ && !InterruptRequested()) {
      // An interrupt only sets a flag and does not notify, so the wait wakes every 50 ms to look
      // at it.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Matters after an interrupt, when nothing else has closed the sink yet.
    Finish("");
  }
  // Held while the process ends, so no frame is half printed.
  std::unique_lock<std::mutex> LockForExit() { return std::unique_lock<std::mutex>(mutex_); }

  // This and error() take no lock; RunRecv calls them while holding the one from LockForExit.
  long long received() const { return received_; }
  const std::string& error() const { return error_; }

 private:
  // Runs under mutex_. Channel 1, number 7 becomes c1-7.bin and plain frame 7 becomes p-7.bin; an
  // existing file is overwritten.
  void Save(int channel, long long number, const void* payload, std::size_t length) {
    std::string name = channel < 0 ? "p-" + std::to_string(number)
                                   : "c" + std::to_string(channel) + "-" + std::to_string(number);
    std::string path = options_.saveFolder + "/" + name + ".bin";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file != nullptr && std::fwrite(payload, 1, length, file) == length;
    // Kept at once, because fclose may change errno.
    int error = errno;
    // Buffered bytes may fail to reach the disk only at fclose, so its result counts too. An
    // earlier write error keeps its own code.
    if (file != nullptr && std::fclose(file) != 0 && ok) {
      ok = false;
      error = errno;
    }
    // Recorded rather than thrown: this runs on a reader's or the library's thread, and an
    // exception leaving a reader thread would end the process.
    if (!ok) Finish(FileError("cannot write file", path, error));
  }

  const RecvOptions& options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  long long received_ = 0;
  bool finished_ = false;
  std::string error_;
};

// Passes the library's callbacks to the sink and numbers them from 0. The counter changes outside
// the sink's lock, so it relies on OnMessage calls not overlapping.
class SinkHandler : public MessageHandler {
 public:
  explicit SinkHandler(FrameSink* sink) : sink_(sink) {}
  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    sink_->Deliver(-1, nextNumber_++, payload, static_cast<std::size_t>(length));
    return 0;
  }

 private:
  FrameSink* sink_;
  long long nextNumber_ = 0;
};

// Tries a real write, so an unusable folder is reported before the server starts and not at the
// first frame.
void CheckSaveFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::string probe = folder + "/.kvlink-write-probe";
  std::FILE* file = std::fopen(probe.c_str(), "wb");
  if (file == nullptr) throw RuntimeFailure(FileError("cannot write into folder", folder, errno));
  std::fclose(file);
  std::remove(probe.c_str());
}

// Reads one channel in order; only the process's end stops a Read that waits.
void ReadChannel(IKvQVPIPEServer* server, int channel, FrameSink* sink) {
  // Read is given no capacity, so the buffer has to hold the largest typed payload. One buffer
  // serves all frames of the channel.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(kMaxTypedPayload));
  for (int32_t number = 0;; ++number) {
    int32_t length = 0;
    // A failure here ends the whole run with an error; the other channel's reader stops at its
    // next Deliver.
    if (server->Read(channel, number, buffer.data(), &length) != S_OK) {
      sink->FinishFromReader("reading frame " + std::to_string(number) + " of channel " +
                             std::to_string(channel) + " failed");
      return;
    }
    if (!sink->Deliver(channel, number, buffer.data(), static_cast<std::size_t>(length))) return;
    // Leaves before ++number would overflow a signed integer.
    if (number == INT32_MAX) return;
  }
}

int RunRecv(ArgumentReader& arguments) {
  RecvOptions options;
  if (ParseRecvOptions(arguments, &options)) return ShowHelp(kRecvHelp);
  CheckSaveFolder(options.saveFolder);
  // Set up before listening, so that Ctrl-C ends the wait in an orderly way as soon as frames can
  // arrive.
  InstallInterruptHandler();
  FrameSink sink(options);
  const char* kind = options.typed ? "typed" : "plain";

  IKvQVPIPEServer* typedServer = nullptr;
  IKvSocketServer* plainServer = nullptr;
  SinkHandler handler(&sink);  // lives until the process ends: the worker may still call it
  if (options.typed) {
    typedServer = CreateQVPIPEServer();
    if (typedServer == nullptr) throw RuntimeFailure("the library could not make a server");
    if (typedServer->Start(options.port) != S_OK) {
      throw RuntimeFailure("cannot listen on port " + std::to_string(options.port) +
                           ": it is in use or not permitted");
    }
    for (int channel = 0; channel < 2; ++channel) {
      // Detached because a reader may stay blocked in Read, where a join could wait forever.
      std::thread(ReadChannel, typedServer, channel, &sink).detach();
    }
  } else {
    plainServer = CreateSocketServer();
    if (plainServer == nullptr) throw RuntimeFailure("the library could not make a server");
    // Frames may arrive as soon as this succeeds, so the sink and handler are built beforehand.
    if (plainServer->Start(nullptr, options.port, &handler) != S_OK) {
      throw RuntimeFailure("cannot listen on port " + std::to_string(options.port) +
                           ": it is in use or not permitted");
    }
  }
  std::fprintf(stderr, "kvlink recv: listening on port %u (%s frames)\n",
               static_cast<unsigned>(options.port), kind);
  std::fflush(stderr);

  sink.WaitForEnd();
  // Without the sink's lock: the plain server's worker may be inside the handler.
  if (typedServer != nullptr) typedServer->Stop();
  if (plainServer != nullptr) plainServer->Stop();
  // Held until ExitNow ends the process, so the error and the count stay fixed while they are
  // reported.
  auto lock = sink.LockForExit();
  // An interrupt leaves the error empty and so counts as success.
  int code = sink.error().empty() ? kExitOk : kExitFailure;
  if (!sink.error().empty()) std::fprintf(stderr, "kvlink recv: error: %s\n", sink.error().c_str());
  std::fprintf(stderr, "kvlink recv: stopped after %lld frame%s%s\n", sink.received(),
               sink.received() == 1 ? "" : "s", InterruptRequested() ? " (interrupted)" : "");
  // Reader threads may wait in Read for frames that never come; the process ends under them.
  ExitNow(code);
}

}  // namespace

const Command kRecvCommand = {"recv", "a server that prints each frame as it arrives", kRecvHelp,
                              RunRecv};

}  // namespace kvlink_tool
