// kvlink demo: typed frames, plain frames and content in one process, each result checked.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "frame_text.h"
#include "console.h"
#include "kvlink.h"
#include "platform/socket.h"

namespace kvlink_tool {

using kvlink::platform::FindFreeLoopbackPort;
namespace {

const char kDemoHelp[] =
    "usage: kvlink demo\n"
    "\n"
    "Runs, in this process on free 127.0.0.1 ports: a typed server and client (frames on both\n"
    "channels, read back by channel and number), a plain server with a handler and a socket\n"
    "client, a refused connection, and a content round trip. Prints what travelled and checks\n"
    "every step.\n"
    "exit codes: 0 every check held, 1 a check failed, 2 usage error\n";

// Bounds the wait for a whole batch of frames, not for each frame. DemoTyped also prints count()
// followed by "s", so the unit has to stay seconds.
constexpr auto kArrivalLimit = std::chrono::seconds(15);

using Bytes = std::vector<unsigned char>;

// Copies the characters without the terminating zero, so Text("alpha") is 5 bytes.
Bytes Text(const char* text) {
  return Bytes(text, text + std::strlen(text));
}

// Produces the same bytes for the same length and seed, so a payload can be compared after its
// trip, while different seeds keep the large frames distinct.
Bytes Pattern(std::size_t length, unsigned seed) {
  Bytes bytes(length);
  unsigned state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    // Unsigned arithmetic wraps, which the generator relies on. The byte comes from bits 16 to 23
    // because the lowest bits of such a generator repeat after few steps. With seed 0 the state
    // starts at 1, becomes 1103527590, and the first byte is 198.
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 16);
  }
  return bytes;
}

// Prints each check as it is made and keeps the two counts from which RunDemo derives its summary
// and exit code. The counts have no lock, so Expect belongs on the demo's main thread and not in
// the helper thread or the handler.
class CheckList {
 public:
  void Expect(bool held, const std::string& what) {
    std::printf("  [%s] %s\n", held ? " ok " : "FAIL", what.c_str());
    // Flushed per line so that the checks already made are visible if a later step blocks.
    std::fflush(stdout);
    (held ? held_ : failed_)++;
  }
  int failed() const { return failed_; }
  int total() const { return held_ + failed_; }

 private:
  int held_ = 0;
  int failed_ = 0;
};

void Show(const char* kind, const std::string& label, const Bytes& payload) {
  std::printf("  %-6s %-14s %8llu bytes  %s\n", kind, label.c_str(),
              static_cast<unsigned long long>(payload.size()),
              Preview(payload.data(), payload.size(), 32).c_str());
}

// The type doubles as the channel: DemoTyped passes it to SendTyped and later asks Read for the
// same number.
struct TypedFrame {
  int type;
  Bytes payload;
};

// Frames read back by a helper thread; shared so a stuck Read can outlive the demo's frame.
struct TypedReadback {
  // Guards payloads. The helper holds it only to append, and DemoTyped holds it while waiting and
  // comparing.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Bytes> payloads;  // in the order asked for
};

// Runs on a detached thread and appends one entry for each wanted pair, even when Read fails, so
// entry k belongs to request k. A failed read leaves an empty entry, which cannot match because
// the demo sends no empty frame.
void ReadBackInOrder(IKvQVPIPEServer* server, std::vector<std::pair<int, int>> wanted,
                     std::shared_ptr<TypedReadback> readback) {
  // Read is given no capacity, so the buffer has to hold the largest typed frame whichever one is
  // asked for.
  Bytes buffer(static_cast<std::size_t>(kMaxTypedPayload));
  for (const auto& [channel, number] : wanted) {
    // Starting at -1 makes a length that Read never filled in fail the range test below.
    int32_t length = -1;
    KvResult result = server->Read(channel, number, buffer.data(), &length);
    Bytes payload;
    if (result == S_OK && length >= 0 && length <= kMaxTypedPayload) {
      payload.assign(buffer.begin(), buffer.begin() + length);
    }
    // Taken only after Read has returned; holding it during a blocked Read would keep DemoTyped
    // from waking at its time limit.
    std::lock_guard<std::mutex> lock(readback->mutex);
    readback->payloads.push_back(std::move(payload));
    readback->arrived.notify_all();
  }
}

// Returns true when every read came back in time, whether or not the bytes matched. False also
// covers the early exits, and RunDemo then ends the process without waiting for threads.
bool DemoTyped(CheckList* checks) {
  std::printf("typed frames: client -> server, channels 0 and 1\n");
  std::uint16_t port = FindFreeLoopbackPort();
  IKvQVPIPEServer* server = CreateQVPIPEServer();
  IKvQVPIPEClient* client = CreateQVPIPEClient();
  checks->Expect(port != 0 && server != nullptr && client != nullptr,
                 "a free port and typed objects from the factories");
  if (port == 0 || server == nullptr || client == nullptr) return false;
  bool listening = server->Start(port) == S_OK;
  checks->Expect(listening, "typed server listens on port " + std::to_string(port));
  bool connected =
      listening && client->Open("127.0.0.1", port) == S_OK && client->Connect() == S_OK;
  checks->Expect(connected, "typed client connects to 127.0.0.1:" + std::to_string(port));
  if (!connected) return false;

  const std::vector<TypedFrame> frames = {
      {0, Text("alpha")},   {1, Text("one")},
      {0, Text("bravo")},   {1, Pattern(256, 1)},
      {0, Text("charlie")}, {1, Pattern(static_cast<std::size_t>(kMaxTypedPayload), 2)},
  };
  bool allSent = true;
  std::vector<std::pair<int, int>> wanted;  // (channel, number) of each frame, as sent
  int nextNumber[2] = {0, 0};
  for (const TypedFrame& frame : frames) {
    // SendTyped stands left of && so that it runs for every frame; with allSent first, one failure
    // would skip the remaining sends.
    allSent = client->SendTyped(static_cast<uint8_t>(frame.type), frame.payload.data(),
                                static_cast<int32_t>(frame.payload.size())) == S_OK &&
              allSent;
    // Numbers count from 0 on each channel separately, so the six frames become (0,0), (1,0),
    // (0,1), (1,1), (0,2), (1,2).
    wanted.emplace_back(frame.type, nextNumber[frame.type]++);
  }
  checks->Expect(allSent, "SendTyped took " + std::to_string(frames.size()) +
                              " frames, the largest of " + std::to_string(kMaxTypedPayload) +
                              " bytes");

  // Each channel in order: channel 0 first, then channel 1.
  std::vector<std::size_t> order;
  // Sending alternates between the channels but reading takes one channel at a time: the indexes
  // come out as 0, 2, 4, 1, 3, 5. This shows that frames are found by channel and number, not by
  // arrival.
  for (int channel = 0; channel < 2; ++channel) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].type == channel) order.push_back(i);
    }
  }
  std::vector<std::pair<int, int>> asked;
  for (std::size_t i : order)
    asked.push_back(wanted[i]);
  auto readback = std::make_shared<TypedReadback>();
  // The thread gets its own copies of asked and of the shared pointer, so both stay alive if this
  // function returns while a Read is still blocked.
  std::thread(ReadBackInOrder, server, asked, readback).detach();
  std::unique_lock<std::mutex> lock(readback->mutex);
  // The predicate is tested before the first wait, so frames that arrived earlier are not missed.
  // On a timeout the result is false and the loop below compares only what has come.
  bool complete = readback->arrived.wait_for(
      lock, kArrivalLimit, [&] { return readback->payloads.size() == asked.size(); });
  for (std::size_t k = 0; k < readback->payloads.size(); ++k) {
    const TypedFrame& sent = frames[order[k]];
    // A reference into the shared vector, valid because the lock is still held and the helper
    // cannot append and move the elements.
    const Bytes& got = readback->payloads[k];
    std::string label =
        "ch " + std::to_string(asked[k].first) + " #" + std::to_string(asked[k].second);
    Show("typed", label, got);
    checks->Expect(got == sent.payload, "typed " + label + " carries the " +
                                            std::to_string(sent.payload.size()) +
                                            " bytes sent, unchanged");
  }
  checks->Expect(
      complete, "every typed frame arrived within " + std::to_string(kArrivalLimit.count()) + " s");
  // Released before the shutdown calls so that a helper whose Read returns during them can still
  // store its result.
  lock.unlock();
  checks->Expect(client->Disconnect() == S_OK, "typed client disconnects");
  checks->Expect(server->Stop() == S_OK, "typed server stops");
  return complete;
}

// Passes payloads from the server's calling thread to the demo's thread: OnMessage appends under
// the mutex and WaitFor sleeps on the condition until enough have arrived.
class CollectingHandler : public MessageHandler {
 public:
  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    const unsigned char* bytes = static_cast<const unsigned char*>(payload);
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes are copied during the call, so nothing here depends on the payload pointer after
    // OnMessage returns.
    payloads_.emplace_back(bytes, bytes + length);
    arrived_.notify_all();
    return 0;
  }
  // Copies of the first `count` payloads, or fewer if they did not all arrive in time.
  std::vector<Bytes> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, kArrivalLimit, [&] { return payloads_.size() >= count; });
    // Copies everything held at this moment, which can be more than count; DemoPlain compares the
    // size to notice surplus frames. The copy is made before the lock is released.
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> payloads_;
};

void DemoPlain(CheckList* checks) {
  std::printf("plain frames: socket client -> socket server's handler\n");
  // Being static, it also keeps its payloads between calls, so a second DemoPlain in one process
  // would start with the first one's frames.
  static CollectingHandler handler;  // the server's worker may call it until the process ends
  std::uint16_t port = FindFreeLoopbackPort();
  IKvSocketServer* server = CreateSocketServer();
  IKvSocketClient* client = CreateSocketClient();
  checks->Expect(port != 0 && server != nullptr && client != nullptr,
                 "a free port and plain objects from the factories");
  if (port == 0 || server == nullptr || client == nullptr) return;
  bool listening = server->Start(nullptr, port, &handler) == S_OK;
  checks->Expect(listening, "plain server listens on port " + std::to_string(port));
  bool connected =
      listening && client->Open("127.0.0.1", port) == S_OK && client->Connect() == S_OK;
  checks->Expect(connected, "socket client connects to 127.0.0.1:" + std::to_string(port));
  if (!connected) return;

  const std::vector<Bytes> frames = {Text("hello, handler"), Pattern(4096, 3),
                                     Pattern(static_cast<std::size_t>(kMaxPlainPayload), 4),
                                     Text("last")};
  bool allSent = true;
  for (const Bytes& frame : frames) {
    allSent = client->Send(frame.data(), static_cast<int32_t>(frame.size())) == S_OK && allSent;
  }
  checks->Expect(allSent, "Send took " + std::to_string(frames.size()) +
                              " frames, the largest of " + std::to_string(kMaxPlainPayload) +
                              " bytes");
  std::vector<Bytes> got = handler.WaitFor(frames.size());
  // Bounded by both sizes, since frames may be missing after a timeout or there may be more than
  // were sent.
  for (std::size_t i = 0; i < got.size() && i < frames.size(); ++i) {
    std::string label = "#" + std::to_string(i);
    Show("plain", label, got[i]);
    checks->Expect(got[i] == frames[i], "plain " + label + " reached the handler unchanged (" +
                                            std::to_string(frames[i].size()) + " bytes)");
  }
  // The loop above passes over missing and surplus frames, so this count is what turns them into a
  // failure.
  checks->Expect(got.size() == frames.size(), "the handler saw exactly " +
                                                  std::to_string(frames.size()) + " frames (saw " +
                                                  std::to_string(got.size()) + ")");
  checks->Expect(client->Disconnect() == S_OK && client->Close() == S_OK,
                 "socket client disconnects and closes");
  checks->Expect(server->Stop() == S_OK, "plain server stops");
}

void DemoRefused(CheckList* checks) {
  std::printf("a port nobody listens on\n");
  std::uint16_t port = FindFreeLoopbackPort();
  IKvSocketClient* client = CreateSocketClient();
  if (port == 0 || client == nullptr) {
    checks->Expect(false, "a free port and a socket client");
    return;
  }
  bool opened = client->Open("127.0.0.1", port) == S_OK;
  // A failed Open must not pass for a refused connection, so the check needs Open to succeed and
  // Connect to fail.
  checks->Expect(opened && client->Connect() != S_OK,
                 "Connect to 127.0.0.1:" + std::to_string(port) + " fails");
  client->Close();
}

void DemoContent(CheckList* checks) {
  std::printf("content: SetData then GetData\n");
  IKvContent* content = CreateContent();
  if (content == nullptr) {
    checks->Expect(false, "CreateContent makes an object");
    return;
  }
  Bytes data = Text("content keeps its own copy");
  bool stored = content->SetData(static_cast<int32_t>(data.size()), data.data()) == S_OK;
  data[0] = 'X';  // the object must not see the caller's later changes
  Bytes copy(data.size(), 0);
  bool read = content->GetData(nullptr, copy.data()) == S_OK;
  Show("content", "GetData", copy);
  // Restores the original text for the comparison. Had the object kept only the caller's pointer,
  // GetData would have returned the 'X' written above and the check would fail.
  data[0] = 'c';
  checks->Expect(stored && read && copy == data,
                 "content returns the " + std::to_string(data.size()) + " bytes it was given");
}

// Runs the four parts in turn, each one even if an earlier part failed, and turns the collected
// count into the exit code.
int RunDemo(ArgumentReader& arguments) {
  if (ParseOptions(arguments, {}, nullptr)) return ShowHelp(kDemoHelp);
  CheckList checks;
  bool typedComplete = DemoTyped(&checks);
  DemoPlain(&checks);
  DemoRefused(&checks);
  DemoContent(&checks);
  if (checks.failed() == 0) {
    std::printf("demo: all %d checks held\n", checks.total());
  } else {
    std::printf("demo: %d of %d checks failed\n", checks.failed(), checks.total());
  }
  int code = checks.failed() == 0 ? kExitOk : kExitFailure;
  // A typed Read still waiting for a lost frame would keep the process alive.
  if (!typedComplete) ExitNow(code);
  std::fflush(stdout);
  return code;
}

}  // namespace

const Command kDemoCommand = {"demo",
                              "typed frames, plain frames and content in one process, with checks",
                              kDemoHelp, RunDemo};

}  // namespace kvlink_tool
