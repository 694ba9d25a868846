// The typed server's intake when it cannot file: a frame whose block cannot be had, and the
// bound on what frames not yet released hold. Either way the connection waits in TCP, and no
// frame is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/thread.h"
#include "testing/environment_scope.h"
#include "testing/loopback.h"
#include "testing/server_peers.h"
#include "testing/wire.h"
#include "transport/messenger.h"
#include "typed/typed_client.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using Bytes = std::vector<unsigned char>;
using testing_support::EnvironmentScope;
using testing_support::kLoopback;
using testing_support::NetworkScope;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::WaitUntil;

constexpr int kWaitMs = 30000;
constexpr uint64_t kDefault = CKvQVPIPEServer::kDefaultMaxBytes;
constexpr const char* kVariable = CKvQVPIPEServer::kMaxBytesVariable;

TEST(MaxBytesText, OnlyAPositiveCountWithAnOptionalBinaryMultipleIsTaken) {
  struct Case {
    const char* text;
    uint64_t expected;
  };
  const Case cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"4K", 4096},
      {"3M", 3u << 20},
      {"2G", uint64_t{2} << 30},
      {"0017", 17},
      {"18446744073709551615", UINT64_MAX},
      {nullptr, kDefault},
      {"", kDefault},
      {"0", kDefault},
      {"0K", kDefault},
      {"-5", kDefault},
      {"+5", kDefault},
      {" 5", kDefault},
      {"5 ", kDefault},
      {"5k", kDefault},
      {"5KB", kDefault},
      {"5T", kDefault},
      {"K", kDefault},
      {"1.5M", kDefault},
      {"junk", kDefault},
      {"18446744073709551616", kDefault},
      {"17179869184G", kDefault},
      {"99999999999999999999999", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_EQ(CKvQVPIPEServer::ParseMaxBytes(c.text, kDefault), c.expected);
  }
}

TEST(MaxBytesText, EachStartReadsTheEnvironment) {
  EnvironmentScope scope(kVariable);
  CKvQVPIPEServer server;
  TypedServerTestPeer peer(server);
  struct Case {
    const char* text;  // null: not set
    uint64_t expected;
  };
  const Case cases[] = {{nullptr, kDefault}, {"3M", 3u << 20}, {"junk", kDefault}, {"8K", 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(not set)" : c.text);
    ASSERT_TRUE(platform::SetEnvironmentText(kVariable, c.text));
    ASSERT_EQ(server.Start(0), S_OK);
    EXPECT_EQ(peer.maxBytes(), c.expected);
    // A refused Start reads nothing.
    ASSERT_TRUE(platform::SetEnvironmentText(kVariable, "5K"));
    EXPECT_EQ(server.Start(0), E_FAIL);
    EXPECT_EQ(peer.maxBytes(), c.expected);
    ASSERT_EQ(server.Stop(), S_OK);
  }
}

// A bound that cannot hold one frame beyond what a host reading in order keeps of the smallest
// frames would stall that host until Reset: Start refuses it and changes nothing.
TEST(MaxBytesText, StartRefusesABoundBelowWhatReadingInOrderKeeps) {
  EnvironmentScope scope(kVariable);
  CKvQVPIPEServer server;
  TypedServerTestPeer peer(server);
  ASSERT_TRUE(platform::SetEnvironmentText(kVariable, "3M"));
  ASSERT_EQ(server.Start(0), S_OK);
  ASSERT_EQ(server.Stop(), S_OK);
  const uint64_t least = CKvQVPIPEServer::kInOrderBytes;
  EXPECT_EQ(least, 6048u) << "42 frames of 16 bytes and 128 of overhead";
  const std::string refused[] = {"1", "1K", "5K", std::to_string(least)};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(platform::SetEnvironmentText(kVariable, text.c_str()));
    EXPECT_EQ(server.Start(0), E_FAIL);
    EXPECT_FALSE(peer.hasEngine());
    EXPECT_EQ(peer.maxBytes(), uint64_t{3} << 20) << "a refused Start changed the bound";
  }
  ASSERT_TRUE(platform::SetEnvironmentText(kVariable, std::to_string(least + 1).c_str()));
  ASSERT_EQ(server.Start(0), S_OK);
  EXPECT_EQ(peer.maxBytes(), least + 1);
  EXPECT_EQ(server.Stop(), S_OK);
}

// Whether blocks can be made; read on the server's worker.
std::atomic<bool> refuseBlocks{false};

void* MaybeAllocate(std::size_t bytes) {
  return refuseBlocks ? nullptr : ::operator new(bytes, std::nothrow);
}

// A server on a free port of 127.0.0.1, whose blocks come through MaybeAllocate.
class IntakeServer : public ::testing::Test {
 protected:
  void SetUp() override { refuseBlocks = false; }
  void TearDown() override {
    server.Stop();
    refuseBlocks = false;
  }
  bool StartServer() {
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      const uint16_t candidate = testing_support::FreePort();
      if (server.Start(candidate) == S_OK) port = candidate;
    }
    return port != 0;
  }
  uint32_t filed(int channel) { return peer.nextSequence(channel); }
  // The count once it has not moved for quietMs.
  uint32_t SettledCount(int channel, int quietMs) { return peer.SettledSequence(channel, quietMs); }
  // Frame `number`, waited for boundedly so that a lost frame fails instead of hanging.
  Bytes ReadFiled(int channel, uint32_t number) {
    if (!WaitUntil([&] { return peer.filed(channel, number) || filed(channel) > number; },
                   kWaitMs)) {
      return Bytes{0xEE};
    }
    Bytes out(static_cast<std::size_t>(DataBlock::kMaxLength));
    int32_t length = -1;
    if (server.Read(channel, static_cast<int32_t>(number), out.data(), &length) != S_OK ||
        length < 0) {
      return Bytes{0xEE};
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }

  NetworkScope network;
  CKvQVPIPEServer server{&MaybeAllocate};
  TypedServerTestPeer peer{server};
  uint16_t port = 0;
};

// The frame waits for a block and is filed once one can be had, though nothing more arrives.
TEST_F(IntakeServer, AFrameWithoutABlockIsFiledWithoutMoreBytesArriving) {
  ASSERT_TRUE(StartServer());
  refuseBlocks = true;
  RawPeer sender;
  ASSERT_TRUE(sender.Connect(port));
  const Bytes frame = wire::TypedFrame(0, PatternBytes(1000, 5));
  ASSERT_TRUE(sender.SendAll(frame));
  ASSERT_TRUE(WaitUntil([&] { return peer.heldBytes() == int32_t(frame.size()); }, kWaitMs));
  EXPECT_EQ(filed(0), 0u);
  refuseBlocks = false;
  EXPECT_TRUE(WaitUntil([&] { return filed(0) == 1; }, kWaitMs)) << "never tried again";
  EXPECT_EQ(ReadFiled(0, 0), PatternBytes(1000, 5));
  EXPECT_EQ(peer.heldBytes(), 0);
}

// Far more than the server may hold arrives while no block can be had: it stops taking bytes,
// the sender waits in TCP, and every frame is filed under its own number once blocks come.
TEST_F(IntakeServer, AStallLongerThanTheBufferLosesNoFrame) {
  ASSERT_TRUE(StartServer());
  refuseBlocks = true;
  constexpr uint32_t kFrames = 120;
  constexpr int32_t kSize = DataBlock::kMaxLength;
  CKvQVPIPEClient client;
  ASSERT_EQ(client.Open(kLoopback, port), S_OK);
  ASSERT_EQ(client.Connect(), S_OK);
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const Bytes payload = PatternBytes(kSize, i);
      if (client.SendTyped(1, payload.data(), kSize) != S_OK) return;
      ++sent;
    }
  });
  platform::SleepMilliseconds(1500);
  // At most the one delivery that met the stall is held; the rest waits in TCP.
  EXPECT_LE(peer.heldBytes(), COstMessenger::kReceiveBufferSize);
  EXPECT_EQ(filed(1), 0u);
  refuseBlocks = false;
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(ReadFiled(1, i) == PatternBytes(kSize, i)) << "number " << i;
  }
  sender.join();
  EXPECT_EQ(sent.load(), kFrames);
  EXPECT_EQ(SettledCount(1, 100), kFrames);
}

// Frames on a channel nobody reads fill the bound; then the server stops taking bytes, and it
// takes them again as the host reads, without dropping a frame.
TEST_F(IntakeServer, PastTheBoundIntakeWaitsForTheHostsReads) {
  EnvironmentScope scope(kVariable);
  ASSERT_TRUE(platform::SetEnvironmentText(kVariable, "2M"));
  ASSERT_TRUE(StartServer());
  constexpr uint32_t kFrames = 200;
  constexpr std::size_t kSize = 64 * 1024;
  const std::size_t frameCharge = kSize + CKvQVPIPEServer::kFrameOverheadBytes;
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(port));
  std::atomic<bool> allSent{false};
  std::thread sender([&] {
    bool ok = true;
    for (uint32_t i = 0; i < kFrames && ok; ++i)
      ok = raw.SendAll(wire::TypedFrame(1, PatternBytes(kSize, i)));
    allSent = ok;
  });
  const uint32_t held = SettledCount(1, 500);
  EXPECT_LT(held, kFrames) << "the bound held nothing back";
  EXPECT_GE(held, 21u) << "the bound is reached: 2 MiB holds 32 such frames";
  EXPECT_LE(peer.chargedBytes(), (std::size_t{2} << 20) + frameCharge);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(ReadFiled(1, i) == PatternBytes(kSize, i)) << "number " << i;
  }
  sender.join();
  EXPECT_TRUE(allSent);
  EXPECT_EQ(SettledCount(1, 100), kFrames);
}

// At the least bound Start takes, a host that reads both channels in order, frame by frame as
// they come, is never stalled by small frames.
TEST_F(IntakeServer, AtTheLeastBoundAHostReadingInOrderReadsEveryFrame) {
  EnvironmentScope scope(kVariable);
  ASSERT_TRUE(platform::SetEnvironmentText(
      kVariable, std::to_string(CKvQVPIPEServer::kInOrderBytes + 1).c_str()));
  ASSERT_TRUE(StartServer());
  constexpr uint32_t kFrames = 100;
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(port));
  // 200 frames of 43 bytes fit the sockets' buffers, so they are sent whatever the server takes.
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(raw.SendAll(wire::TypedFrame(0, PatternBytes(16, i))));
    ASSERT_TRUE(raw.SendAll(wire::TypedFrame(1, PatternBytes(16, 1000 + i))));
  }
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(ReadFiled(0, i) == PatternBytes(16, i)) << "channel 0 number " << i;
    ASSERT_TRUE(ReadFiled(1, i) == PatternBytes(16, 1000 + i)) << "channel 1 number " << i;
  }
}

}  // namespace
}  // namespace kvlink
