#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/loopback.h"

namespace kvlink {
namespace platform {
namespace {

using testing_support::ConnectedPair;
using testing_support::ReceiveBytes;

// A socket made non-blocking once and then sent to with gather sends only: they take what fits,
// report would-block at once, and leave it non-blocking, so a plain send fails at once too.
TEST(SocketNonBlockingTest, GatherSendsLeaveANonBlockingSocketNonBlocking) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SetNonBlocking(pair.client, true));
  const std::vector<unsigned char> body = testing_support::PatternBytes(65536, 5);
  const unsigned char head[3] = {'h', 'd', ':'};
  const unsigned char tail = '$';
  std::vector<unsigned char> whole(3 + body.size() + 1);
  std::memcpy(whole.data(), head, 3);
  std::memcpy(whole.data() + 3, body.data(), body.size());
  whole.back() = tail;
  const SendSpan spans[] = {{head, 3}, {body.data(), 65536}, {nullptr, 0}, {&tail, 1}};
  std::vector<unsigned char> sent;
  int result = 0;
  for (int i = 0; i < 4000 && result >= 0; ++i) {
    result = SendGatherNonBlocking(pair.client, spans, 4);
    if (result > 0) sent.insert(sent.end(), whole.begin(), whole.begin() + result);
  }
  ASSERT_EQ(-1, result) << "the connection never filled";
  EXPECT_TRUE(IsWouldBlock(LastSocketError()));
  ASSERT_FALSE(sent.empty());

  // On a socket switched back to blocking this send would wait for the peer to read all of it;
  // on a non-blocking one it returns at once, with would-block or with the part that found room
  // (the stack may have freed some since the gather send's would-block).
  const std::vector<unsigned char> more(std::size_t{8} << 20, '$');
  std::atomic<int> plainResult{-2};
  std::atomic<int> plainError{0};
  std::thread plain([&] {
    const int result = Send(pair.client, more.data(), static_cast<int>(more.size()));
    plainError = LastSocketError();
    plainResult = result;
  });
  for (int waited = 0; waited < 5000 && plainResult.load() == -2; waited += 10)
    SleepMilliseconds(10);
  const int plainOutcome = plainResult.load();
  // A send left waiting is ended by the peer's reset, so that the thread can be joined (and no
  // check before the join may leave the test).
  if (plainOutcome == -2) {
    EXPECT_TRUE(SetLinger(pair.server, 0));
  }
  EXPECT_TRUE(SetNonBlocking(pair.server, false));
  const std::vector<unsigned char> received = ReceiveBytes(pair.server, sent.size());
  if (plainOutcome == -2) {
    CloseSocket(pair.server);
    pair.server = kInvalidSocket;
  }
  plain.join();
  EXPECT_NE(-2, plainOutcome) << "the socket blocks again after the gather sends";
  if (plainOutcome == -1) {
    EXPECT_TRUE(IsWouldBlock(plainError.load()));
  } else {
    EXPECT_LT(plainOutcome, static_cast<int>(more.size()));
  }
  EXPECT_EQ(sent.size(), received.size());
  EXPECT_TRUE(received == sent) << "the peer read other bytes than the sends reported";
}

// The gather send for non-blocking sockets still sends the spans in order and fails on a
// vanished peer with an error other than would-block.
TEST(SocketNonBlockingTest, GatherSendOrdersSpansAndReportsAVanishedPeer) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SetNonBlocking(pair.client, true));
  const SendSpan spans[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
  ASSERT_TRUE(SetNonBlocking(pair.server, false));
  ASSERT_EQ(5, SendGatherNonBlocking(pair.client, spans, 3));
  const std::vector<unsigned char> bytes = ReceiveBytes(pair.server, 5);
  ASSERT_EQ(5u, bytes.size());
  EXPECT_EQ(0, std::memcmp(bytes.data(), "abcde", 5));

  ASSERT_TRUE(SetLinger(pair.server, 0));
  CloseSocket(pair.server);
  pair.server = kInvalidSocket;
  int result = 0;
  int error = 0;
  // The first sends may still be taken by the stack; a later one sees the reset.
  for (int i = 0; i < 200; ++i) {
    result = SendGatherNonBlocking(pair.client, spans, 3);
    error = LastSocketError();
    if (result < 0 && !IsWouldBlock(error)) break;
    SleepMilliseconds(1);
  }
  EXPECT_EQ(-1, result);
  EXPECT_FALSE(IsWouldBlock(error));
}

// A send that may wait for room, given a full send buffer and a peer that reads nothing: it
// ends within its wait with would-block or the count it took, the receives on the same socket
// meanwhile return at once (the engine's thread reads while a host's thread sends), and the
// socket is non-blocking again after it.
TEST(SocketNonBlockingTest, AWaitingSendEndsInItsTimeAndLeavesReceivesFree) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SetNonBlocking(pair.client, true));
  const std::vector<unsigned char> body = testing_support::PatternBytes(std::size_t{64} << 20, 7);
  int filled = 0;
  int fill = 0;
  while (filled < static_cast<int>(body.size())) {
    const SendSpan part{body.data() + filled, static_cast<int>(body.size()) - filled};
    fill = SendGatherNonBlocking(pair.client, &part, 1);
    if (fill < 0) break;
    filled += fill;
  }
  ASSERT_EQ(-1, fill) << "the connection never filled";
  ASSERT_TRUE(IsWouldBlock(LastSocketError()));
  const SendSpan span{body.data() + filled, static_cast<int>(body.size()) - filled};
  std::atomic<bool> sendDone{false};
  std::atomic<int> sendResult{-2};
  std::atomic<int> sendError{0};
  std::atomic<long long> sendMs{0};
  std::thread sender([&] {
    const auto start = std::chrono::steady_clock::now();
    sendResult = SendGatherWaiting(pair.client, &span, 1, 1000);
    sendError = LastSocketError();
    sendMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    sendDone = true;
  });
  // Should a receive or the send hang, a byte and then a reset from the peer end it.
  std::atomic<bool> checksDone{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    for (int waited = 0; waited < 20000 && !checksDone.load(); waited += 10)
      SleepMilliseconds(10);
    if (checksDone.load()) return;
    rescued = true;
    Send(pair.server, "!", 1);
    SleepMilliseconds(200);
    SetLinger(pair.server, 0);
    CloseSocket(pair.server);
    pair.server = kInvalidSocket;
  });
  SleepMilliseconds(300);
  unsigned char small[16];
  const ReceiveSpan spans[] = {{small, 8}, {small + 8, 8}};
  const int plainReceive = ReceiveNoWait(pair.client, small, 16);
  const int plainError = LastSocketError();
  const int scatterReceive = ReceiveScatterNoWait(pair.client, spans, 2);
  const int scatterError = LastSocketError();
  const bool sendingMeanwhile = !sendDone.load();
  sender.join();
  // A blocking receive would wait here for a byte the peer never sends.
  const int afterReceive = Receive(pair.client, small, 16);
  const int afterError = LastSocketError();
  checksDone = true;
  watchdog.join();
  ASSERT_FALSE(rescued.load()) << "a receive or the send waited without end";
  EXPECT_TRUE(sendingMeanwhile) << "the send did not wait for room";
  EXPECT_EQ(-1, plainReceive);
  EXPECT_TRUE(IsWouldBlock(plainError));
  EXPECT_EQ(-1, scatterReceive);
  EXPECT_TRUE(IsWouldBlock(scatterError));
  EXPECT_EQ(-1, afterReceive) << "the socket blocks again after the waiting send";
  EXPECT_TRUE(IsWouldBlock(afterError));
  EXPECT_LT(sendMs.load(), 10000);
  const int sent = sendResult.load();
  if (sent < 0) {
    EXPECT_EQ(-1, sent);
    EXPECT_TRUE(IsWouldBlock(sendError.load()));
  }
  const std::size_t total = static_cast<std::size_t>(filled) + (sent > 0 ? sent : 0);
  ASSERT_LT(total, body.size());
  // The peer gets exactly the bytes the count reports.
  const std::vector<unsigned char> received = ReceiveBytes(pair.server, total);
  ASSERT_EQ(total, received.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), body.begin()));
  ASSERT_TRUE(SetNonBlocking(pair.server, true));
  SleepMilliseconds(50);
  EXPECT_EQ(-1, ReceiveNoWait(pair.server, small, 16)) << "more went out than was reported";
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
