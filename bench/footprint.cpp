// The idle CPU share and the memory held per queued typed frame.
#include "footprint.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "arrivals.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "kvlink.h"
#include "typed_pair.h"

namespace kvlink_tool {

using kvlink::platform::AvailableMemory;
using kvlink::platform::FindFreeLoopbackPort;
using kvlink::platform::ProcessCpuSeconds;
using kvlink::platform::ProcessHeldMemory;
using kvlink::platform::ProcessMappedMemory;
namespace {

// The memory figure is first taken over this many frames, to see whether --queued fits.
constexpr long long kQueuedProbe = 10000;  // enough to outweigh the servers' own buffers
constexpr std::size_t kQueuedFrameSize = 16;

// Growth of the process's held and mapped memory while `frames` typed frames sit unread.
struct QueuedGrowth {
  std::string error;
  bool stuck = false;
  double heldPerFrame = 0;
  double mappedPerFrame = 0;
};

QueuedGrowth QueueTypedFrames(TypedPair* pair, long long frames) {
  QueuedGrowth growth;
  growth.error = pair->Connect();
  if (!growth.error.empty()) return growth;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long long heldBefore = ProcessHeldMemory();
  long long mappedBefore = ProcessMappedMemory();
  unsigned char payload[kQueuedFrameSize] = {};
  for (long long i = 0; i < frames; ++i) {
    std::memcpy(payload, &i, sizeof i);
    if (pair->client->SendTyped(0, payload, static_cast<int32_t>(sizeof payload)) != S_OK) {
      growth.error = "SendTyped failed at frame " + std::to_string(i);
      return growth;
    }
  }
  // Reading only the last number releases one block (20 numbers back); the rest stay queued.
  auto read = std::make_shared<std::promise<bool>>();
  std::future<bool> done = read->get_future();
  IKvQVPIPEServer* server = pair->server;
  std::thread([read, server, frames] {
    unsigned char last[kQueuedFrameSize] = {};
    int32_t length = 0;
    long long index = -1;
    bool ok = server->Read(0, static_cast<int32_t>(frames - 1), last, &length) == S_OK &&
              length == static_cast<int32_t>(kQueuedFrameSize);
    std::memcpy(&index, last, sizeof index);
    read->set_value(ok && index == frames - 1);
  }).detach();
  auto limit = std::chrono::seconds(30) + std::chrono::microseconds(100) * frames;
  if (done.wait_for(limit) != std::future_status::ready) {
    growth.error = "the last frame never became readable";
    growth.stuck = true;
    return growth;
  }
  if (!done.get()) {
    growth.error = "the last frame read back wrong";
    return growth;
  }
  growth.heldPerFrame = static_cast<double>(ProcessHeldMemory() - heldBefore) / frames;
  growth.mappedPerFrame = static_cast<double>(ProcessMappedMemory() - mappedBefore) / frames;
  return growth;
}

// Long enough for a server's worker to accept, and an engine's threads to settle.
constexpr std::chrono::milliseconds kSettle{300};

class IgnoringHandler : public MessageHandler {
 public:
  int32_t KVLINK_CALL OnMessage(int32_t, const void*) override { return 0; }
};

// Growth of held memory across `step`, measured once it has settled.
template <typename Step>
long long HeldGrowth(Step step, std::string* error) {
  long long before = ProcessHeldMemory();
  if (!step(error)) return 0;
  std::this_thread::sleep_for(kSettle);
  return ProcessHeldMemory() - before;
}

}  // namespace

FootprintFigures MeasureIdleObjects() {
  FootprintFigures figures;
  std::string error;
  std::uint16_t typedPort = FindFreeLoopbackPort();
  IKvQVPIPEServer* typedServer = CreateQVPIPEServer();
  IKvQVPIPEClient* typedClient = CreateQVPIPEClient();
  std::uint16_t plainPort = FindFreeLoopbackPort();
  IKvSocketServer* plainServer = CreateSocketServer();
  IKvSocketClient* plainClient = CreateSocketClient();
  static IgnoringHandler handler;  // a server's worker may call it until the process ends
  if (typedServer == nullptr || typedClient == nullptr || plainServer == nullptr ||
      plainClient == nullptr || typedPort == 0 || plainPort == 0) {
    figures.error = "no objects or no port";
    return figures;
  }
  // Each object stays until all are measured, so none reuses memory another gave back.
  figures.typedServer = HeldGrowth(
      [&](std::string* why) {
        if (typedServer->Start(typedPort) == S_OK) return true;
        *why = "typed Start failed on port " + std::to_string(typedPort);
        return false;
      },
      &error);
  if (error.empty()) {
    figures.typedClient = HeldGrowth(
        [&](std::string* why) {
          if (typedClient->Open("127.0.0.1", typedPort) == S_OK && typedClient->Connect() == S_OK)
            return true;
          *why = "typed client could not connect to port " + std::to_string(typedPort);
          return false;
        },
        &error);
  }
  if (error.empty()) {
    figures.plainServer = HeldGrowth(
        [&](std::string* why) {
          if (plainServer->Start(nullptr, plainPort, &handler) == S_OK) return true;
          *why = "plain Start failed on port " + std::to_string(plainPort);
          return false;
        },
        &error);
  }
  if (error.empty()) {
    figures.plainClient = HeldGrowth(
        [&](std::string* why) {
          if (plainClient->Open("127.0.0.1", plainPort) == S_OK && plainClient->Connect() == S_OK)
            return true;
          *why = "socket client could not connect to port " + std::to_string(plainPort);
          return false;
        },
        &error);
  }
  typedClient->Disconnect();
  typedServer->Stop();
  plainClient->Disconnect();
  plainClient->Close();
  plainServer->Stop();
  figures.error = error;
  figures.ok = error.empty();
  return figures;
}

// A typed server with its connected client, nothing else running in the process.
IdleFigures MeasureIdle(double seconds) {
  IdleFigures figures;
  TypedPair pair;
  figures.error = pair.Connect();
  if (figures.error.empty()) {
    // Let the server's worker accept the connection before the watch starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpuBefore = ProcessCpuSeconds();
    BenchClock::time_point start = BenchClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu = ProcessCpuSeconds() - cpuBefore;
    figures.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    figures.cpuPercent = figures.seconds > 0 ? 100 * cpu / figures.seconds : 0;
    figures.ok = true;
  }
  pair.Shutdown();
  return figures;
}

// First over kQueuedProbe frames; then over --queued frames on a second server if they fit.
MemoryFigures MeasureMemory(long long requested) {
  MemoryFigures figures;
  figures.requested = requested;
  TypedPair probePair;
  TypedPair fullPair;
  long long probe = std::min(requested, kQueuedProbe);
  QueuedGrowth growth = QueueTypedFrames(&probePair, probe);
  figures.frames = probe;
  if (growth.error.empty() && requested > probe) {
    double perFrame = std::max({growth.heldPerFrame, growth.mappedPerFrame, 1.0});
    long long room = AvailableMemory() / 4;
    long long fit = static_cast<long long>(room / perFrame);
    long long frames = std::min(requested, fit);
    if (frames < requested) {
      figures.note = "scaled down from " + std::to_string(requested) + ": " +
                     std::to_string(static_cast<long long>(perFrame)) +
                     " bytes a frame would not fit in a quarter of the " +
                     std::to_string(AvailableMemory() >> 20) + " MiB available";
    }
    if (frames > probe) {
      // The probe's frames stay queued, so its memory is not handed to this run.
      QueuedGrowth full = QueueTypedFrames(&fullPair, frames);
      if (full.error.empty()) figures.frames = frames;
      growth = full;
    }
  }
  figures.error = growth.error;
  figures.stuck = growth.stuck;
  figures.ok = growth.error.empty();
  figures.bytesPerFrame = growth.heldPerFrame;
  if (!figures.stuck) {
    probePair.Shutdown();
    fullPair.Shutdown();
  }
  return figures;
}

}  // namespace kvlink_tool
