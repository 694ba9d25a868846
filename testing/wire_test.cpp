/*
 * Pins the byte layout of typed and plain frames as produced by the wire encoders. Literal hex
 * comes first, so an encoder is judged against fixed bytes, then the in-place writers are compared
 * with the encoders, and last the library's own header writers with the same encoders. The cases
 * share no state, and patterned payloads make a shifted or missing byte show.
 */
#include "testing/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plain/plain_frame.h"
#include "testing/bytes.h"
#include "typed/typed_frame.h"

namespace kvlink {
namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::PatternBytes;

TEST(WireEncodersTest, WellFormedFramesMatchTheFormatTables) {
  const Bytes abc = {'a', 'b', 'c'};
  // The first length is payload plus 10, the whole frame less its first two bytes: 3 + 10 = 0x0D
  // in a 15-byte frame. The second length is the payload alone.
  EXPECT_EQ(Hex("00 05 00 00 00 0D 01 00 00 00 03 61 62 63 24"), wire::TypedFrame(1, abc));
  EXPECT_EQ(Hex("00 05 00 00 00 0A 00 00 00 00 00 24"), wire::TypedFrame(0, {}));
  // A plain frame has a single length, and it counts only the payload.
  EXPECT_EQ(Hex("00 05 00 00 00 03 61 62 63 24"), wire::PlainFrame(abc));
  EXPECT_EQ(Hex("00 05 00 00 00 00 24"), wire::PlainFrame({}));
  const Bytes typedLarge = wire::TypedFrame(2, PatternBytes(0x12345, 1));
  EXPECT_EQ(Hex("00 05 00 01 23 4F 02 00 01 23 45"),
            Bytes(typedLarge.begin(), typedLarge.begin() + wire::kTypedHeaderSize))
      << "lengths are big-endian";
  const Bytes plainLarge = wire::PlainFrame(PatternBytes(0x12345, 1));
  EXPECT_EQ(Hex("00 05 00 01 23 45"),
            Bytes(plainLarge.begin(), plainLarge.begin() + wire::kPlainHeaderSize));
  // 12 is the 11-byte header plus the terminator; for plain frames 6 + 1 gives 7.
  EXPECT_EQ(0x12345u + 12, typedLarge.size());
  EXPECT_EQ(0x12345u + 7, plainLarge.size());
}

TEST(WireEncodersTest, EveryFieldCanBeWrong) {
  EXPECT_EQ(Hex("12 34 FF FF FF FE 07 80 00 00 00"),
            wire::TypedHeader(0x1234, 0xFFFFFFFEu, 7, 0x80000000u));
  EXPECT_EQ(Hex("05 00 FF FF FF FF"), wire::PlainHeader(0x0500, 0xFFFFFFFFu));
  // The lengths stay right (1 + 10 = 0x0B) while the last byte alone is replaced.
  EXPECT_EQ(Hex("00 05 00 00 00 0B 00 00 00 00 01 7A 2A"), wire::TypedFrame(0, {'z'}, 0x2A));
  EXPECT_EQ(Hex("00 05 00 00 00 01 7A 00"), wire::PlainFrame({'z'}, 0x00));
}

TEST(WireEncodersTest, InPlaceWritersFrameThePayloadAlreadyThere) {
  const Bytes payload = PatternBytes(300, 2);
  // The 0xEE fill exposes a header or terminator byte that the writer fails to set.
  Bytes typed(wire::kTypedHeaderSize + payload.size() + 1, 0xEE);
  std::memcpy(typed.data() + wire::kTypedHeaderSize, payload.data(), payload.size());
  // The writer returns the whole frame's size, here 11 + 300 + 1 = 312.
  EXPECT_EQ(typed.size(), wire::WriteTypedAround(typed.data(), 1, 300));
  EXPECT_EQ(wire::TypedFrame(1, payload), typed);
  Bytes plain(wire::kPlainHeaderSize + payload.size() + 1, 0xEE);
  std::memcpy(plain.data() + wire::kPlainHeaderSize, payload.data(), payload.size());
  EXPECT_EQ(plain.size(), wire::WritePlainAround(plain.data(), 300));
  EXPECT_EQ(wire::PlainFrame(payload), plain);
}

// The library's header writers and these encoders come from the same tables by separate hands.
TEST(WireEncodersTest, AgreeWithTheLibrarysWritersForEverySizeUpTo300) {
  // The range carries both typed lengths past one byte: the first at size 246 (246 + 10 = 256),
  // the second at 256.
  for (int size = 0; size <= 300; ++size) {
    SCOPED_TRACE(size);
    const Bytes payload = PatternBytes(static_cast<std::size_t>(size), static_cast<uint32_t>(size));
    Bytes typed(payload.size() + typed_frame::kOverhead);
    std::copy(payload.begin(), payload.end(), typed.begin() + typed_frame::kPayloadOffset);
    typed_frame::WriteHeader(typed.data(), static_cast<uint8_t>(size % 2), size);
    // The terminator is stored here by hand, so only the header bytes come from the library.
    typed[static_cast<std::size_t>(typed_frame::kPayloadOffset + size)] = FrameTerminator;
    EXPECT_EQ(wire::TypedFrame(static_cast<uint8_t>(size % 2), payload), typed);
    Bytes plain(payload.size() + plain_frame::kOverhead);
    std::copy(payload.begin(), payload.end(), plain.begin() + plain_frame::kPayloadOffset);
    plain_frame::WriteHeader(plain.data(), size);
    plain[static_cast<std::size_t>(plain_frame::kPayloadOffset + size)] = FrameTerminator;
    EXPECT_EQ(wire::PlainFrame(payload), plain);
  }
}

}  // namespace
}  // namespace kvlink
