// Faults and load over 127.0.0.1: misbehaving peers, many peers, long runs of connections,
// extreme frame sizes, stops while data flows, and clients whose server goes away.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plain/plain_frame.h"
#include "plain/socket_client.h"
#include "plain/socket_server.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/loopback.h"
#include "testing/message_recorder.h"
#include "testing/messenger_peer.h"
#include "testing/server_peers.h"
#include "testing/typed_server_fixture.h"
#include "testing/wire.h"
#include "typed/typed_client.h"
#include "typed/typed_frame.h"
#include "typed/typed_server.h"

namespace kvlink {

namespace {

using Bytes = std::vector<unsigned char>;
using testing_support::NetworkScope;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::RecordingHandler;
using testing_support::RunningUnderWine;
using testing_support::WaitUntil;

constexpr int kWaitMs = 20000;

// Descriptors (Linux) or handles (Windows) the process holds; -1 when it cannot be told.
int OpenHandleCount() {
  return static_cast<int>(platform::OpenHandleCount());
}

// Waits until the count is back within slack of `before`; true when it is (or is unknown).
bool HandlesReturnTo(int before, int slack) {
  if (before < 0) return true;
  return WaitUntil([&] { return OpenHandleCount() <= before + slack; }, kWaitMs);
}

// A started plain server with a recording handler; stopped when the test ends.
class PlainServerFixture {
 public:
  PlainServerFixture() {
    port_ = testing_support::StartOnTestPort([this](uint16_t free) {
      if (server.Start(nullptr, free, &handler) == S_OK) return true;
      server.Stop();
      return false;
    });
  }
  ~PlainServerFixture() { server.Stop(); }
  uint16_t port() const { return port_; }
  bool Restart() { return server.Stop() == S_OK && server.Start(nullptr, port_, &handler) == S_OK; }
  int32_t held() { return SocketServerTestPeer(server).heldBytes(); }
  int32_t acceptedCount() { return SocketServerTestPeer(server).acceptedCount(); }
  bool WaitAllPeersGone() {
    return WaitUntil([&] { return acceptedCount() == 0; }, kWaitMs);
  }
  bool WaitMessages(std::size_t count) { return handler.WaitForCount(count, kWaitMs); }

  RecordingHandler handler;
  CKvSocketServer server;

 private:
  NetworkScope network_;
  uint16_t port_ = 0;
};

// A raw peer connected to port, or a failed test.
std::unique_ptr<RawPeer> ConnectedPeer(uint16_t port) {
  std::unique_ptr<RawPeer> peer(new RawPeer);
  EXPECT_TRUE(peer->Connect(port));
  return peer;
}

// Non-zero bytes: no 00 05 can appear anywhere, so the servers drop what they examine.
Bytes Garbage(std::size_t count, std::uint32_t seed) {
  Bytes bytes = PatternBytes(count, seed);
  for (auto& byte : bytes)
    byte = static_cast<unsigned char>(byte | 1);
  return bytes;
}

enum class BadPeer { kDropsMidFrame, kResetsMidFrame, kSendsGarbage };

struct BadPeerCase {
  const char* name;
  BadPeer kind;
};

const BadPeerCase kBadPeers[] = {
    {"drops in the middle of a frame", BadPeer::kDropsMidFrame},
    {"resets in the middle of a frame", BadPeer::kResetsMidFrame},
    {"sends garbage", BadPeer::kSendsGarbage},
};

// Whatever a bad peer left held, a half frame or a remnant of garbage, is dropped when the next
// peer connects, so the good peer's frames all arrive intact, its first one included.
TEST(BadPeerThenGoodPeer, TypedServerFilesTheGoodPeersFramesIntact) {
  for (const BadPeerCase& bad : kBadPeers) {
    SCOPED_TRACE(bad.name);
    TypedServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    const Bytes whole = wire::TypedFrame(0, PatternBytes(40, 1));
    const Bytes broken = wire::TypedFrame(0, PatternBytes(300, 2));
    {
      std::unique_ptr<RawPeer> peer = ConnectedPeer(fixture.port());
      if (bad.kind == BadPeer::kSendsGarbage) {
        ASSERT_TRUE(peer->SendAll(Garbage(5000, 3)));
      } else {
        ASSERT_TRUE(peer->SendAll(whole));
        ASSERT_TRUE(peer->SendAll(broken.data(), broken.size() / 2));
        ASSERT_TRUE(fixture.WaitFiled(0, 1));
        ASSERT_TRUE(WaitUntil([&] { return fixture.held() == int32_t(broken.size() / 2); }));
        EXPECT_EQ(fixture.ReadFrame(0, 0), PatternBytes(40, 1));
      }
      if (bad.kind == BadPeer::kResetsMidFrame) {
        peer->Reset();
      } else {
        peer->Close();
      }
    }
    if (bad.kind == BadPeer::kSendsGarbage) {
      ASSERT_TRUE(fixture.WaitAllPeersGone());
      EXPECT_LT(fixture.held(), typed_frame::kHeaderSize);
    } else {
      // The half frame is still held after the peer went, until the next peer connects.
      platform::SleepMilliseconds(50);
      EXPECT_EQ(fixture.held(), int32_t(broken.size() / 2));
    }
    std::unique_ptr<RawPeer> good = ConnectedPeer(fixture.port());
    constexpr int kFrames = 6;
    std::vector<Bytes> sent;
    for (int i = 0; i < kFrames; ++i) {
      sent.push_back(PatternBytes(static_cast<std::size_t>(20 + i * 50), 100 + i));
      ASSERT_TRUE(good->SendAll(wire::TypedFrame(1, sent.back())));
      ASSERT_TRUE(fixture.WaitFiled(1, uint32_t(i + 1))) << "frame " << i;
    }
    EXPECT_EQ(fixture.filed(1), uint32_t{kFrames});
    EXPECT_EQ(fixture.filed(0), bad.kind == BadPeer::kSendsGarbage ? 0u : 1u);
    for (uint32_t number = 0; number < kFrames; ++number) {
      EXPECT_EQ(fixture.ReadFrame(1, static_cast<int32_t>(number)), sent[number]);
    }
  }
}

// The plain server drops what the previous peer left held when the next one connects, so no
// restart is needed: every frame of the good peer arrives, the first included.
TEST(BadPeerThenGoodPeer, PlainServerHandsOverTheGoodPeersFramesIntact) {
  for (const BadPeerCase& bad : kBadPeers) {
    SCOPED_TRACE(bad.name);
    PlainServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    const Bytes broken = wire::PlainFrame(PatternBytes(300, 2));
    {
      std::unique_ptr<RawPeer> peer = ConnectedPeer(fixture.port());
      if (bad.kind == BadPeer::kSendsGarbage) {
        ASSERT_TRUE(peer->SendAll(Garbage(5000, 3)));
      } else {
        ASSERT_TRUE(peer->SendAll(wire::PlainFrame(PatternBytes(40, 1))));
        ASSERT_TRUE(peer->SendAll(broken.data(), broken.size() / 2));
        ASSERT_TRUE(fixture.WaitMessages(1));
        ASSERT_TRUE(WaitUntil([&] { return fixture.held() == int32_t(broken.size() / 2); }));
        EXPECT_EQ(fixture.handler.messages()[0], PatternBytes(40, 1));
      }
      if (bad.kind == BadPeer::kResetsMidFrame) {
        peer->Reset();
      } else {
        peer->Close();
      }
    }
    ASSERT_TRUE(fixture.WaitAllPeersGone());
    if (bad.kind != BadPeer::kSendsGarbage) {
      // The half frame outlives its peer; only the next peer's connection drops it.
      EXPECT_EQ(fixture.held(), int32_t(broken.size() / 2));
    }
    fixture.handler.Clear();
    std::unique_ptr<RawPeer> good = ConnectedPeer(fixture.port());
    constexpr int kFrames = 6;
    std::vector<Bytes> sent;
    for (int i = 0; i < kFrames; ++i) {
      sent.push_back(PatternBytes(static_cast<std::size_t>(20 + i * 50), 100 + i));
      ASSERT_TRUE(good->SendAll(wire::PlainFrame(sent.back())));
      ASSERT_TRUE(fixture.WaitMessages(std::size_t(i + 1)));
    }
    EXPECT_EQ(fixture.handler.messages(), sent);
    EXPECT_EQ(fixture.held(), 0);
  }
}

// 40 peers at once: 32 slots and a backlog of 5. Each peer connects, sends a frame and
// closes; every one must be accepted or refused in bounded time, and the server keeps working.
TEST(Load, FortyPeersAtOnceAreServedOrRefusedAndTheServerGoesOn) {
  PlainServerFixture fixture;
  ASSERT_NE(fixture.port(), 0);
  constexpr int kPeers = 40;
  std::atomic<int> finished{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&, i] {
      RawPeer peer;
      if (peer.Connect(fixture.port())) {
        peer.SendAll(wire::PlainFrame(PatternBytes(16, static_cast<std::uint32_t>(i))));
        platform::SleepMilliseconds(200);  // hold the slot a while, so the others pile up
      }
      peer.Close();
      ++finished;
    });
  }
  const bool allFinished = WaitUntil([&] { return finished == kPeers; }, 120000);
  for (auto& peer : peers)
    peer.join();
  ASSERT_TRUE(allFinished);
  // The last peer to connect is followed; a new one takes over and is served whole. A peer
  // whose handshake the full backlog held back can still be accepted after the good one and
  // take over, so a good peer that lost the server that way tries again.
  const auto goodFrameArrived = [&] {
    const std::vector<Bytes> messages = fixture.handler.messages();
    return !messages.empty() && messages.back() == PatternBytes(64, 77);
  };
  bool served = false;
  for (int attempt = 0; attempt < 10 && !served; ++attempt) {
    fixture.handler.Clear();
    std::unique_ptr<RawPeer> good = ConnectedPeer(fixture.port());
    platform::SleepMilliseconds(100);
    if (!good->SendAll(wire::PlainFrame(PatternBytes(64, 77)))) continue;  // closed meanwhile
    served = WaitUntil(goodFrameArrived, 3000);
  }
  EXPECT_TRUE(served);
}

TEST(Load, ThousandConnectCloseCyclesLeaveNoDescriptorBehind) {
  PlainServerFixture fixture;
  ASSERT_NE(fixture.port(), 0);
  const int before = OpenHandleCount();
  for (int cycle = 0; cycle < 1000; ++cycle) {
    // One peer at a time, accepted before it goes: the server takes one connection per poll
    // cycle, and a faster loop would overflow the backlog of 5 into one-second SYN retries.
    ASSERT_TRUE(fixture.WaitAllPeersGone()) << "cycle " << cycle;
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(fixture.port())) << "cycle " << cycle;
    ASSERT_TRUE(WaitUntil([&] { return fixture.acceptedCount() > 0; })) << "cycle " << cycle;
    if (cycle % 2 == 0) peer.Reset();
  }
  EXPECT_TRUE(HandlesReturnTo(before, 4)) << before << " then " << OpenHandleCount();
  std::unique_ptr<RawPeer> good = ConnectedPeer(fixture.port());
  platform::SleepMilliseconds(100);
  ASSERT_TRUE(good->SendAll(wire::PlainFrame(PatternBytes(8, 5))));
  EXPECT_TRUE(fixture.WaitMessages(1));
}

// The largest filed typed payload and a 1 MiB plain frame, each one byte per send.
TEST(Load, OneMebibyteFrameSentOneBytePerSendArrivesWhole) {
  // Two million sends through Wine's server take minutes; the native run covers this.
  if (RunningUnderWine()) GTEST_SKIP() << "one-byte sends are too slow under Wine";
  {
    TypedServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    const Bytes payload = PatternBytes(typed_frame::kMaxPayload, 9);
    const Bytes frame = wire::TypedFrame(0, payload);
    std::unique_ptr<RawPeer> peer = ConnectedPeer(fixture.port());
    for (unsigned char byte : frame)
      ASSERT_TRUE(peer->SendAll(&byte, 1));
    ASSERT_TRUE(fixture.WaitFiled(0, 1));
    EXPECT_EQ(fixture.ReadFrame(0, 0), payload);
  }
  {
    PlainServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    const Bytes payload = PatternBytes((1u << 20) - plain_frame::kOverhead, 10);
    const Bytes frame = wire::PlainFrame(payload);
    std::unique_ptr<RawPeer> peer = ConnectedPeer(fixture.port());
    for (unsigned char byte : frame)
      ASSERT_TRUE(peer->SendAll(&byte, 1));
    ASSERT_TRUE(fixture.WaitMessages(1));
    EXPECT_EQ(fixture.handler.messages()[0], payload);
  }
}

TEST(Load, EverySizeFromZeroTo300BackToBackThroughTheClients) {
  constexpr int kLargest = 300;
  {
    TypedServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    CKvQVPIPEClient client;
    ASSERT_EQ(client.Open(testing_support::kLoopback, fixture.port()), S_OK);
    ASSERT_EQ(client.Connect(), S_OK);
    for (int size = 0; size <= kLargest; ++size) {
      const Bytes payload = PatternBytes(static_cast<std::size_t>(size), 1000 + size);
      ASSERT_EQ(client.SendTyped(static_cast<uint8_t>(size % 2), payload.data(), size), S_OK);
    }
    ASSERT_TRUE(fixture.WaitFiled(0, kLargest / 2 + 1));
    ASSERT_TRUE(fixture.WaitFiled(1, kLargest / 2));
    for (int size = 0; size <= kLargest; ++size) {
      EXPECT_EQ(fixture.ReadFrame(size % 2, size / 2),
                PatternBytes(static_cast<std::size_t>(size), 1000 + size))
          << size;
    }
    client.Disconnect();
  }
  {
    PlainServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    CKvSocketClient client;
    ASSERT_EQ(client.Open(testing_support::kLoopback, fixture.port()), S_OK);
    ASSERT_EQ(client.Connect(), S_OK);
    for (int size = 0; size <= kLargest; ++size) {
      const Bytes payload = PatternBytes(static_cast<std::size_t>(size), 2000 + size);
      ASSERT_EQ(client.Send(payload.data(), size), S_OK);
    }
    ASSERT_TRUE(fixture.WaitMessages(kLargest + 1));
    const std::vector<Bytes> got = fixture.handler.messages();
    ASSERT_EQ(got.size(), std::size_t{kLargest + 1});
    for (int size = 0; size <= kLargest; ++size)
      EXPECT_EQ(got[size], PatternBytes(static_cast<std::size_t>(size), 2000 + size)) << size;
    client.Close();
  }
}

// Frames stream from a raw peer on another thread while the server is stopped under it.
template <typename Fixture, typename FrameMaker>
void StopWhileFramesArrive(Fixture* fixture, FrameMaker makeFrame) {
  std::atomic<bool> sending{true};
  std::unique_ptr<RawPeer> peer = ConnectedPeer(fixture->port());
  std::thread sender([&] {
    const Bytes frame = makeFrame();
    while (sending && peer->SendAll(frame)) {
    }
  });
  platform::SleepMilliseconds(20);
  fixture->server.Stop();
  sending = false;
  sender.join();
}

TEST(StopWhileBusy, ServersStopWhileFramesArriveAndStartAgain) {
  const int before = OpenHandleCount();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      TypedServerFixture fixture;
      ASSERT_NE(fixture.port(), 0);
      StopWhileFramesArrive(&fixture, [] { return wire::TypedFrame(1, PatternBytes(3000, 4)); });
      ASSERT_EQ(fixture.server.Start(fixture.port()), S_OK);
      fixture.server.Reset();
      std::unique_ptr<RawPeer> good = ConnectedPeer(fixture.port());
      ASSERT_TRUE(good->SendAll(wire::TypedFrame(0, PatternBytes(10, 6))));
      ASSERT_TRUE(fixture.WaitFiled(0, 1));
      EXPECT_EQ(fixture.ReadFrame(0, 0), PatternBytes(10, 6));
    }
    {
      PlainServerFixture fixture;
      ASSERT_NE(fixture.port(), 0);
      StopWhileFramesArrive(&fixture, [] { return wire::PlainFrame(PatternBytes(3000, 4)); });
      ASSERT_EQ(fixture.server.Start(nullptr, fixture.port(), &fixture.handler), S_OK);
      fixture.handler.Clear();
      std::unique_ptr<RawPeer> good = ConnectedPeer(fixture.port());
      ASSERT_TRUE(good->SendAll(wire::PlainFrame(PatternBytes(10, 6))));
      ASSERT_TRUE(fixture.WaitMessages(1));
      EXPECT_EQ(fixture.handler.messages()[0], PatternBytes(10, 6));
    }
  }
  EXPECT_TRUE(HandlesReturnTo(before, 4)) << before << " then " << OpenHandleCount();
}

TEST(StopWhileBusy, SocketClientClosesWhileItsEngineRuns) {
  PlainServerFixture fixture;
  ASSERT_NE(fixture.port(), 0);
  const int before = OpenHandleCount();
  CKvSocketClient client;
  const Bytes payload = PatternBytes(500, 8);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(client.Open(testing_support::kLoopback, fixture.port()), S_OK);
    ASSERT_EQ(client.Connect(), S_OK);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(client.Send(payload.data(), static_cast<int32_t>(payload.size())), S_OK);
    EXPECT_EQ(client.Close(), S_OK);
  }
  EXPECT_EQ(client.Send(payload.data(), 1), E_FAIL);  // no engine after Close
  EXPECT_TRUE(HandlesReturnTo(before, 4)) << before << " then " << OpenHandleCount();
}

// The server stops for good: sends fail within a few attempts, each bounded by the engine's
// 10 s send time-out, and a new Connect is refused.
TEST(ServerGoesAway, ClientCallsFailWithoutHanging) {
  const Bytes payload = PatternBytes(1000, 12);
  {
    TypedServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    CKvQVPIPEClient client;
    ASSERT_EQ(client.Open(testing_support::kLoopback, fixture.port()), S_OK);
    ASSERT_EQ(client.Connect(), S_OK);
    ASSERT_EQ(client.SendTyped(0, payload.data(), 1000), S_OK);
    ASSERT_TRUE(fixture.WaitFiled(0, 1));
    fixture.server.Stop();
    const auto began = std::chrono::steady_clock::now();
    KvResult result = S_OK;
    for (int attempt = 0; attempt < 200 && result == S_OK; ++attempt) {
      result = client.SendTyped(0, payload.data(), 1000);
      if (result == S_OK) platform::SleepMilliseconds(5);
    }
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(client.Connect(), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  }
  {
    PlainServerFixture fixture;
    ASSERT_NE(fixture.port(), 0);
    CKvSocketClient client;
    ASSERT_EQ(client.Open(testing_support::kLoopback, fixture.port()), S_OK);
    ASSERT_EQ(client.Connect(), S_OK);
    ASSERT_EQ(client.Send(payload.data(), 1000), S_OK);
    ASSERT_TRUE(fixture.WaitMessages(1));
    fixture.server.Stop();
    const auto began = std::chrono::steady_clock::now();
    KvResult result = S_OK;
    for (int attempt = 0; attempt < 200 && result == S_OK; ++attempt) {
      result = client.Send(payload.data(), 1000);
      if (result == S_OK) platform::SleepMilliseconds(5);
    }
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(client.Connect(), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(client.Close(), S_OK);
  }
}

// A typed client whose server has turned to a newer peer is told so: its sends fail instead
// of filling a connection nobody reads, and the newer client is served.
TEST(ServerGoesAway, TypedClientLeftForANewerPeerSeesItsSendsFail) {
  TypedServerFixture fixture;
  ASSERT_NE(fixture.port(), 0);
  const Bytes payload = PatternBytes(1000, 13);
  CKvQVPIPEClient older;
  ASSERT_EQ(older.Open(testing_support::kLoopback, fixture.port()), S_OK);
  ASSERT_EQ(older.Connect(), S_OK);
  ASSERT_EQ(older.SendTyped(0, payload.data(), 1000), S_OK);
  ASSERT_TRUE(fixture.WaitFiled(0, 1));
  CKvQVPIPEClient newer;
  ASSERT_EQ(newer.Open(testing_support::kLoopback, fixture.port()), S_OK);
  ASSERT_EQ(newer.Connect(), S_OK);
  ASSERT_EQ(newer.SendTyped(1, payload.data(), 1000), S_OK);
  ASSERT_TRUE(fixture.WaitFiled(1, 1));
  KvResult result = S_OK;
  for (int attempt = 0; attempt < 400 && result == S_OK; ++attempt) {
    result = older.SendTyped(0, payload.data(), 1000);
    if (result == S_OK) platform::SleepMilliseconds(5);
  }
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(fixture.filed(0), 1u) << "nothing of the older client's was filed after the change";
  EXPECT_EQ(fixture.ReadFrame(1, 0), payload);
}

// Run under LeakSanitizer (build/asan) these also prove that no cycle leaks memory; the
// objects live on the stack, so nothing is excused.
TEST(Cycles, StartStopAndOpenCloseTwoHundredTimes) {
  const int before = OpenHandleCount();
  CKvQVPIPEServer typedServer;
  CKvSocketServer plainServer;
  RecordingHandler handler;
  CKvSocketClient socketClient;
  const uint16_t port = testing_support::FreePort();
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(typedServer.Start(0), S_OK);
    ASSERT_EQ(plainServer.Start(nullptr, 0, &handler), S_OK);
    ASSERT_EQ(socketClient.Open(testing_support::kLoopback, port), S_OK);
    ASSERT_EQ(typedServer.Stop(), S_OK);
    ASSERT_EQ(plainServer.Stop(), S_OK);
    ASSERT_EQ(socketClient.Close(), S_OK);
  }
  EXPECT_TRUE(HandlesReturnTo(before, 4)) << before << " then " << OpenHandleCount();
}

// Regression: a server made directly (not by the factory) leaked every block still queued
// when it went; LeakSanitizer (build/asan) reports it if it comes back.
TEST(Cycles, TypedServerGoingAwayFreesTheBlocksStillQueued) {
  for (int round = 0; round < 3; ++round) {
    CKvQVPIPEServer server;
    ASSERT_EQ(server.Start(0), S_OK);
    ConnectInfo connected{};
    connected.context = &server;
    CKvQVPIPEServer::HandleEngineEvent(0, EventConnected, &connected);
    Bytes stream;
    for (int i = 0; i < 30; ++i) {
      const Bytes frame = wire::TypedFrame(static_cast<uint8_t>(i % 2), PatternBytes(100, i));
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    DataInfo data{&server, static_cast<int32_t>(stream.size()), stream.data()};
    ASSERT_EQ(CKvQVPIPEServer::HandleEngineEvent(0, EventData, &data), 1);
    EXPECT_EQ(TypedServerTestPeer(server).nextSequence(0), 15u);
    EXPECT_EQ(TypedServerTestPeer(server).nextSequence(1), 15u);
  }
}

}  // namespace
}  // namespace kvlink
