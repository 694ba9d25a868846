/*
 * Exercises the socket layer with real connections over loopback, covering addresses, transfers,
 * readiness, options, time limits and the ways a connection ends. Most tests take a connected
 * pair, act on one end and check what the other end or the error code shows. Since delivery takes
 * time even on one machine, checks that depend on arrival loop or wait under a generous limit, so
 * a fault shows as a failed expectation instead of a hang where possible. The last tests rely on
 * POSIX descriptors and are left out on Windows.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/loopback.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kvlink {
namespace platform {
namespace {

using testing_support::ConnectedPair;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::NetworkScope;
using testing_support::ReceiveBytes;

TEST(SocketTest, AddressTextRoundTrips) {
  const std::uint32_t address = ParseIPv4("127.0.0.1");
  // The value is looked at byte by byte because network order puts 127 first in memory on any
  // host, while the integer's numeric value depends on the machine.
  const unsigned char* octets = reinterpret_cast<const unsigned char*>(&address);
  EXPECT_EQ(127, octets[0]) << "addresses are kept in network byte order";
  EXPECT_EQ(1, octets[3]);
  char text[kAddressTextSize];
  FormatIPv4(address, text);
  EXPECT_STREQ("127.0.0.1", text);
  FormatIPv4(ParseIPv4("127.255.255.254"), text);
  EXPECT_STREQ("127.255.255.254", text);
  EXPECT_EQ(kNoAddress, ParseIPv4("not an address"));
}

TEST(SocketTest, AcceptSendAndReceiveOverLoopback) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  const char message[] = "over loopback";
  // sizeof includes the terminating zero, so 14 bytes travel and the received buffer can be
  // compared as a string.
  ASSERT_EQ(static_cast<int>(sizeof message), Send(pair.client, message, sizeof message));
  char buffer[64] = {};
  int got = 0;
  while (got < static_cast<int>(sizeof message)) {
    // TCP keeps no message boundaries, so the 14 bytes may come in pieces; each receive goes on
    // where the last one stopped.
    const int n = Receive(pair.server, buffer + got, static_cast<int>(sizeof buffer) - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_STREQ(message, buffer);
}

TEST(SocketTest, AcceptReportsPeerAddressAndPort) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  NetworkScope network;
  SocketHandle client = OpenTcpSocket();
  ASSERT_NE(kInvalidSocket, client);
  // The connect can finish before anyone calls Accept, because the system completes the handshake
  // for connections queued on the listener. One thread is therefore enough for both ends.
  ASSERT_TRUE(Connect(client, ParseIPv4(kLoopback), listener.port()));
  std::uint16_t clientPort = 0;
  ASSERT_TRUE(LocalPort(client, &clientPort));
  PollEntry entry{listener.socket(), kReadable, 0};
  // Waiting first bounds the test at 5 seconds; a bare Accept would block for as long as no
  // connection came.
  ASSERT_EQ(1, WaitForReadiness(&entry, 1, 5000));
  std::uint32_t peerAddress = 0;
  std::uint16_t peerPort = 0;
  SocketHandle accepted = Accept(listener.socket(), &peerAddress, &peerPort);
  ASSERT_NE(kInvalidSocket, accepted);
  EXPECT_EQ(ParseIPv4(kLoopback), peerAddress);
  // The port the system picked for the client must be the one Accept reports, which also shows
  // that both functions convert it to host order.
  EXPECT_EQ(clientPort, peerPort);
  CloseSocket(accepted);
  CloseSocket(client);
}

TEST(SocketTest, ReadinessWaitTimesOutWithNothingToRead) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  PollEntry entry{pair.server, kReadable, 0};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, WaitForReadiness(&entry, 1, 50));
  // The bound is 10 ms below the requested 50, which leaves room for coarse timers but still
  // catches a wait that returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(0u, entry.ready);
}

// The quiet socket comes first in the array, so a result written to the wrong entry would show.
TEST(SocketTest, ReadinessMarksOnlyTheSocketsWithData) {
  ConnectedPair quiet, busy;
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE(busy.ok());
  ASSERT_EQ(1, Send(busy.client, "x", 1));
  PollEntry entries[2] = {{quiet.server, kReadable, 0}, {busy.server, kReadable, 0}};
  ASSERT_EQ(1, WaitForReadiness(entries, 2, 5000));
  EXPECT_EQ(0u, entries[0].ready);
  EXPECT_EQ(kReadable, entries[1].ready);
}

TEST(SocketTest, FreshConnectionIsWritable) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  // kException is asked for as well but nothing urgent was sent, so the result must be exactly
  // kWritable and not an echo of what was wanted.
  PollEntry entry{pair.client, kWritable | kException, 0};
  ASSERT_EQ(1, WaitForReadiness(&entry, 1, 5000));
  EXPECT_EQ(kWritable, entry.ready);
}

TEST(SocketTest, NonBlockingReceiveReportsWouldBlock) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SetNonBlocking(pair.server, true));
  char byte;
  // Nothing has been sent yet, so a blocking receive would hang here; the error code is what
  // separates "nothing yet" from a broken connection.
  EXPECT_EQ(-1, Receive(pair.server, &byte, 1));
  EXPECT_TRUE(IsWouldBlock(LastSocketError()));
  ASSERT_TRUE(SetNonBlocking(pair.server, false));
  ASSERT_EQ(1, Send(pair.client, "y", 1));
  EXPECT_EQ(1, Receive(pair.server, &byte, 1)) << "blocking again, the receive waits for data";
  EXPECT_EQ('y', byte);
}

// What the servers ask before they call a peer quiet: bytes received by the stack and not yet
// read, and none once they are read or when only the peer's close waits.
TEST(SocketTest, UnreadBytesCountsWhatWaitsToBeRead) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  int unread = -1;
  ASSERT_TRUE(UnreadBytes(pair.server, &unread));
  EXPECT_EQ(unread, 0);
  const std::vector<unsigned char> bytes(1000, 0x5A);
  ASSERT_EQ(1000, Send(pair.client, bytes.data(), 1000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Send returns once the local stack has taken the bytes, which may be before they reach the
  // other end, so the count is polled until it gets to 1000 or 10 seconds pass.
  while (UnreadBytes(pair.server, &unread) && unread < 1000 &&
         std::chrono::steady_clock::now() < deadline) {
    SleepMilliseconds(1);
  }
  EXPECT_EQ(unread, 1000);
  EXPECT_EQ(ReceiveBytes(pair.server, 400).size(), 400u);
  ASSERT_TRUE(UnreadBytes(pair.server, &unread));
  // 400 of the 1000 bytes were read, which leaves 600; asking for the count does not consume
  // anything.
  EXPECT_EQ(unread, 600);
  EXPECT_EQ(ReceiveBytes(pair.server, 600).size(), 600u);
  ASSERT_TRUE(ShutdownSend(pair.client));
  PollEntry entry{pair.server, kReadable, 0};
  // A close makes the socket readable although no bytes wait, so readable together with a count of
  // 0 is how a finished peer looks.
  ASSERT_EQ(WaitForReadiness(&entry, 1, 10000), 1) << "the close arrives";
  ASSERT_TRUE(UnreadBytes(pair.server, &unread));
  EXPECT_EQ(unread, 0);
}

TEST(SocketTest, PeerCloseGivesZeroAndResetGivesError) {
  ConnectedPair closed, reset;
  ASSERT_TRUE(closed.ok());
  ASSERT_TRUE(reset.ok());
  CloseSocket(closed.client);
  // CloseSocket ignores kInvalidSocket, so a later close of this handle does nothing; the old
  // descriptor number might by then belong to another socket.
  closed.client = kInvalidSocket;
  char byte;
  EXPECT_EQ(0, Receive(closed.server, &byte, 1));

  if (testing_support::RunningUnderWine()) GTEST_SKIP() << "Wine reads a reset as a close";
  // A linger time of 0 turns the close into a reset, so the receive fails with -1 instead of
  // returning the 0 of an orderly close.
  ASSERT_TRUE(SetLinger(reset.client, 0));
  CloseSocket(reset.client);
  reset.client = kInvalidSocket;
  const int result = Receive(reset.server, &byte, 1);
  EXPECT_EQ(-1, result);
  EXPECT_FALSE(IsWouldBlock(LastSocketError()));
}

// The peer reset its end: a later send, plain or gathered, fails with an error other than
// would-block instead of killing the process or seeming to succeed.
TEST(SocketTest, SendsToAVanishedPeerFailWithoutKillingTheProcess) {
  const std::string block(65536, 'z');
  // Two spans make 65537 bytes, so the gathered path is tested with more than one part.
  const SendSpan spans[] = {{block.data(), 65536}, {block.data(), 1}};
  struct Sender {
    const char* name;
    std::function<int(SocketHandle)> send;
  };
  const Sender senders[] = {
      {"Send", [&](SocketHandle socket) { return Send(socket, block.data(), 65536); }},
      {"SendGatherNoWait", [&](SocketHandle socket) { return SendGatherNoWait(socket, spans, 2); }},
  };
  for (const Sender& sender : senders) {
    SCOPED_TRACE(sender.name);
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(SetLinger(pair.server, 0));
    CloseSocket(pair.server);
    pair.server = kInvalidSocket;
    int result = 0;
    int error = 0;
    // The first sends may still be taken by the stack; a later one sees the reset.
    for (int i = 0; i < 200; ++i) {
      result = sender.send(pair.client);
      // The error is taken right after the send, before the sleep or another call can replace it.
      error = LastSocketError();
      // Would-block only means that the buffer is full for now, so the loop goes on until a
      // lasting error appears or 200 tries are used up.
      if (result < 0 && !IsWouldBlock(error)) break;
      SleepMilliseconds(1);
    }
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(IsWouldBlock(error));
  }
}

// A peer that does not read: gather sends take what fits, then report would-block at once; the
// socket is still blocking after them, and the peer reads exactly the bytes they reported.
TEST(SocketTest, GatherSendTakesWhatFitsAndLeavesTheSocketBlocking) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  const std::vector<unsigned char> body = testing_support::PatternBytes(65536, 3);
  const unsigned char head[5] = {'h', 'e', 'a', 'd', ':'};
  const unsigned char tail = '$';
  std::vector<unsigned char> whole(head, head + 5);
  whole.insert(whole.end(), body.begin(), body.end());
  whole.push_back(tail);
  // The four spans add up to 5 + 0 + 65536 + 1 = 65542 bytes, the same as `whole`. The empty span
  // with a null pointer must add nothing and must not make the send fail.
  const SendSpan spans[] = {{head, 5}, {nullptr, 0}, {body.data(), 65536}, {&tail, 1}};
  std::vector<unsigned char> sent;
  int result = 0;
  // The cap of 4000 rounds, about 262 MB, ends the test if the connection somehow never fills.
  for (int i = 0; i < 4000 && result >= 0; ++i) {
    result = SendGatherNoWait(pair.client, spans, 4);
    // A send may take only part of the spans, so just the first `result` bytes are recorded. The
    // next round starts again from the head, and the expected stream follows that.
    if (result > 0) sent.insert(sent.end(), whole.begin(), whole.begin() + result);
  }
  ASSERT_EQ(-1, result) << "the connection never filled";
  EXPECT_TRUE(IsWouldBlock(LastSocketError()));
  ASSERT_FALSE(sent.empty());

  // A plain send must now wait for room: on a socket left non-blocking it would fail at once.
  std::atomic<int> blockingResult{-2};
  std::thread blocking([&] { blockingResult = Send(pair.client, &tail, 1); });
  SleepMilliseconds(300);
  // -2 is a value Send does not return, so finding it after 300 ms shows that the call is still
  // waiting for room.
  EXPECT_EQ(-2, blockingResult.load()) << "the socket no longer blocks";
  sent.push_back(tail);
  // Reading has to come before the join: it makes the room the blocked send needs, and joining
  // first would wait forever. The extra tail byte is expected last because that send was accepted
  // after the others.
  const std::vector<unsigned char> received = ReceiveBytes(pair.server, sent.size());
  blocking.join();
  EXPECT_EQ(1, blockingResult.load());
  EXPECT_EQ(sent.size(), received.size());
  EXPECT_TRUE(received == sent) << "the peer read other bytes than the sends reported";
}

TEST(SocketTest, SecondListenerOnTheSamePortIsRefused) {
  LoopbackListener first;
  ASSERT_TRUE(first.ok());
  NetworkScope network;
  SocketHandle second = OpenTcpSocket();
  ASSERT_NE(kInvalidSocket, second);
  SetListenerAddressReuse(second);
  // The refusal may come from either call, so both count as one attempt. Allowing address reuse
  // must not let two listeners share a port.
  const bool bound = Bind(second, kAnyAddress, first.port()) && Listen(second, 5);
  EXPECT_FALSE(bound);
  EXPECT_NE(0, LastSocketError());
  CloseSocket(second);
}

TEST(SocketTest, ReceiveBufferCanBeReadAndEnlarged) {
  NetworkScope network;
  SocketHandle socket = OpenTcpSocket();
  ASSERT_NE(kInvalidSocket, socket);
  int size = 0;
  ASSERT_TRUE(GetReceiveBufferSize(socket, &size));
  EXPECT_GT(size, 0);
  // Only the success of the call is checked, not the resulting size, because the system may cap a
  // request this large.
  EXPECT_TRUE(SetReceiveBufferSize(socket, size * 64));
  // Starting from -1 shows that the call really wrote the 0 that is expected afterwards.
  int pending = -1;
  EXPECT_TRUE(GetPendingError(socket, &pending));
  EXPECT_EQ(0, pending);
  CloseSocket(socket);
}

TEST(SocketTest, RefusedConnectFails) {
  NetworkScope network;
  testing_support::RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  ASSERT_NE(0, port);
  SocketHandle socket = OpenTcpSocket();
  ASSERT_NE(kInvalidSocket, socket);
  // Besides returning false, a refused connect must leave an error code for the caller to read.
  EXPECT_FALSE(Connect(socket, ParseIPv4(kLoopback), port));
  EXPECT_NE(0, LastSocketError());
  CloseSocket(socket);
}

TEST(SocketTest, NoDelayCanBeSetAndReadBack) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  // The variable starts opposite to the expected answer, so a GetNoDelay that wrote nothing would
  // be noticed.
  bool on = true;
  ASSERT_TRUE(GetNoDelay(pair.client, &on));
  EXPECT_FALSE(on) << "a new connection delays small writes";
  ASSERT_TRUE(SetNoDelay(pair.client));
  ASSERT_TRUE(GetNoDelay(pair.client, &on));
  EXPECT_TRUE(on);
  ASSERT_TRUE(SetNoDelay(pair.client, false));
  ASSERT_TRUE(GetNoDelay(pair.client, &on));
  EXPECT_FALSE(on) << "turned off again";
}

TEST(SocketTest, ReceiveWaitingGivesUpAfterItsLimitAndTakesBytesThatCome) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  constexpr int kLimitMs = 100;
  // ReceiveWaiting relies on the limit stored in the socket; without this call its first receive
  // would block with no end, as the peer is silent.
  ASSERT_TRUE(SetReceiveTimeout(pair.server, kLimitMs));
  char buffer[16] = {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, ReceiveWaiting(pair.server, buffer, sizeof buffer, kLimitMs));
  // The limit is 100 ms but up to 10 seconds are accepted, so a heavily loaded machine does not
  // fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "a silent peer must not hold the receive";
  ASSERT_EQ(3, Send(pair.client, "abc", 3));
  int got = 0;
  // A time-out returns -1 and is simply tried again; 100 tries of 100 ms give the bytes about 10
  // seconds to arrive.
  for (int attempt = 0; attempt < 100 && got < 3; ++attempt) {
    const int n = ReceiveWaiting(pair.server, buffer + got, sizeof buffer - got, kLimitMs);
    if (n > 0) got += n;
  }
  EXPECT_EQ(3, got);
  EXPECT_EQ(0, std::memcmp(buffer, "abc", 3));
  CloseSocket(pair.client);
  pair.client = kInvalidSocket;
  int end = -1;
  // The loop repeats only while the result is negative, so it stops at the 0 that marks the close
  // and does not mistake a time-out for it.
  for (int attempt = 0; attempt < 100 && end < 0; ++attempt)
    end = ReceiveWaiting(pair.server, buffer, sizeof buffer, kLimitMs);
  EXPECT_EQ(0, end) << "the peer closed";
}

TEST(SocketTest, FreeLoopbackPortCanBeListenedOn) {
  NetworkScope network;
  // The port is free when handed out, yet another program's connection may take it before the
  // bind: a few tries, each with a port of its own.
  std::uint16_t port = 0;
  bool listened = false;
  for (int attempt = 0; attempt < 10 && !listened; ++attempt) {
    port = FindFreeLoopbackPort();
    ASSERT_NE(0, port);
    SocketHandle listener = OpenTcpSocket();
    ASSERT_NE(kInvalidSocket, listener);
    listened = Bind(listener, ParseIPv4(kLoopback), port) && Listen(listener, 1);
    std::uint16_t bound = 0;
    if (listened) {
      // LocalPort must agree with the port that was asked for, which shows that the bind took that
      // port and not one of the system's choice.
      ASSERT_TRUE(LocalPort(listener, &bound));
      EXPECT_EQ(port, bound);
    }
    // Closed after each try, whether it listened or not, so a failed attempt leaves no socket
    // behind.
    CloseSocket(listener);
  }
  EXPECT_TRUE(listened) << "no port handed out could be listened on; the last was " << port;
}

// More sockets than a default select set holds, the ready one last.
TEST(SocketTest, ReadinessCoversManyEntries) {
  // 80 is above both the 64 sockets of a default Windows select set and the 64 entries the POSIX
  // wait keeps on its stack, so the path for large waits is the one tested.
  constexpr int kPairs = 80;
  std::vector<std::unique_ptr<ConnectedPair>> pairs;
  std::vector<PollEntry> entries;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<ConnectedPair>());
    ASSERT_TRUE(pairs.back()->ok()) << i;
    entries.push_back(PollEntry{pairs.back()->server, kReadable, 0});
  }
  // The first wait finds nothing ready in the whole set, so the single result of the next one can
  // only come from the byte sent in between.
  EXPECT_EQ(0, WaitForReadiness(entries.data(), kPairs, 50));
  ASSERT_EQ(1, Send(pairs.back()->client, "z", 1));
  ASSERT_EQ(1, WaitForReadiness(entries.data(), kPairs, 5000));
  for (int i = 0; i < kPairs - 1; ++i)
    EXPECT_EQ(0u, entries[i].ready) << i;
  EXPECT_EQ(kReadable, entries.back().ready);
}

#if !defined(_WIN32)
TEST(SocketTest, SocketsAreCloseOnExec) {
  NetworkScope network;
  SocketHandle socket = OpenTcpSocket();
  ASSERT_NE(kInvalidSocket, socket);
  // F_GETFD reads the descriptor's own flags, where close-on-exec is kept; the status flags that
  // hold O_NONBLOCK are read with F_GETFL.
  const int flags = fcntl(static_cast<int>(socket), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  CloseSocket(socket);
}

// An fd_set on Linux has room for descriptors 0 to 1023, so one numbered 1500 works only if the
// wait does not go through select.
TEST(SocketTest, ReadinessWorksForDescriptorsAbove1023) {
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  // The soft limit may be raised only as far as the hard limit. It is read back afterwards, so if
  // raising it failed the test is skipped.
  if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
    limit.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2048) GTEST_SKIP() << "descriptor limit below 2048";
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  // Both numbers now refer to the same connection, so the byte sent to pair.server also makes
  // descriptor 1500 readable.
  const int high = dup2(static_cast<int>(pair.server), 1500);
  ASSERT_EQ(1500, high);
  ASSERT_EQ(1, Send(pair.client, "h", 1));
  PollEntry entry{static_cast<SocketHandle>(high), kReadable, 0};
  EXPECT_EQ(1, WaitForReadiness(&entry, 1, 5000));
  EXPECT_EQ(kReadable, entry.ready);
  // Closes only the duplicate; the connection stays open through the pair's own descriptor.
  close(high);
}
#endif

}  // namespace
}  // namespace platform
}  // namespace kvlink
