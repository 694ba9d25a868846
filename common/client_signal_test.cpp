// The clients and the typed server under a storm of signals, as a host with a timer or a
// profiler sees them: sends, connects and reads carry on as if no signal had landed. Linux only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "testing/bytes.h"
#include "testing/connected_client.h"
#include "testing/loopback.h"
#include "testing/posix_faults.h"
#include "testing/wire.h"
#include "typed/typed_client.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using testing_support::Bytes;
using testing_support::FillAcceptQueue;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::SignalStorm;
using Clock = std::chrono::steady_clock;

// Eight payloads of 1 MiB put 8 MiB on one connection while the reader lags. Each frame stays well
// below kLargestFrame, 8294400 bytes.
constexpr int kFrames = 8;
constexpr int32_t kPayload = 1 << 20;

TEST(ClientSignalTest, LargeFramesToASlowReaderAllGoOut) {
  testing_support::ConnectedClient<CKvQVPIPEClient> connected;
  ASSERT_TRUE(connected.ok);
  CKvQVPIPEClient& client = connected.client;
  RawPeer& peer = *connected.peer;

  Bytes expected;
  std::vector<Bytes> payloads;
  for (int i = 0; i < kFrames; ++i) {
    // The second argument differs per frame, 1 to 8, and the frame's first argument alternates 0
    // and 1, so frames that were swapped or sent twice do not match the expected stream.
    payloads.push_back(PatternBytes(kPayload, static_cast<std::uint32_t>(i + 1)));
    const Bytes frame = wire::TypedFrame(static_cast<std::uint8_t>(i % 2), payloads.back());
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  // Reads in small bites with pauses, so the sender waits for room again and again.
  Bytes received;
  std::atomic<bool> sendsDone{false};
  std::thread reader([&] {
    const std::size_t bite = 64 * 1024;
    // Bounds the join below when bytes go missing. At 64 KiB a bite, 8 MiB takes at least 128
    // passes, so the 2 ms pauses alone add about a quarter of a second.
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    while (received.size() < expected.size() && Clock::now() < giveUp) {
      const Bytes got = peer.Receive(bite, 1000);
      if (got.empty() && sendsDone) break;  // a failed send closed the connection
      received.insert(received.end(), got.begin(), got.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<KvResult> results;
  {
    SignalStorm storm;
    for (int i = 0; i < kFrames; ++i) {
      results.push_back(
          client.SendTyped(static_cast<std::uint8_t>(i % 2), payloads[i].data(), kPayload));
    }
  }
  // The reader appends to received without a lock, so the main thread may look at it only after
  // this join.
  reader.join();
  EXPECT_EQ(std::vector<KvResult>(kFrames, S_OK), results);
  // A plain comparison keeps a mismatch from printing the bytes; the two sizes tell a short stream
  // from a corrupted one.
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " of " << expected.size() << " bytes, or other bytes";
  client.Disconnect();
}

TEST(ClientSignalTest, ConnectToAFullBacklogWaitsItsWholeTimeOut) {
  LoopbackListener listener(1);
  ASSERT_TRUE(listener.ok());
  const std::vector<platform::SocketHandle> fillers = FillAcceptQueue(listener);
  ASSERT_FALSE(fillers.empty()) << "the accept queue never filled";
  constexpr int32_t kTimeOutMs = 1500;
  testing_support::TestClientLink link(kTimeOutMs);
  CKvQVPIPEClient client(link);
  ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
  KvResult result = S_OK;
  Clock::duration took{};
  {
    SignalStorm storm;
    const Clock::time_point begun = Clock::now();
    result = client.Connect();
    took = Clock::now() - begun;
  }
  for (platform::SocketHandle socket : fillers)
    platform::CloseSocket(socket);
  EXPECT_EQ(E_FAIL, result);
  EXPECT_GE(took, std::chrono::milliseconds(kTimeOutMs - 20)) << "gave up before its time-out";
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(ClientSignalTest, ReadWaitsThroughTheStormForFramesThatComeLater) {
  CKvQVPIPEServer server;
  uint16_t port = 0;
  // A port found free can be taken before Start binds it, hence up to ten tries; port stays 0 if
  // all fail.
  for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
    const uint16_t candidate = testing_support::FreePort();
    if (candidate != 0 && server.Start(candidate) == S_OK) port = candidate;
  }
  ASSERT_NE(0, port);
  const Bytes payload = PatternBytes(100000, 9);
  // Read is given no capacity, so the buffer has room for the largest payload.
  std::vector<unsigned char> destination(KVLINK_MAX_PAYLOAD);
  int32_t length = 0;
  KvResult read = E_FAIL;
  {
    SignalStorm storm;
    std::thread sender([&] {
      // Gives Read time to be waiting before any client connects.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      CKvQVPIPEClient client;
      if (client.Open(kLoopback, port) != S_OK || client.Connect() != S_OK) return;
      for (int i = 0; i < 3; ++i)
        client.SendTyped(1, payload.data(), static_cast<int32_t>(payload.size()));
      client.Disconnect();
    });
    // The last of three: the earlier two cross the poll cycle under the storm too.
    read = server.Read(1, 2, destination.data(), &length);
    sender.join();
  }
  server.Stop();
  ASSERT_EQ(S_OK, read);
  ASSERT_EQ(static_cast<int32_t>(payload.size()), length);
  // Compares only the payload's 100000 bytes; the rest of destination is not looked at.
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), destination.begin()));
}

}  // namespace
}  // namespace kvlink
