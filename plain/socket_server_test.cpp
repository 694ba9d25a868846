/*
 * Drives the plain server in two ways: directly, with connect and data events passed to its static
 * engine callback on the test's own thread, and over loopback TCP, where frames come from raw
 * sockets or the library's client and arrive on the engine's worker. Direct tests can read return
 * values and held bytes right after a delivery; the TCP tests must first wait for a count or a
 * condition, because the worker runs on its own. A frame is the bytes 00 05, a four-byte length
 * with the highest byte first, the payload and the terminator 24.
 */
#include "plain/socket_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plain/socket_client.h"
#include "platform/thread.h"
#include "testing/loopback.h"
#include "testing/message_recorder.h"
#include "testing/server_peers.h"
#include "testing/wire.h"

namespace kvlink {

namespace {

using Bytes = std::vector<unsigned char>;
using testing_support::Concat;
using testing_support::FreePort;
using testing_support::Hex;
using testing_support::kLoopback;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::RecordingHandler;
using testing_support::StartOnTestPort;
using testing_support::Text;
using testing_support::WaitUntil;

constexpr int32_t kBufferSize = CKvSocketServer::kBufferSize;
// A frame adds seven bytes to its payload: two of magic, four of length and the terminator.
constexpr int32_t kLargestPayload = kBufferSize - 7;
constexpr std::size_t kMaxDelivery = COstMessenger::kReceiveBufferSize;
constexpr int kWorkerPatienceMs = RecordingHandler::kPatienceMs;

Bytes FrameOf(const Bytes& payload) {
  return wire::PlainFrame(payload);
}

Bytes FrameOf(const std::string& text) {
  return wire::PlainFrame(Text(text));
}

// Takes the half-open range from begin to end; the caller keeps begin <= end <= size, since
// nothing is checked here.
Bytes Slice(const Bytes& bytes, std::size_t begin, std::size_t end) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
               bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// A server without a listening socket, fed through its engine callback on this thread.
class DirectServer {
 public:
  // With port 0 no socket listens, yet the server counts as started and takes engine events. Peer
  // 33 is connected at once, because the server ignores data from a peer it does not follow;
  // Deliver uses the same id by default.
  explicit DirectServer(bool withHandler = true)
      : started_(server.Start(nullptr, 0, withHandler ? &handler : nullptr) == S_OK) {
    Connected(33);
  }
  ~DirectServer() { server.Stop(); }
  DirectServer(const DirectServer&) = delete;
  DirectServer& operator=(const DirectServer&) = delete;

  bool started() const { return started_; }
  int32_t Connected(ConnectionId id) {
    ConnectInfo info{};
    info.context = &server;
    return CKvSocketServer::HandleEngineEvent(id, EventConnected, &info);
  }
  // One engine delivery; the engine never delivers more than kMaxDelivery bytes at once.
  int32_t Deliver(Bytes bytes, ConnectionId id = 33) {
    // The vector is a copy of the caller's bytes, so info.data can point to writable memory, and
    // it lives until the callback has returned. Frames read in place point into it.
    EXPECT_LE(bytes.size(), kMaxDelivery);
    DataInfo info{};
    info.context = &server;
    info.length = static_cast<int32_t>(bytes.size());
    info.data = bytes.data();
    return CKvSocketServer::HandleEngineEvent(id, EventData, &info);
  }
  // Several deliveries of at most kMaxDelivery bytes; the last one's result.
  int32_t DeliverInPieces(const Bytes& bytes) {
    // Starts at 1 so that an empty input counts as accepted. The loop ends at the first refusal; a
    // later delivery would otherwise start a new stream and could hide the -1.
    int32_t result = 1;
    for (std::size_t at = 0; at < bytes.size(); at += kMaxDelivery) {
      result = Deliver(Slice(bytes, at, std::min(bytes.size(), at + kMaxDelivery)));
      if (result != 1) return result;
    }
    return result;
  }
  int32_t held() { return SocketServerTestPeer(server).heldBytes(); }

  CKvSocketServer server;
  RecordingHandler handler;

 private:
  // Declared last because its initialiser calls Start with the handler's address: members are
  // built in declaration order, so server and handler already exist.
  bool started_;
};

TEST(SocketServerReassemblyTest, AFrameArrivingByteByByteIsDeliveredOnce) {
  // The empty payload makes the shortest frame, seven bytes. Its sixth byte completes a header
  // that asks for seven, so the server must still wait for the terminator; "hello" needs twelve
  // deliveries.
  for (const std::string& payload : {std::string("hello"), std::string()}) {
    SCOPED_TRACE(payload);
    DirectServer direct;
    ASSERT_TRUE(direct.started());
    const Bytes frame = FrameOf(payload);
    for (std::size_t i = 0; i < frame.size(); ++i) {
      EXPECT_EQ(1, direct.Deliver({frame[i]}));
      EXPECT_EQ(i + 1 == frame.size() ? 1u : 0u, direct.handler.count()) << "after byte " << i;
    }
    EXPECT_EQ(std::vector<Bytes>{Text(payload)}, direct.handler.messages());
    EXPECT_EQ(0, direct.held());
  }
}

TEST(SocketServerReassemblyTest, FewerThanSixHeldBytesAreNotExamined) {
  DirectServer direct;
  ASSERT_TRUE(direct.started());
  // Five bytes fall short of a header, so ReadFrames stores them and returns without looking,
  // though FF FF is already wrong. The sixth lets WellFormed run, and the held count goes to zero
  // with the refusal.
  EXPECT_EQ(1, direct.Deliver(Hex("FF FF 00 00 00")));
  EXPECT_EQ(5, direct.held());
  EXPECT_EQ(-1, direct.Deliver(Hex("00"))) << "the sixth byte makes the wrong magic visible";
  EXPECT_EQ(0, direct.held());
}

TEST(SocketServerReassemblyTest, SeveralFramesInOneDeliveryAndAHeldRemainder) {
  DirectServer direct;
  ASSERT_TRUE(direct.started());
  const Bytes third = FrameOf("three");
  // Two whole frames are read in place and the first three bytes of the third, 00 05 00, are
  // copied. The next delivery first tops up the header to six bytes, then takes the six that
  // remain of the twelve.
  EXPECT_EQ(1, direct.Deliver(Concat({FrameOf("one"), FrameOf(""), Slice(third, 0, 3)})));
  EXPECT_EQ((std::vector<Bytes>{Text("one"), Text("")}), direct.handler.messages());
  EXPECT_EQ(3, direct.held());
  EXPECT_EQ(1, direct.Deliver(Slice(third, 3, third.size())));
  EXPECT_EQ((std::vector<Bytes>{Text("one"), Text(""), Text("three")}), direct.handler.messages());
  EXPECT_EQ(0, direct.held());
}

// Each case ends in a delivery the server must refuse: everything held is dropped at once, and
// a frame that begins the next delivery is read normally.
TEST(SocketServerReassemblyTest, MalformedFramesDropWhatIsHeld) {
  struct Case {
    const char* name;
    std::vector<Bytes> deliveries;  // all but the last are accepted
    std::vector<Bytes> delivered;   // payloads handed over before the drop
  };
  // In the third case the 24 that opens the second delivery completes the held frame "a", and the
  // magic after it, 07 00, causes the refusal. The cases ending in "b" show that a frame behind a
  // bad terminator is lost with it. FF FF FF FF plus seven would wrap to 6 in 32 bits, and 80 00
  // 00 00 is negative as a signed number, so the length has to be checked before it is used as a
  // size.
  const Case cases[] = {
      {"wrong magic", {Hex("00 06 00 00 00 01 41 24")}, {}},
      {"wrong magic behind a good frame",
       {Concat({FrameOf("a"), Hex("12 34 56 78 9A BC")})},
       {Text("a")}},
      {"wrong magic on the held remainder of a frame",
       {Hex("00 05 00 00 00 01 61"), Hex("24 07 00 00 00 00 00 24")},
       {Text("a")}},
      {"wrong terminator with a frame behind it",
       {Concat({Hex("00 05 00 00 00 03 61 62 63 25"), FrameOf("b")})},
       {}},
      {"wrong terminator in a later delivery",
       {Hex("00 05 00 00 00 01 7A"), Concat({Hex("00"), FrameOf("b")})},
       {}},
      {"payload one byte too long for the buffer", {Hex("00 05 00 7E 90 FA")}, {}},
      {"largest payload length", {Hex("00 05 FF FF FF FF 61 62 63")}, {}},
      {"largest payload length split over deliveries", {Hex("00 05 FF"), Hex("FF FF FF")}, {}},
      {"oversized frame behind a good frame",
       {Concat({FrameOf("c"), Hex("00 05 80 00 00 00")})},
       {Text("c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectServer direct;
    ASSERT_TRUE(direct.started());
    for (std::size_t i = 0; i + 1 < c.deliveries.size(); ++i) {
      EXPECT_EQ(1, direct.Deliver(c.deliveries[i]));
    }
    EXPECT_EQ(-1, direct.Deliver(c.deliveries.back()));
    EXPECT_EQ(0, direct.held());
    EXPECT_EQ(c.delivered, direct.handler.messages());
    EXPECT_EQ(1, direct.Deliver(FrameOf("next")));
    std::vector<Bytes> expected = c.delivered;
    expected.push_back(Text("next"));
    EXPECT_EQ(expected, direct.handler.messages());
    EXPECT_EQ(0, direct.held());
  }
}

TEST(SocketServerReassemblyTest, TheLargestFrameIsWaitedForAndDeliveredWhole) {
  DirectServer direct;
  ASSERT_TRUE(direct.started());
  const Bytes payload = PatternBytes(static_cast<std::size_t>(kLargestPayload), 11);
  const Bytes frame = FrameOf(payload);
  ASSERT_EQ(static_cast<std::size_t>(kBufferSize), frame.size());
  // Six bytes are a whole header, which passes WellFormed at exactly the limit. The server
  // reserves the full frame at this point and keeps the header, so the pieces that follow land
  // behind it without another growth.
  EXPECT_EQ(1, direct.Deliver(Slice(frame, 0, 6)));
  EXPECT_EQ(6, direct.held()) << "a header that fits the buffer is kept";
  EXPECT_EQ(1, direct.DeliverInPieces(Slice(frame, 6, frame.size())));
  const std::vector<Bytes> messages = direct.handler.messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_TRUE(messages[0] == payload);
  EXPECT_EQ(0, direct.held());
}

// A delivery that completes a nearly full buffer does not fit behind it; the rest must still be
// read after the completed frame has been consumed.
TEST(SocketServerReassemblyTest, ADeliveryLargerThanTheRoomLeftIsTakenInPieces) {
  const Bytes payload = PatternBytes(static_cast<std::size_t>(kLargestPayload), 12);
  const Bytes frame = FrameOf(payload);
  const Bytes last = FrameOf("xyz");
  for (std::size_t room : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
    SCOPED_TRACE(room);
    DirectServer direct;
    ASSERT_TRUE(direct.started());
    // Leaves the last room bytes outstanding: with 1 that is the terminator alone, with 5 the last
    // four payload bytes as well.
    EXPECT_EQ(1, direct.DeliverInPieces(Slice(frame, 0, frame.size() - room)));
    EXPECT_EQ(static_cast<int32_t>(frame.size() - room), direct.held());
    // For room 1 this delivery has 1 + 10 + 3 = 14 bytes, while the buffer has space for one. Take
    // copies just the byte the frame lacks, the held count returns to zero, "abc" is read in place
    // and three bytes are held again.
    EXPECT_EQ(1, direct.Deliver(Concat({Slice(frame, frame.size() - room, frame.size()),
                                        FrameOf("abc"), Slice(last, 0, 3)})));
    const std::vector<Bytes> messages = direct.handler.messages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_TRUE(messages[0] == payload);
    EXPECT_EQ(Text("abc"), messages[1]);
    EXPECT_EQ(3, direct.held());
    EXPECT_EQ(1, direct.Deliver(Slice(last, 3, last.size())));
    EXPECT_EQ(3u, direct.handler.count());
    EXPECT_EQ(0, direct.held());
  }
}

TEST(SocketServerReassemblyTest, WithoutAHandlerFramesAreStillConsumed) {
  DirectServer direct(/*withHandler=*/false);
  ASSERT_TRUE(direct.started());
  const Bytes third = FrameOf("ccc");
  EXPECT_EQ(1, direct.Deliver(Concat({FrameOf("a"), FrameOf("bb"), Slice(third, 0, 8)})));
  EXPECT_EQ(8, direct.held());
  EXPECT_EQ(1, direct.Deliver(Slice(third, 8, third.size())));
  EXPECT_EQ(0, direct.held());
  // HandOver checks the terminator before it looks at the handler, so a frame ending in 25 is
  // refused even when nobody would have received it.
  EXPECT_EQ(-1, direct.Deliver(Hex("00 05 00 00 00 00 25")));
  EXPECT_EQ(0u, direct.handler.count());
}

// Bytes of two peers never make one frame: a new connection starts from an empty buffer.
TEST(SocketServerReassemblyTest, ANewPeerStartsFromAnEmptyBuffer) {
  DirectServer direct;
  ASSERT_TRUE(direct.started());
  const Bytes frame = FrameOf("abc");
  EXPECT_EQ(1, direct.Deliver(Concat({FrameOf("kept"), Slice(frame, 0, 4)}), 33));
  EXPECT_EQ(4, direct.held());
  EXPECT_EQ(1, direct.Connected(34));
  EXPECT_EQ(0, direct.held()) << "the first peer's half frame is dropped";
  EXPECT_EQ(1, direct.Deliver(FrameOf("zzz"), 33)) << "the first peer's data are ignored";
  EXPECT_EQ(0, direct.held());
  EXPECT_EQ(1, direct.Deliver(Concat({FrameOf("new"), Slice(frame, 0, 2)}), 34));
  EXPECT_EQ(2, direct.held());
  // A slot id that comes back names a new connection too.
  EXPECT_EQ(1, direct.Connected(34));
  EXPECT_EQ(0, direct.held());
  EXPECT_EQ(1, direct.Deliver(FrameOf("again"), 34));
  EXPECT_EQ((std::vector<Bytes>{Text("kept"), Text("new"), Text("again")}),
            direct.handler.messages());
}

// Whole frames are read from the delivery itself, the unfinished one is held: the payload
// pointer lies inside the delivery or inside the held buffer, never anywhere else.
TEST(SocketServerReassemblyTest, WholeFramesAreHandedOverFromTheDelivery) {
  // Records for each payload whether it lies fully inside the delivery just made. Both pointers
  // are set before each event, and the callback runs inside HandleEngineEvent on this thread, so
  // no lock is needed.
  struct Where final : MessageHandler {
    int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
      const unsigned char* at = static_cast<const unsigned char*>(payload);
      inDelivery.push_back(at >= begin && at + length <= end);
      return 0;
    }
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;
    std::vector<bool> inDelivery;
  } where;
  CKvSocketServer server;
  ASSERT_EQ(S_OK, server.Start(nullptr, 0, &where));
  ConnectInfo connected{};
  connected.context = &server;
  CKvSocketServer::HandleEngineEvent(33, EventConnected, &connected);
  const Bytes spanning = FrameOf(PatternBytes(5000, 3));
  // The frame of 5007 bytes is spread over the three deliveries: 2 bytes, then 2498, then 2507
  // with "b" behind them. It is the one handed over from the reassembly buffer; "a", the 3000-byte
  // payload and "b" are read where they arrived, giving true, true, false, true.
  const Bytes deliveries[] = {
      Concat({FrameOf("a"), FrameOf(PatternBytes(3000, 1)), Slice(spanning, 0, 2)}),
      Slice(spanning, 2, 2500),
      Concat({Slice(spanning, 2500, spanning.size()), FrameOf("b")}),
  };
  for (const Bytes& delivery : deliveries) {
    where.begin = delivery.data();
    where.end = delivery.data() + delivery.size();
    DataInfo info{&server, static_cast<int32_t>(delivery.size()),
                  const_cast<unsigned char*>(delivery.data())};
    EXPECT_EQ(1, CKvSocketServer::HandleEngineEvent(33, EventData, &info));
  }
  EXPECT_EQ((std::vector<bool>{true, true, false, true}), where.inDelivery);
  EXPECT_EQ(0, SocketServerTestPeer(server).heldBytes());
  EXPECT_EQ(S_OK, server.Stop());
}

// A listening server with a recording handler.
class ListeningServer {
 public:
  ListeningServer() {
    port_ = StartOnTestPort(
        [this](uint16_t free) { return server.Start(nullptr, free, &handler) == S_OK; });
    started_ = port_ != 0;
  }
  ~ListeningServer() { server.Stop(); }
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  bool started() const { return started_; }
  uint16_t port() const { return port_; }
  int32_t held() { return SocketServerTestPeer(server).heldBytes(); }
  // Opens `client` on this server and connects it.
  bool Connect(CKvSocketClient* client) const {
    return started_ && client->Open(kLoopback, port_) == S_OK && client->Connect() == S_OK;
  }

  CKvSocketServer server;
  RecordingHandler handler;

 private:
  uint16_t port_ = 0;
  bool started_ = false;
};

TEST(SocketServerLoopbackTest, TheLargestFrameArrivesWholeAndOneByteMoreIsRefused) {
  ListeningServer listening;
  CKvSocketClient client;
  ASSERT_TRUE(listening.Connect(&client));
  const Bytes payload = PatternBytes(static_cast<std::size_t>(kLargestPayload) + 1, 21);
  EXPECT_EQ(E_FAIL, client.Send(payload.data(), kLargestPayload + 1));
  ASSERT_EQ(S_OK, client.Send(payload.data(), kLargestPayload));
  // Had the refused send put even its header on the wire, the frames after it would be misread, so
  // the small frame arriving intact shows that the stream was still in step.
  ASSERT_EQ(S_OK, client.Send("abc", 3));
  ASSERT_TRUE(listening.handler.WaitForCount(2, 60000));
  const std::vector<Bytes> messages = listening.handler.messages();
  ASSERT_EQ(2u, messages.size()) << "nothing of the refused frame may reach the server";
  EXPECT_TRUE(messages[0] == Slice(payload, 0, static_cast<std::size_t>(kLargestPayload)));
  EXPECT_EQ(Text("abc"), messages[1]);
  EXPECT_EQ(0, listening.held());
}

// Sends until the server's refusal shows; a closed connection fails within a few sends.
bool SendsFailSoon(RawPeer* peer) {
  // TCP may accept a send locally before the other side's close is known, so one success proves
  // nothing and the send is repeated until it fails.
  const Bytes frame = FrameOf(PatternBytes(1000, 5));
  return WaitUntil([&] { return !peer->SendAll(frame); }, kWorkerPatienceMs);
}

TEST(SocketServerLoopbackTest, ANewPeerIsReadFromItsFirstByteAndTheOldOneIsClosed) {
  ListeningServer listening;
  ASSERT_TRUE(listening.started());
  RawPeer first;
  ASSERT_TRUE(first.Connect(listening.port()));
  // The four bytes held from this frame are 00 05 00 00. If they survived, the next peer's 00 05
  // would complete a header asking for five payload bytes, 00 00 00 03 64, and the byte in the
  // terminator's place would be 65 instead of 24.
  const Bytes frame = FrameOf("abc");
  ASSERT_TRUE(first.SendAll(Concat({FrameOf("one"), Slice(frame, 0, 4)})));
  ASSERT_TRUE(WaitUntil([&] { return listening.held() == 4; }, kWorkerPatienceMs));
  RawPeer second;
  ASSERT_TRUE(second.Connect(listening.port()));
  // Behind the first peer's half frame these bytes would end in a wrong terminator.
  ASSERT_TRUE(second.SendAll(FrameOf("def")));
  ASSERT_TRUE(listening.handler.WaitForCount(2));
  EXPECT_EQ((std::vector<Bytes>{Text("one"), Text("def")}), listening.handler.messages());
  EXPECT_TRUE(SendsFailSoon(&first)) << "the peer no longer followed must learn of it";
  ASSERT_TRUE(second.SendAll(FrameOf("ghi")));
  ASSERT_TRUE(listening.handler.WaitForCount(3));
  EXPECT_EQ((std::vector<Bytes>{Text("one"), Text("def"), Text("ghi")}),
            listening.handler.messages());
  EXPECT_EQ(0, listening.held());
}

// Peers that never close would fill the 32 slots if the server kept every one it stopped
// following; each new peer must still be accepted and read, and each old one refused.
TEST(SocketServerLoopbackTest, PeersThatStayOpenNeverFillTheSlots) {
  // Eight more than the 32 slots, so the last accepts succeed only if replaced peers gave theirs
  // back. The vector keeps each client end open, so a slot cannot come free because the peer left.
  constexpr int kPeers = 40;
  ListeningServer listening;
  ASSERT_TRUE(listening.started());
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    peers.emplace_back(new RawPeer);
    ASSERT_TRUE(peers.back()->Connect(listening.port()));
    ASSERT_TRUE(peers.back()->SendAll(FrameOf(std::to_string(i))));
    ASSERT_TRUE(listening.handler.WaitForCount(static_cast<std::size_t>(i) + 1));
    EXPECT_EQ(Text(std::to_string(i)), listening.handler.messages().back());
  }
  EXPECT_TRUE(SendsFailSoon(peers.front().get()));
  EXPECT_TRUE(SendsFailSoon(peers[kPeers - 2].get()));
  ASSERT_TRUE(peers.back()->SendAll(FrameOf("last")));
  ASSERT_TRUE(listening.handler.WaitForCount(kPeers + 1));
  EXPECT_EQ(Text("last"), listening.handler.messages().back());
}

// A peer that connects the moment the port listens must be served: the server is ready for it
// before its engine accepts anyone.
TEST(SocketServerLoopbackTest, APeerAcceptedAtOnceAfterStartIsServed) {
  // The gap, where there is one, is short: a few rounds are needed to fall into it. The port
  // is chosen before the server listens, so a round whose port another program took is tried
  // again on the next one.
  int round = 0;
  for (int attempt = 0; round < 20 && attempt < testing_support::kStartAttempts; ++attempt) {
    SCOPED_TRACE(round);
    const uint16_t port = FreePort();
    std::atomic<bool> connected{false};
    std::atomic<bool> giveUp{false};
    RawPeer peer;
    // Starts before the server and tries again without a pause, so that its connect falls as close
    // as possible to the moment the port opens. connected is set only after the frame has been
    // sent as well.
    std::thread eager([&] {
      while (!giveUp && !peer.Connect(port)) {
      }
      if (peer.connected() && peer.SendAll(FrameOf("early"))) connected = true;
    });
    RecordingHandler handler;
    CKvSocketServer server;
    const bool started = server.Start(nullptr, port, &handler) == S_OK;
    const bool wasConnected = WaitUntil([&] { return connected.load(); }, kWorkerPatienceMs);
    // Comes after the wait, since an earlier flag could end the loop before the server listens. It
    // must come before join, which would not return if nothing ever accepted the peer, and the
    // join before continue, as destroying a std::thread that is still joinable ends the program.
    giveUp = true;
    eager.join();
    if (!started) continue;
    ASSERT_TRUE(wasConnected);
    EXPECT_TRUE(handler.WaitForCount(1));
    EXPECT_EQ(std::vector<Bytes>{Text("early")}, handler.messages());
    EXPECT_EQ(S_OK, server.Stop());
    ++round;
  }
  EXPECT_EQ(20, round) << "too many ports were taken before the server could listen";
}

TEST(SocketServerLifecycleTest, StartWithoutAPortServesDirectDeliveries) {
  DirectServer direct;
  ASSERT_TRUE(direct.started());
  EXPECT_EQ(1, direct.Deliver(FrameOf("zero")));
  EXPECT_EQ(std::vector<Bytes>{Text("zero")}, direct.handler.messages());
}

TEST(SocketServerLifecycleTest, ASecondStartFailsAndTheFirstKeepsWorking) {
  ListeningServer listening;
  ASSERT_TRUE(listening.started());
  RecordingHandler other;
  // Start asks core_.Refused() before it touches the handler, so the running server keeps its own.
  // The same port, a free one and port 0 are tried, because the refusal must come from the running
  // engine and not from a bind that fails.
  EXPECT_EQ(E_FAIL, listening.server.Start(nullptr, listening.port(), &other));
  EXPECT_EQ(E_FAIL, listening.server.Start(nullptr, FreePort(), &other));
  EXPECT_EQ(E_FAIL, listening.server.Start(nullptr, 0, &other));
  EXPECT_EQ(S_OK, listening.server.Reserved1());
  EXPECT_EQ(S_OK, listening.server.Reserved2());
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(listening.port()));
  ASSERT_TRUE(peer.SendAll(FrameOf("kept")));
  ASSERT_TRUE(listening.handler.WaitForCount(1));
  EXPECT_EQ(std::vector<Bytes>{Text("kept")}, listening.handler.messages());
  EXPECT_EQ(0u, other.count()) << "a refused Start must not replace the handler";
}

// A new peer sends one frame to the running server, whose handler has had none yet.
void ExpectOneFrameHandedOver(uint16_t port, RecordingHandler* handler, const std::string& text) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.SendAll(FrameOf(text)));
  ASSERT_TRUE(handler->WaitForCount(1));
  EXPECT_EQ(std::vector<Bytes>{Text(text)}, handler->messages());
}

TEST(SocketServerLifecycleTest, StartOnABusyPortFailsAndALaterStartWorks) {
  testing_support::LoopbackListener busy;
  ASSERT_TRUE(busy.ok());
  CKvSocketServer server;
  RecordingHandler handler;
  // The engine fails to start here after the handler was already stored, so Start clears it again
  // and returns E_FAIL. The same object must then start normally, with the handler set anew.
  EXPECT_EQ(E_FAIL, server.Start(nullptr, busy.port(), &handler));
  const uint16_t port =
      StartOnTestPort([&](uint16_t free) { return server.Start(nullptr, free, &handler) == S_OK; });
  ASSERT_NE(0, port);
  ExpectOneFrameHandedOver(port, &handler, "later");
  EXPECT_EQ(S_OK, server.Stop());
}

TEST(SocketServerLifecycleTest, StopTwiceThenStartAgainWithAnEmptyBuffer) {
  CKvSocketServer server;
  EXPECT_EQ(S_OK, server.Stop()) << "Stop before any Start";
  RecordingHandler handler;
  const uint16_t port =
      StartOnTestPort([&](uint16_t free) { return server.Start(nullptr, free, &handler) == S_OK; });
  ASSERT_NE(0, port);
  {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    // Seven of ten bytes: the header and the first of three payload bytes. If they outlived Stop,
    // the next stream's 00 05 00 would finish the frame with 00 where 24 belongs.
    ASSERT_TRUE(peer.SendAll(Hex("00 05 00 00 00 03 61")));
    ASSERT_TRUE(WaitUntil([&] { return SocketServerTestPeer(server).heldBytes() == 7; },
                          kWorkerPatienceMs));
  }
  EXPECT_EQ(S_OK, server.Stop());
  EXPECT_EQ(S_OK, server.Stop());
  EXPECT_EQ(0, SocketServerTestPeer(server).heldBytes());
  RawPeer refused;
  EXPECT_FALSE(refused.Connect(port)) << "a stopped server no longer listens";

  ASSERT_EQ(S_OK, server.Start(nullptr, port, &handler));
  EXPECT_EQ(0, SocketServerTestPeer(server).heldBytes());
  // Behind a surviving half frame these bytes would end in a wrong terminator.
  ExpectOneFrameHandedOver(port, &handler, "new");
  EXPECT_EQ(S_OK, server.Stop());
}

// A handler that calls its own server's Stop and Start from OnMessage, on the worker those
// calls would wait for, and sends a frame on a client of another server.
class MeddlingHandler final : public MessageHandler {
 public:
  MeddlingHandler(CKvSocketServer* server, uint16_t port, CKvSocketClient* client)
      : server_(server), port_(port), client_(client) {}

  // Runs on the worker of server_. Stop and Start are refused there, and the refused Start does
  // not store the address of other, which is gone when this call returns. Send goes to a different
  // server and so can succeed. The lock covers only the result list, which the test's thread
  // reads.
  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    const KvResult stopped = server_->Stop();
    RecordingHandler other;
    const KvResult started = server_->Start(nullptr, port_, &other);
    const KvResult sent = client_->Send(payload, length);
    std::lock_guard<std::mutex> hold(mutex_);
    results_.push_back({stopped, started, sent});
    return 0;
  }
  std::vector<std::vector<KvResult>> results() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_;
  }

 private:
  CKvSocketServer* const server_;
  const uint16_t port_;
  CKvSocketClient* const client_;
  mutable std::mutex mutex_;
  std::vector<std::vector<KvResult>> results_;
};

TEST(SocketServerLifecycleTest, AHandlerCannotStopOrStartItsOwnServer) {
  ListeningServer forwarded;
  CKvSocketClient client;
  ASSERT_TRUE(forwarded.Connect(&client));
  CKvSocketServer server;
  std::unique_ptr<MeddlingHandler> meddling;
  // The handler needs to know the port it will try to start on, so each attempt builds a new one
  // before Start receives its address.
  const uint16_t port = StartOnTestPort([&](uint16_t free) {
    meddling = std::make_unique<MeddlingHandler>(&server, free, &client);
    return server.Start(nullptr, free, meddling.get()) == S_OK;
  });
  ASSERT_NE(0, port);
  MeddlingHandler& handler = *meddling;
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  // Two frames in one send: the second reaches the handler only if the calls made during the first
  // left the server running.
  ASSERT_TRUE(peer.SendAll(Concat({FrameOf("one"), FrameOf("two")})));
  ASSERT_TRUE(WaitUntil([&] { return handler.results().size() == 2; }, kWorkerPatienceMs))
      << "a handler that waits for itself hangs";
  ASSERT_TRUE(forwarded.handler.WaitForCount(2));
  const std::vector<KvResult> refused = {E_FAIL, E_FAIL, S_OK};
  EXPECT_EQ((std::vector<std::vector<KvResult>>{refused, refused}), handler.results());
  EXPECT_EQ((std::vector<Bytes>{Text("one"), Text("two")}), forwarded.handler.messages());
  // Nothing changed: the same handler still serves the same peer.
  ASSERT_TRUE(peer.SendAll(FrameOf("three")));
  EXPECT_TRUE(WaitUntil([&] { return handler.results().size() == 3; }, kWorkerPatienceMs));
  ASSERT_TRUE(forwarded.handler.WaitForCount(3));
  EXPECT_EQ(Text("three"), forwarded.handler.messages().back());
  EXPECT_EQ(S_OK, server.Stop());
  EXPECT_EQ(S_OK, client.Close());
}

// The host stops the server while a handler is inside OnMessage, and that handler then calls
// Stop too: the engine is half destroyed, and the handler's call must still be refused.
TEST(SocketServerLifecycleTest, AHandlerCallingStopDuringTheHostsStopIsRefused) {
  struct Stalling final : MessageHandler {
    int32_t KVLINK_CALL OnMessage(int32_t, const void*) override {
      inside = true;
      WaitUntil([&] { return hostStopping.load(); }, kWorkerPatienceMs);
      platform::SleepMilliseconds(100);  // let the host's Stop reach its wait for this worker
      result = server->Stop();
      return 0;
    }
    CKvSocketServer* server = nullptr;
    std::atomic<bool> inside{false};
    std::atomic<bool> hostStopping{false};
    // Starts as S_OK, so that the check for E_FAIL fails if the handler never got as far as its
    // own Stop.
    std::atomic<KvResult> result{S_OK};
  } stalling;
  CKvSocketServer server;
  stalling.server = &server;
  const uint16_t port = StartOnTestPort(
      [&](uint16_t free) { return server.Start(nullptr, free, &stalling) == S_OK; });
  ASSERT_NE(0, port);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.SendAll(FrameOf("x")));
  ASSERT_TRUE(WaitUntil([&] { return stalling.inside.load(); }, kWorkerPatienceMs));
  // Set before Stop, which waits for the worker: set after it, the handler would sit out its full
  // patience with the host waiting for it.
  stalling.hostStopping = true;
  EXPECT_EQ(S_OK, server.Stop());
  EXPECT_EQ(E_FAIL, stalling.result.load());
  EXPECT_EQ(0, SocketServerTestPeer(server).heldBytes());
}

// Thousands of frames of random sizes through the whole path, checked byte for byte.
class ComparingHandler final : public MessageHandler {
 public:
  struct Expected {
    std::size_t offset;
    int32_t length;
  };
  ComparingHandler(const Bytes& pool, const std::vector<Expected>& expected)
      : pool_(pool), expected_(expected) {}

  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // The index is checked first and the lengths next, so memcmp stays inside the pool and the
    // payload. A message beyond the expected list also counts as a mismatch.
    const bool matches = received_ < expected_.size() && length == expected_[received_].length &&
                         std::memcmp(payload, pool_.data() + expected_[received_].offset,
                                     static_cast<std::size_t>(length)) == 0;
    // Keeps the first wrong index: after a lost frame the later ones are likely to mismatch too
    // and would hide where it began.
    if (!matches && firstMismatch_ < 0) firstMismatch_ = static_cast<int64_t>(received_);
    ++received_;
    return 0;
  }
  std::size_t received() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  int64_t firstMismatch() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return firstMismatch_;
  }

 private:
  // References, not copies: the pool and the list must outlive the handler and must not change
  // once the server runs, as its worker reads them while the test sends.
  const Bytes& pool_;
  const std::vector<Expected>& expected_;
  mutable std::mutex mutex_;
  std::size_t received_ = 0;
  int64_t firstMismatch_ = -1;
};

TEST(SocketServerStreamTest, ThousandsOfRandomFramesArriveInOrderAndIntact) {
  constexpr int kFrameCount = 3000;
  constexpr int kNearMaximumEvery = kFrameCount / 4;
  const Bytes pool = PatternBytes(static_cast<std::size_t>(kLargestPayload) + 65536, 31);
  std::mt19937 random(20240607);
  std::vector<ComparingHandler::Expected> expected;
  std::size_t totalBytes = 0;
  for (int i = 0; i < kFrameCount; ++i) {
    int32_t length;
    // 3000 / 4 = 750, so the frames 375, 1125, 1875 and 2625 are near the maximum, at most 4095
    // bytes below it.
    if (i % kNearMaximumEvery == kNearMaximumEvery / 2) {
      length = kLargestPayload - static_cast<int32_t>(random() % 4096);
    } else if (random() % 40 == 0) {
      length = static_cast<int32_t>(random() % (2 * 1048576 + 1));
    } else {
      // Mostly small: a size class up to 4096, then a size within it.
      const uint32_t sizeClass = 1u << (random() % 13);
      length = static_cast<int32_t>(random() % (sizeClass + 1));
    }
    // The offset goes up to pool.size() - length, where the payload ends at the pool's end. The
    // pool is 65536 bytes longer than the largest payload, so even that one can start at different
    // places.
    const std::size_t offset = random() % (pool.size() - static_cast<std::size_t>(length) + 1);
    expected.push_back({offset, length});
    totalBytes += static_cast<std::size_t>(length);
  }
  SCOPED_TRACE(std::to_string(totalBytes) + " payload bytes");

  ComparingHandler handler(pool, expected);
  CKvSocketServer server;
  const uint16_t port =
      StartOnTestPort([&](uint16_t free) { return server.Start(nullptr, free, &handler) == S_OK; });
  ASSERT_NE(0, port);
  CKvSocketClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, port));
  ASSERT_EQ(S_OK, client.Connect());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(S_OK, client.Send(pool.data() + expected[i].offset, expected[i].length))
        << "frame " << i;
  }
  // Compares with >= so that a surplus frame does not make the wait run out; the exact count is
  // checked after Stop, when no more can arrive.
  EXPECT_TRUE(WaitUntil([&] { return handler.received() >= expected.size(); }, 120000));
  EXPECT_EQ(S_OK, client.Close());
  EXPECT_EQ(S_OK, server.Stop());
  EXPECT_EQ(expected.size(), handler.received());
  EXPECT_EQ(-1, handler.firstMismatch());
}

// Concurrent senders share one client: each frame must still arrive whole and unmixed.
TEST(SocketServerStreamTest, ConcurrentSendersNeverInterleaveTheirFrames) {
  constexpr int kSenders = 4;
  constexpr int kFramesEach = 200;
  RecordingHandler handler;
  CKvSocketServer server;
  const uint16_t port =
      StartOnTestPort([&](uint16_t free) { return server.Start(nullptr, free, &handler) == S_OK; });
  ASSERT_NE(0, port);
  CKvSocketClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, port));
  ASSERT_EQ(S_OK, client.Connect());
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int i = 0; i < kFramesEach; ++i) {
        // Every byte names the sender; the sizes cross piece boundaries now and then.
        const std::size_t length = 1 + static_cast<std::size_t>((i * 7919 + sender * 104729) %
                                                                (i % 10 == 0 ? 1200000 : 5000));
        // The length is at least 1, so the owner byte exists. Every tenth frame can reach 1200000
        // bytes, the others 5000: sender 0 sends 2920 bytes for i = 1, from 7919 % 5000 + 1. The
        // byte value is 1 to 4.
        const Bytes payload(length, static_cast<unsigned char>(sender + 1));
        if (client.Send(payload.data(), static_cast<int32_t>(length)) != S_OK) ++failures;
      }
    });
  }
  for (std::thread& sender : senders)
    sender.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_TRUE(handler.WaitForCount(kSenders * kFramesEach, 60000));
  EXPECT_EQ(S_OK, server.Stop());
  int perSender[kSenders] = {};
  for (const Bytes& message : handler.messages()) {
    ASSERT_FALSE(message.empty());
    // The first byte names the owner, and the count below must match it for the whole message, so
    // a single byte of another sender's frame fails the check. The range check guards the index
    // owner - 1.
    const unsigned char owner = message[0];
    ASSERT_TRUE(owner >= 1 && owner <= kSenders);
    EXPECT_EQ(message.size(),
              static_cast<std::size_t>(std::count(message.begin(), message.end(), owner)));
    ++perSender[owner - 1];
  }
  for (int count : perSender)
    EXPECT_EQ(kFramesEach, count);
}

}  // namespace
}  // namespace kvlink
