// A peer that changes over 127.0.0.1: everything the earlier connection carried is filed or
// handed over before the newer connection's bytes, whether the earlier one ends in order, resets
// mid-frame or keeps sending.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plain/socket_client.h"
#include "plain/socket_server.h"
#include "platform/thread.h"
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
using testing_support::kLoopback;
using testing_support::NetworkScope;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::RecordingHandler;
using testing_support::WaitUntil;

constexpr int kWaitMs = 30000;

// 40 frames of 256 KiB are far more than the sockets' buffers hold; a server slowed by its
// allocator, as by a loaded machine, still has many of them in flight when Connect closes the
// first connection and opens the second.
TEST(Reconnect, TypedClientsFramesBeforeAndAfterConnectAreAllFiledInOrder) {
  TypedServerFixture run([](std::size_t bytes) -> void* {
    platform::SleepMilliseconds(20);
    return ::operator new(bytes, std::nothrow);
  });
  ASSERT_NE(run.port(), 0);
  constexpr uint32_t kBefore = 40;
  constexpr std::size_t kSize = 256 * 1024;
  CKvQVPIPEClient client;
  ASSERT_EQ(client.Open(kLoopback, run.port()), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  for (uint32_t i = 0; i < kBefore; ++i) {
    const Bytes payload = PatternBytes(kSize, i);
    ASSERT_EQ(client.SendTyped(0, payload.data(), static_cast<int32_t>(kSize)), S_OK) << i;
  }
  ASSERT_EQ(client.Connect(), S_OK);
  const Bytes last = PatternBytes(kSize, kBefore);
  ASSERT_EQ(client.SendTyped(0, last.data(), static_cast<int32_t>(kSize)), S_OK);
  EXPECT_TRUE(run.WaitFiled(0, kBefore + 1)) << "filed " << run.filed(0);
  for (uint32_t i = 0; i < run.filed(0); ++i) {
    EXPECT_TRUE(run.ReadFrame(0, i) == PatternBytes(kSize, i)) << "number " << i;
  }
  EXPECT_EQ(run.SettledCount(0, 100), kBefore + 1);
}

TEST(Reconnect, PlainClientsFramesBeforeAndAfterConnectAreAllHandedOverInOrder) {
  NetworkScope network;
  // Takes a while over each payload, as a host that does real work would.
  RecordingHandler handler(2);
  CKvSocketServer server;
  const uint16_t port = testing_support::StartOnTestPort(
      [&](uint16_t candidate) { return server.Start(nullptr, candidate, &handler) == S_OK; });
  ASSERT_NE(port, 0);
  constexpr uint32_t kBefore = 200;
  constexpr std::size_t kSize = 64 * 1024;
  CKvSocketClient client;
  ASSERT_EQ(client.Open(kLoopback, port), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  for (uint32_t i = 0; i < kBefore; ++i) {
    const Bytes payload = PatternBytes(kSize, i);
    ASSERT_EQ(client.Send(payload.data(), static_cast<int32_t>(kSize)), S_OK) << i;
  }
  ASSERT_EQ(client.Connect(), S_OK);
  const Bytes last = PatternBytes(kSize, kBefore);
  ASSERT_EQ(client.Send(last.data(), static_cast<int32_t>(kSize)), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return handler.count() >= kBefore + 1; }, kWaitMs))
      << "handed over " << handler.count();
  const std::vector<Bytes> messages = handler.messages();
  for (uint32_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(messages[i] == PatternBytes(kSize, i)) << "message " << i;
  }
  client.Close();
  server.Stop();
  EXPECT_EQ(handler.count(), kBefore + 1);
}

// The newer peer waits behind the earlier one, which still holds half a frame; the reset ends
// the earlier one, its half frame goes, and the newer peer is read from its first byte.
TEST(Reconnect, AnEarlierConnectionResetMidFrameLeavesTheNewerOnesFramesIntact) {
  TypedServerFixture run;
  ASSERT_NE(run.port(), 0);
  RawPeer earlier;
  ASSERT_TRUE(earlier.Connect(run.port()));
  constexpr uint32_t kEarlierFrames = 8;
  for (uint32_t i = 0; i < kEarlierFrames; ++i) {
    ASSERT_TRUE(earlier.SendAll(wire::TypedFrame(0, PatternBytes(32 * 1024, i))));
  }
  const Bytes broken = wire::TypedFrame(0, PatternBytes(5000, 99));
  ASSERT_TRUE(earlier.SendAll(broken.data(), broken.size() / 2));
  ASSERT_TRUE(run.WaitFiled(0, kEarlierFrames));
  ASSERT_TRUE(WaitUntil(
      [&] { return TypedServerTestPeer(run.server).heldBytes() == int32_t(broken.size() / 2); }));

  RawPeer newer;
  ASSERT_TRUE(newer.Connect(run.port()));
  constexpr uint32_t kNewerFrames = 5;
  for (uint32_t i = 0; i < kNewerFrames; ++i) {
    ASSERT_TRUE(newer.SendAll(wire::TypedFrame(0, PatternBytes(700 + i, 50 + i))));
  }
  platform::SleepMilliseconds(50);  // the newer one is taken in and waits
  earlier.Reset();
  ASSERT_TRUE(run.WaitFiled(0, kEarlierFrames + kNewerFrames)) << "filed " << run.filed(0);
  for (uint32_t i = 0; i < kEarlierFrames; ++i) {
    EXPECT_TRUE(run.ReadFrame(0, i) == PatternBytes(32 * 1024, i)) << "number " << i;
  }
  for (uint32_t i = 0; i < kNewerFrames; ++i) {
    EXPECT_EQ(run.ReadFrame(0, kEarlierFrames + i), PatternBytes(700 + i, 50 + i)) << "newer " << i;
  }
  EXPECT_EQ(run.SettledCount(0, 100), kEarlierFrames + kNewerFrames);
  EXPECT_EQ(TypedServerTestPeer(run.server).heldBytes(), 0);
}

// The newer peer sends its frames and leaves while the earlier one still sends: its bytes and
// its close wait in TCP, and all of them are filed once the earlier one has ended.
TEST(Reconnect, ANewerPeerThatLeavesBeforeItsTurnHasEveryFrameFiledAfterTheEarlierOnes) {
  TypedServerFixture run;
  ASSERT_NE(run.port(), 0);
  const auto frameOf = [](uint32_t seed) { return wire::TypedFrame(1, PatternBytes(900, seed)); };
  RawPeer earlier;
  ASSERT_TRUE(earlier.Connect(run.port()));
  for (uint32_t i = 0; i < 5; ++i)
    ASSERT_TRUE(earlier.SendAll(frameOf(i)));
  ASSERT_TRUE(run.WaitFiled(1, 5));
  {
    RawPeer newer;
    ASSERT_TRUE(newer.Connect(run.port()));
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(newer.SendAll(frameOf(100 + i)));
  }
  // At once, well within the quarter second of quiet the earlier peer is waited for.
  for (uint32_t i = 5; i < 7; ++i)
    ASSERT_TRUE(earlier.SendAll(frameOf(i)));
  earlier.Close();
  ASSERT_TRUE(run.WaitFiled(1, 10)) << "filed " << run.filed(1);
  for (uint32_t i = 0; i < 7; ++i)
    EXPECT_EQ(run.ReadFrame(1, i), PatternBytes(900, i)) << "earlier " << i;
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(run.ReadFrame(1, 7 + i), PatternBytes(900, 100 + i)) << "newer " << i;
  EXPECT_EQ(run.SettledCount(1, 100), 10u);
}

// Two typed clients that both keep sending: the earlier one is read for a bounded time after
// the newer one arrives and then closed, so its sends fail; the newer one is followed from its
// first frame to its last, and no frame of either is out of order or missing in between.
TEST(Reconnect, OfTwoClientsThatKeepSendingTheLaterOneIsFollowedAfterTheEarlierOne) {
  TypedServerFixture run;
  ASSERT_NE(run.port(), 0);
  constexpr int32_t kSize = 1024;
  // A frame's payload: who sent it (1 earlier, 2 newer), its index, and a pattern.
  const auto payloadOf = [&](uint8_t who, uint32_t index) {
    Bytes payload = PatternBytes(kSize, who * 100000 + index);
    payload[0] = who;
    std::memcpy(payload.data() + 1, &index, sizeof index);
    return payload;
  };
  struct Sender {
    CKvQVPIPEClient client;
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  const auto runSender = [&](Sender* sender, uint8_t who) {
    sender->thread = std::thread([&, sender, who] {
      while (!sender->stop) {
        const Bytes payload = payloadOf(who, sender->sent);
        if (sender->client.SendTyped(0, payload.data(), kSize) != S_OK) {
          sender->failed = true;
          return;
        }
        ++sender->sent;
        platform::SleepMilliseconds(2);
      }
    });
  };
  Sender earlier;
  Sender newer;
  ASSERT_EQ(earlier.client.Open(kLoopback, run.port()), S_OK);
  ASSERT_EQ(earlier.client.Connect(), S_OK);
  runSender(&earlier, 1);
  const bool earlierServed = run.WaitFiled(0, 50);
  ASSERT_EQ(newer.client.Open(kLoopback, run.port()), S_OK);
  const bool newerConnected = newer.client.Connect() == S_OK;
  if (newerConnected) runSender(&newer, 2);
  const bool earlierFailed = WaitUntil([&] { return earlier.failed.load(); }, 60000);
  platform::SleepMilliseconds(200);
  earlier.stop = true;
  newer.stop = true;
  earlier.thread.join();
  if (newer.thread.joinable()) newer.thread.join();
  ASSERT_TRUE(earlierServed);
  ASSERT_TRUE(newerConnected);
  EXPECT_TRUE(earlierFailed) << "the earlier client was never closed";
  EXPECT_FALSE(newer.failed);

  const uint32_t filed = run.SettledCount(0, 300);
  uint32_t fromEarlier = 0;
  uint32_t fromNewer = 0;
  for (uint32_t number = 0; number < filed; ++number) {
    const Bytes payload = run.ReadFrame(0, number);
    ASSERT_EQ(payload.size(), std::size_t{kSize}) << "number " << number;
    const uint8_t who = payload[0];
    uint32_t& next = who == 1 ? fromEarlier : fromNewer;
    ASSERT_TRUE(who == 1 || who == 2) << "number " << number;
    ASSERT_TRUE(who == 2 || fromNewer == 0)
        << "the earlier client's frame " << number << " came after the newer one's";
    ASSERT_TRUE(payload == payloadOf(who, next)) << "number " << number << " from " << int(who);
    ++next;
  }
  EXPECT_GE(fromEarlier, 50u);
  EXPECT_LE(fromEarlier, earlier.sent.load());
  EXPECT_EQ(fromNewer, newer.sent.load()) << "every frame of the followed client is filed";
}

}  // namespace
}  // namespace kvlink
