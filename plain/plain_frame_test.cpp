#include "plain/plain_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/loopback.h"

namespace kvlink {
namespace plain_frame {
namespace {

using testing_support::Hex;

// The header for a payload of `payloadLength` bytes, and the byte behind it left alone.
std::vector<unsigned char> BuildHeader(int32_t payloadLength) {
  std::vector<unsigned char> header(kHeaderSize + 1, 0xEE);
  WriteHeader(header.data(), payloadLength);
  EXPECT_EQ(0xEE, header.back()) << "the header writer wrote past its header";
  header.pop_back();
  return header;
}

TEST(PlainFrameTest, WritesTheExampleHeadersByteForByte) {
  EXPECT_EQ(Hex("00 05 00 00 00 03"), BuildHeader(3));
  EXPECT_EQ(Hex("00 05 00 00 00 00"), BuildHeader(0));
}

TEST(PlainFrameTest, HeaderViewReadsBigEndianFieldsOfEveryWidth) {
  struct Case {
    const char* header;
    uint16_t magic;
    uint32_t payloadLength;
    int64_t wholeLength;
  };
  const Case cases[] = {
      {"00 05 00 00 00 03", 5, 3, 10},
      {"00 05 00 7E 90 F9", 5, 8294649, 8294656},
      {"01 02 12 34 56 78", 0x0102, 0x12345678u, 0x12345678 + 7},
      // The largest length must not wrap when the overhead is added.
      {"00 05 FF FF FF FF", 5, 0xFFFFFFFFu, int64_t{0xFFFFFFFF} + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::vector<unsigned char> bytes = Hex(c.header);
    const HeaderView view(bytes.data());
    EXPECT_EQ(c.magic, view.magic());
    EXPECT_EQ(c.payloadLength, view.payloadLength());
    EXPECT_EQ(c.wholeLength, view.wholeLength());
    EXPECT_EQ(bytes.data() + kPayloadOffset, view.payload());
  }
}

TEST(PlainFrameTest, WellFormedHeadersHaveTheMagicAndFitTheLargestFrame) {
  struct Case {
    const char* header;
    bool wellFormed;
  };
  // Judged against a largest whole frame of 100 bytes.
  const Case cases[] = {
      {"00 05 00 00 00 00", true},   // empty payload
      {"00 05 00 00 00 5D", true},   // exactly the largest frame
      {"00 05 00 00 00 5E", false},  // one byte larger
      {"00 05 FF FF FF FF", false},  // the largest length, which must not wrap
      {"00 04 00 00 00 03", false},  // wrong magic
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::vector<unsigned char> bytes = Hex(c.header);
    EXPECT_EQ(c.wellFormed, HeaderView(bytes.data()).WellFormed(100));
  }
}

TEST(PlainFrameTest, AWholeFrameIsTerminatedOnlyByTheByteAfterItsPayload) {
  EXPECT_TRUE(HeaderView(Hex("00 05 00 00 00 01 41 24").data()).Terminated());
  EXPECT_FALSE(HeaderView(Hex("00 05 00 00 00 01 24 00").data()).Terminated());
  EXPECT_TRUE(HeaderView(Hex("00 05 00 00 00 00 24").data()).Terminated());
}

}  // namespace
}  // namespace plain_frame
}  // namespace kvlink
