// The socket calls under a storm of signals: each wait keeps the time it was given, counted
// from its start, and no call fails because a signal landed. Linux only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "testing/loopback.h"
#include "testing/posix_faults.h"

namespace kvlink {
namespace platform {
namespace {

using testing_support::LoopbackListener;
using testing_support::RawPeer;
using testing_support::SignalStorm;
using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 400;

// A connected pair over 127.0.0.1 on which nothing is sent.
struct QuietPair {
  LoopbackListener listener;
  RawPeer client;
  std::unique_ptr<RawPeer> server;
  bool ok = false;

  QuietPair() {
    if (!listener.ok() || !client.Connect(listener.port())) return;
    server = std::make_unique<RawPeer>(listener.AcceptWithin(5000));
    ok = server->connected();
  }
};

TEST(SocketSignalTest, WaitsKeepTheirLimitAndReportATimeOut) {
  struct Case {
    const char* name;
    int (*wait)(SocketHandle socket);
  };
  const Case cases[] = {
      {"WaitForReadiness",
       [](SocketHandle socket) {
         PollEntry entry{socket, kReadable, 0};
         return WaitForReadiness(&entry, 1, kLimitMs);
       }},
      {"ReceiveWaiting",
       [](SocketHandle socket) {
         char byte = 0;
         return ReceiveWaiting(socket, &byte, 1, kLimitMs) < 0 && IsWouldBlock(LastSocketError())
                    ? 0
                    : -1;
       }},
  };
  SignalStorm storm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietPair pair;
    ASSERT_TRUE(pair.ok);
    ASSERT_TRUE(SetReceiveTimeout(pair.server->socket(), kLimitMs));
    const long signalsBefore = SignalStorm::delivered();
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = c.wait(pair.server->socket()); });
    // A wait that starts its limit afresh after each signal would never end: end it by hand
    // well after its limit, so the case fails instead of hanging.
    const Clock::time_point begun = Clock::now();
    bool ended = false;
    while (!ended && Clock::now() - begun < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended = result != -2;
    }
    if (!ended) pair.client.SendAll("x", 1);
    waiter.join();
    const auto took = Clock::now() - begun;
    EXPECT_TRUE(ended) << "the wait never ended";
    EXPECT_EQ(0, result.load()) << "the wait failed or ended without a time-out";
    EXPECT_GE(took, std::chrono::milliseconds(kLimitMs - 20)) << "the wait ended early";
    EXPECT_GT(SignalStorm::delivered(), signalsBefore + 10) << "too few signals to show anything";
  }
}

TEST(SocketSignalTest, BytesThatComeDuringTheStormAreReceived) {
  QuietPair pair;
  ASSERT_TRUE(pair.ok);
  ASSERT_TRUE(SetReceiveTimeout(pair.server->socket(), 5000));
  SignalStorm storm;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pair.client.SendAll("abc", 3);
  });
  char buffer[3] = {};
  int got = 0;
  while (got < 3) {
    const int n = ReceiveWaiting(pair.server->socket(), buffer + got, 3 - got, 5000);
    if (n <= 0) break;
    got += n;
  }
  sender.join();
  EXPECT_EQ(3, got);
  EXPECT_EQ(std::string("abc"), std::string(buffer, 3));
}

// The blocking receive and send that peers, the bench and the soak use: a signal that lands
// while either waits with nothing moved yet does not end it; it goes on until bytes move.
TEST(SocketSignalTest, BlockingReceiveAndSendGoOnAfterASignal) {
  QuietPair quiet;
  ASSERT_TRUE(quiet.ok);
  QuietPair pair;
  ASSERT_TRUE(pair.ok);
  SignalStorm storm;
  const long signalsBefore = SignalStorm::delivered();
  // A receive that waits 300 ms for its byte.
  std::atomic<int> received{-2};
  unsigned char byte = 0;
  std::thread receiver([&] { received = Receive(quiet.server->socket(), &byte, 1); });
  // Sends far more than the buffers hold to a peer that reads slowly: most calls begin with
  // no room and wait; every call must move bytes.
  constexpr long kBytes = 8L << 20;
  std::atomic<long> sentTotal{0};
  std::atomic<int> failedSends{0};
  std::thread sender([&] {
    std::vector<unsigned char> piece(1 << 16, 0x5a);
    long left = kBytes;
    while (left > 0) {
      const int length =
          static_cast<int>(left < static_cast<long>(piece.size()) ? left : piece.size());
      const int sent = Send(pair.client.socket(), piece.data(), length);
      if (sent <= 0) {
        ++failedSends;
        break;
      }
      left -= sent;
      sentTotal += sent;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool receiveWaited = received == -2;
  quiet.client.SendAll("r", 1);
  long drained = 0;
  std::vector<unsigned char> chunk(1 << 15);
  while (drained < kBytes && failedSends == 0) {
    const int got = Receive(pair.server->socket(), chunk.data(), static_cast<int>(chunk.size()));
    if (got <= 0) break;
    drained += got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (failedSends != 0) pair.server->Close();  // the sender may wait on a full buffer
  receiver.join();
  sender.join();
  EXPECT_TRUE(receiveWaited) << "the receive returned before any byte came: " << received.load();
  EXPECT_EQ(1, received.load());
  EXPECT_EQ('r', byte);
  EXPECT_EQ(0, failedSends.load()) << "a send failed after " << sentTotal.load() << " bytes";
  EXPECT_EQ(kBytes, drained);
  EXPECT_GT(SignalStorm::delivered(), signalsBefore + 10) << "too few signals to show anything";
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
