#include "typed/typed_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/loopback.h"
#include "typed/typed_client.h"

namespace kvlink {
namespace {

using testing_support::Hex;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::RawPeer;

TEST(TypedFrameTest, WriteHeaderWritesTheHeaderAndNothingBehindIt) {
  std::vector<unsigned char> header(typed_frame::kHeaderSize + 1, 0xEE);
  typed_frame::WriteHeader(header.data(), 1, 3);
  EXPECT_EQ(Hex("00 05 00 00 00 0D 01 00 00 00 03 EE"), header);
}

TEST(TypedFrameTest, HeaderViewReadsLengthsAsSigned) {
  const std::vector<unsigned char> header = Hex("00 05 FF FF FF FE 02 80 00 00 00");
  const typed_frame::HeaderView view(header.data());
  EXPECT_EQ(5, view.magic());
  EXPECT_EQ(-2, view.frameLength());
  EXPECT_EQ(2, view.type());
  EXPECT_EQ(INT32_MIN, view.payloadLength());
  EXPECT_EQ(0, view.wholeLength());
  const std::vector<unsigned char> largest = Hex("00 05 7F FF FF FF 00 00 00 00 00");
  EXPECT_EQ(int64_t{INT32_MAX} + 2, typed_frame::HeaderView(largest.data()).wholeLength())
      << "the whole length must not wrap";
}

TEST(TypedFrameTest, WellFormedHeadersHaveTheMagicAgreeingLengthsAndFitTheLargestFrame) {
  struct Case {
    const char* header;
    bool wellFormed;
  };
  // Judged against a largest whole frame of 100 bytes.
  const Case cases[] = {
      {"00 05 00 00 00 0A 00 00 00 00 00", true},   // empty payload
      {"00 05 00 00 00 0D 01 00 00 00 03", true},   // payload fills the frame
      {"00 05 00 00 00 0D 01 00 00 00 02", true},   // a byte of slack before the terminator
      {"00 05 00 00 00 0D 01 00 00 00 04", false},  // payload longer than the frame
      {"00 05 00 00 00 09 00 00 00 00 00", false},  // frameLength shorter than its fields
      {"00 05 FF FF FF FE 00 00 00 00 00", false},  // negative frameLength
      {"00 05 00 00 00 0D 00 FF FF FF FF", false},  // negative payloadLength
      {"00 05 00 00 00 62 07 00 00 00 00", true},   // exactly the largest frame
      {"00 05 00 00 00 63 07 00 00 00 00", false},  // one byte larger
      {"00 06 00 00 00 0A 00 00 00 00 00", false},  // wrong magic
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::vector<unsigned char> bytes = Hex(c.header);
    EXPECT_EQ(c.wellFormed, typed_frame::HeaderView(bytes.data()).WellFormed(100));
  }
}

// What a client puts on the wire, as a plain socket on the other end sees it.
TEST(TypedFrameTest, ClientSendsTheExampleFramesByteForByte) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  CKvQVPIPEClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
  ASSERT_EQ(S_OK, client.Connect());
  RawPeer peer(listener.AcceptWithin(5000));
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(S_OK, client.SendTyped(1, "abc", 3));
  ASSERT_EQ(S_OK, client.SendTyped(0, nullptr, 0));
  const std::vector<unsigned char> expected =
      Hex("00 05 00 00 00 0D 01 00 00 00 03 61 62 63 24"
          "00 05 00 00 00 0A 00 00 00 00 00 24");
  EXPECT_EQ(expected, peer.Receive(expected.size(), 5000));
  ASSERT_EQ(S_OK, client.Disconnect());
  EXPECT_TRUE(peer.ReceiveUntilQuiet(2000).empty()) << "nothing follows the two frames";
}

}  // namespace
}  // namespace kvlink
