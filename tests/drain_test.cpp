// The drain of an earlier connection when a newer one arrives, over 127.0.0.1: while the server
// is paused by its own intake (the memory bound, a block that cannot be had, a slow handler)
// nothing it was sent is lost, and peers that trickle cannot hold a newer one for long.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/server_core.h"
#include "plain/socket_client.h"
#include "plain/socket_server.h"
#include "platform/thread.h"
#include "testing/environment_scope.h"
#include "testing/loopback.h"
#include "testing/message_recorder.h"
#include "testing/server_peers.h"
#include "testing/typed_server_fixture.h"
#include "testing/wire.h"
#include "typed/typed_client.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using testing_support::EnvironmentScope;
using testing_support::kLoopback;
using testing_support::NetworkScope;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::WaitUntil;

constexpr int kWaitMs = 30000;
constexpr const char* kVariable = CKvQVPIPEServer::kMaxBytesVariable;

// Whether the typed server's blocks can be made; read on its worker.
std::atomic<bool> refuseBlocks{false};

void* MaybeAllocate(std::size_t bytes) {
  return refuseBlocks ? nullptr : ::operator new(bytes, std::nothrow);
}

enum class Pause { kBound, kNoBlocks };
enum class Newer { kSameClientReconnects, kSecondClient };

struct StallCase {
  const char* name;
  Pause pause;
  Newer newer;
  int hostLateMs;  // how long after the newer peer's frame the host begins to read
};

class StalledDrain : public ::testing::TestWithParam<StallCase> {};

// The host does not read yet and the server stops taking the first client's bytes, most of
// which wait in TCP; then a newer connection comes with one more frame. Once the host reads,
// every frame the first client sent is filed before the newer one's, none lost.
TEST_P(StalledDrain, EveryFrameSentBeforeTheNewerPeerIsFiledOnceTheHostReads) {
  const StallCase& c = GetParam();
  // 1 MiB holds 63 frames of 16 KiB, more than a host reading in order keeps.
  EnvironmentScope bound(kVariable, c.pause == Pause::kBound ? "1M" : nullptr);
  refuseBlocks = c.pause == Pause::kNoBlocks;
  CKvQVPIPEServer server(&MaybeAllocate);
  TypedServerTestPeer peer(server);
  NetworkScope network;
  const uint16_t port = testing_support::StartOnTestPort([&](uint16_t free) {
    if (server.Start(free) == S_OK) return true;
    server.Stop();
    return false;
  });
  ASSERT_NE(port, 0);
  constexpr uint32_t kFrames = 100;
  constexpr int32_t kSize = 16 * 1024;
  CKvQVPIPEClient first;
  CKvQVPIPEClient second;
  ASSERT_EQ(first.Open(kLoopback, port), S_OK);
  ASSERT_EQ(first.Connect(), S_OK);
  std::atomic<uint32_t> sent{0};
  std::atomic<bool> newerSent{false};
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const Bytes payload = PatternBytes(kSize, i);
      if (first.SendTyped(0, payload.data(), kSize) != S_OK) {
        failed = true;
        return;
      }
      ++sent;
    }
    CKvQVPIPEClient* newer = &first;
    if (c.newer == Newer::kSecondClient) {
      newer = &second;
      if (second.Open(kLoopback, port) != S_OK) {
        failed = true;
        return;
      }
    }
    const Bytes last = PatternBytes(kSize, kFrames);
    if (newer->Connect() != S_OK || newer->SendTyped(0, last.data(), kSize) != S_OK) {
      failed = true;
      return;
    }
    newerSent = true;
  });
  // The whole scenario happens while the server is paused; the host reads later.
  const bool allSent = WaitUntil([&] { return newerSent || failed; }, kWaitMs);
  const uint32_t filedBefore = peer.nextSequence(0);
  platform::SleepMilliseconds(c.hostLateMs);
  refuseBlocks = false;
  Bytes out(static_cast<std::size_t>(DataBlock::kMaxLength));
  uint32_t read = 0;
  for (; read <= kFrames; ++read) {
    if (!WaitUntil([&] { return peer.nextSequence(0) > read; }, 10000)) break;
    int32_t length = -1;
    if (server.Read(0, static_cast<int32_t>(read), out.data(), &length) != S_OK) break;
    out.resize(static_cast<std::size_t>(length));
    const bool same = out == PatternBytes(kSize, read);
    out.resize(static_cast<std::size_t>(DataBlock::kMaxLength));
    if (!same) break;
  }
  sender.join();
  server.Stop();
  first.Disconnect();
  second.Disconnect();
  ASSERT_TRUE(allSent && !failed) << "sent " << sent.load();
  EXPECT_LT(filedBefore, kFrames) << "the server was never paused";
  EXPECT_EQ(read, kFrames + 1) << "frame " << read << " of the first client missing or torn";
}

INSTANTIATE_TEST_SUITE_P(
    PausedBy, StalledDrain,
    ::testing::Values(
        StallCase{"BoundThenReconnect", Pause::kBound, Newer::kSameClientReconnects, 1000},
        StallCase{"BoundThenSecondClient", Pause::kBound, Newer::kSecondClient, 1000},
        StallCase{"NoBlocksThenReconnect", Pause::kNoBlocks, Newer::kSameClientReconnects, 1000},
        StallCase{"NoBlocksThenSecondClient", Pause::kNoBlocks, Newer::kSecondClient, 1000},
        // Paused longer than a newer peer may wait: the pause is not waiting.
        StallCase{"BoundPastTheDrainLimit", Pause::kBound, Newer::kSecondClient,
                  ServerCore::kDrainLimitMs + 1000}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// The plain server's handler takes longer than the quiet time now and then: the time it spends
// there is the server's own, not the peer's silence, so no frame still in TCP is lost.
TEST(SlowHandlerDrain, EveryFrameOfTheEarlierClientIsHandedOverBeforeTheNewerOnes) {
  NetworkScope network;
  // Every 16th payload takes longer than the quiet time, about once a receive.
  testing_support::RecordingHandler handler(ServerCore::kQuietMs + 100, 16);
  CKvSocketServer server;
  const uint16_t port = testing_support::StartOnTestPort(
      [&](uint16_t candidate) { return server.Start(nullptr, candidate, &handler) == S_OK; });
  ASSERT_NE(port, 0);
  // Sixteen to a receive, four receives in all, most of them waiting in TCP when the newer
  // client comes.
  constexpr uint32_t kFrames = 64;
  constexpr std::size_t kSize = 64 * 1024 - 16;
  CKvSocketClient first;
  ASSERT_EQ(first.Open(kLoopback, port), S_OK);
  ASSERT_EQ(first.Connect(), S_OK);
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const Bytes payload = PatternBytes(kSize, i);
      if (first.Send(payload.data(), static_cast<int32_t>(kSize)) != S_OK) return;
      ++sent;
    }
  });
  const bool begun = WaitUntil([&] { return handler.count() >= 1; }, kWaitMs);
  CKvSocketClient second;
  const Bytes last = PatternBytes(100, kFrames);
  const bool newerSent = second.Open(kLoopback, port) == S_OK && second.Connect() == S_OK &&
                         second.Send(last.data(), static_cast<int32_t>(last.size())) == S_OK;
  sender.join();
  ASSERT_TRUE(begun && newerSent);
  EXPECT_EQ(sent.load(), kFrames);
  EXPECT_TRUE(WaitUntil([&] { return handler.count() >= sent + 1; }, 20000))
      << "handed over " << handler.count() << " of " << sent + 1;
  const std::vector<Bytes> messages = handler.messages();
  for (uint32_t i = 0; i < sent && i < messages.size(); ++i)
    EXPECT_TRUE(messages[i] == PatternBytes(kSize, i)) << "message " << i;
  if (messages.size() > sent) {
    EXPECT_EQ(messages[sent], last);
  }
  first.Close();
  second.Close();
  server.Stop();
}

// Two connections wait behind a quiet one: the first of them, once followed, has its own quiet
// time, so a frame it sends right after is filed, and then the last one's.
TEST(DrainQueue, TheSecondWaitingConnectionGetsItsOwnQuietTimeWhenFollowed) {
  TypedServerFixture run;
  ASSERT_NE(run.port(), 0);
  RawPeer earlier;
  ASSERT_TRUE(earlier.Connect(run.port()));
  ASSERT_TRUE(earlier.SendAll(wire::TypedFrame(0, PatternBytes(300, 1))));
  ASSERT_TRUE(run.WaitFiled(0, 1));
  RawPeer middle;
  ASSERT_TRUE(middle.Connect(run.port()));
  platform::SleepMilliseconds(20);  // taken in first, so it waits ahead of the last one
  RawPeer last;
  ASSERT_TRUE(last.Connect(run.port()));
  ASSERT_TRUE(last.SendAll(wire::TypedFrame(0, PatternBytes(300, 3))));
  // The earlier one is closed once quiet; the middle one is followed from then on.
  EXPECT_TRUE(earlier.Receive(1, kWaitMs).empty());
  ASSERT_TRUE(middle.SendAll(wire::TypedFrame(0, PatternBytes(300, 2))));
  // Read only once filed: a lost frame would leave a Read of number 2 waiting for ever.
  const bool allFiled = run.WaitFiled(0, 3);
  EXPECT_TRUE(run.ReadFrame(0, 1) == PatternBytes(300, 2)) << "the middle one's frame is lost";
  if (allFiled) {
    EXPECT_EQ(run.ReadFrame(0, 2), PatternBytes(300, 3));
  }
  EXPECT_EQ(run.SettledCount(0, 100), 3u);
}

// 31 peers that each send a byte every 200 ms take every other slot; the client that comes
// after them waits the drain limit as a whole, not per peer, and its frames are readable then.
TEST(TricklingPeers, AClientBehindThirtyOneOfThemIsFollowedWithinTheDrainLimit) {
  TypedServerFixture run;
  ASSERT_NE(run.port(), 0);
  constexpr int kTricklers = COstMessenger::kSlotCount - 1;
  std::vector<std::unique_ptr<RawPeer>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(tricklers.back()->Connect(run.port())) << i;
  }
  // A frame that never ends in time: its bytes are well formed, one at a time.
  const Bytes slow = wire::TypedFrame(1, PatternBytes(100000, 7));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::size_t at = 0; !stop && at < slow.size(); ++at) {
      for (auto& trickler : tricklers)
        trickler->SendAll(&slow[at], 1);
      platform::SleepMilliseconds(200);
    }
  });
  platform::SleepMilliseconds(300);  // every trickler is taken in before the client
  CKvQVPIPEClient client;
  bool sentAll = client.Open(kLoopback, run.port()) == S_OK && client.Connect() == S_OK;
  const Clock::time_point sent = Clock::now();
  for (uint32_t i = 0; i < 3 && sentAll; ++i) {
    const Bytes payload = PatternBytes(1000, i);
    sentAll = client.SendTyped(0, payload.data(), 1000) == S_OK;
  }
  // The limit, and ample slack for 31 closes and a loaded machine.
  constexpr int kWithinMs = ServerCore::kDrainLimitMs + 10000;
  const bool filed = sentAll && WaitUntil([&] { return run.filed(0) >= 3; }, kWithinMs);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  stop = true;
  trickle.join();
  ASSERT_TRUE(sentAll);
  EXPECT_TRUE(filed) << "three frames filed after " << took << " ms";
  for (uint32_t i = 0; i < 3 && filed; ++i)
    EXPECT_EQ(run.ReadFrame(0, i), PatternBytes(1000, i)) << "number " << i;
  client.Disconnect();
}

// The bound is checked before a frame is taken: one frame larger than the whole bound is filed.
TEST(MemoryBound, AFrameLargerThanTheBoundIsStillFiled) {
  EnvironmentScope bound(kVariable, "8K");
  TypedServerFixture run;
  ASSERT_NE(run.port(), 0);
  RawPeer sender;
  ASSERT_TRUE(sender.Connect(run.port()));
  const Bytes payload = PatternBytes(DataBlock::kMaxLength, 11);
  ASSERT_TRUE(sender.SendAll(wire::TypedFrame(1, payload)));
  ASSERT_TRUE(run.WaitFiled(1, 1));
  EXPECT_EQ(run.ReadFrame(1, 0), payload);
}

}  // namespace
}  // namespace kvlink
