/*
 * Runs the stream over real loopback sockets: pairs from MakePair for data and time limits, and a
 * listener made by hand for connecting and resetting. TCP keeps no message boundaries, so the
 * tests gather pieces until enough bytes came or check only what a single receive guarantees.
 * Receives have time limits, so missing data shows up as a failure and not as an endless wait.
 */
#include "loopback_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/ports.h"

namespace kvlink_tool {
namespace {

namespace platform = kvlink::platform;

// Reads until the stream ends, fails, or `count` bytes came.
std::string ReadUpTo(LoopbackStream* stream, std::size_t count) {
  std::string text;
  char buffer[4096];
  // `count` says when to stop, not where to cut: the last piece is kept whole, so the text can be
  // up to 4095 bytes longer than asked for.
  while (text.size() < count) {
    const long got = stream->ReceiveSome(buffer, sizeof buffer, 10000);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

TEST(LoopbackStreamTest, PairCarriesBytesBothWaysAndCloseEndsTheStream) {
  LoopbackStream writer;
  LoopbackStream reader;
  ASSERT_TRUE(LoopbackStream::MakePair(&writer, &reader));
  const std::string large(3 << 20, 'q');  // more than the socket buffers hold at once
  std::string got;
  // The reader has to drain while the writer sends. On one thread SendAll would block once the
  // buffers on both sides were full.
  std::thread drain([&] { got = ReadUpTo(&reader, large.size()); });
  ASSERT_TRUE(writer.SendAll(large.data(), large.size()));
  // The thread writes `got`, so it must be finished before the checks read it.
  drain.join();
  EXPECT_EQ(large.size(), got.size());
  EXPECT_EQ(large, got);
  ASSERT_TRUE(reader.SendAll("back", 4));
  EXPECT_EQ("back", ReadUpTo(&writer, 4));
  writer.Close();
  char byte;
  EXPECT_EQ(0, reader.ReceiveSome(&byte, 1, 10000)) << "an orderly close reads as the end";
  EXPECT_FALSE(writer.SendAll("x", 1)) << "a closed stream sends nothing";
}

TEST(LoopbackStreamTest, SilenceEndsAReceiveAfterItsLimit) {
  LoopbackStream writer;
  LoopbackStream reader;
  ASSERT_TRUE(LoopbackStream::MakePair(&writer, &reader));
  ASSERT_TRUE(reader.SetReceiveTimeout(100));
  char buffer[8];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, reader.ReceiveWaiting(buffer, sizeof buffer));
  EXPECT_EQ(-1, reader.ReceiveSome(buffer, sizeof buffer, 100));
  // The two waits take about 200 ms together. The wide limit allows for a slow machine and still
  // shows that neither receive waits without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(writer.SendAll("ok", 2));
  long got = -1;
  // Each try may run out after 100 ms before the bytes arrive, so there are up to 100 of them,
  // about 10 seconds. An end of stream (0) also leaves the loop and fails the check below.
  for (int attempt = 0; attempt < 100 && got < 0; ++attempt)
    got = reader.ReceiveWaiting(buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  // Only the first byte is certain, since a receive may return one of the two.
  EXPECT_EQ('o', buffer[0]);
}

TEST(LoopbackStreamTest, ConnectReachesAListenerAndFailsWithoutOne) {
  LoopbackStream stream;
  kvlink::testing_support::RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  ASSERT_NE(0, port);
  EXPECT_FALSE(stream.Connect(port)) << "nothing listens there";
  // A failed Connect must leave no handle behind.
  EXPECT_FALSE(stream.valid());

  const platform::SocketHandle listener = platform::OpenTcpSocket();
  ASSERT_NE(platform::kInvalidSocket, listener);
  const std::uint16_t listening = kvlink::testing_support::StartOnTestPort([&](std::uint16_t free) {
    return platform::Bind(listener, platform::ParseIPv4("127.0.0.1"), free) &&
           platform::Listen(listener, 1);
  });
  ASSERT_NE(0, listening);
  // Succeeds before anyone accepts, because the listener's backlog holds the finished connection.
  EXPECT_TRUE(stream.Connect(listening));
  EXPECT_TRUE(stream.valid());
  std::uint32_t address = 0;
  std::uint16_t peerPort = 0;
  const platform::SocketHandle accepted = platform::Accept(listener, &address, &peerPort);
  ASSERT_NE(platform::kInvalidSocket, accepted);
  ASSERT_TRUE(stream.SendAll("hi", 2));
  stream.Reset();
  EXPECT_FALSE(stream.valid());
  // The peer sees the bytes then a reset, or (under Wine, and when the reset beats the bytes)
  // only an end: either way the connection is over and no stray byte came.
  char buffer[8];
  std::string got;
  bool ended = false;
  for (int reads = 0; reads < 10 && !ended; ++reads) {
    platform::PollEntry entry{accepted, platform::kReadable, 0};
    // Silence or a failed wait leaves `ended` false, and the check after the loop reports it.
    if (platform::WaitForReadiness(&entry, 1, 10000) <= 0) break;
    const int n = platform::Receive(accepted, buffer, sizeof buffer);
    // Zero is an orderly end and a negative result an error such as the reset; both count as the
    // end.
    ended = n <= 0;
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(ended) << "the reset ends the connection";
  EXPECT_TRUE(got.empty() || got == "hi") << got;
  // No LoopbackStream owns these two handles, so the test closes them itself.
  platform::CloseSocket(accepted);
  platform::CloseSocket(listener);
}

}  // namespace
}  // namespace kvlink_tool
