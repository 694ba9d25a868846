// The typed frame: magic, frameLength, type, payloadLength, payload, terminator; big-endian.
//   offset 0  magic          u16  = FrameMagic (00 05)
//   offset 2  frameLength    i32  = N + 10, the bytes after magic
//   offset 6  type           u8   = channel 0 or 1
//   offset 7  payloadLength  i32  = N
//   offset 11 payload        N bytes
//   offset 11+N terminator   0x24
// See docs/internals.md, Rooms.
#ifndef KVLINK_TYPED_TYPED_FRAME_H_
#define KVLINK_TYPED_TYPED_FRAME_H_

#include <cstdint>

#include "boundary/kvlink.h"
#include "common/frame_common.h"
#include "platform/endian.h"

namespace kvlink {
namespace typed_frame {

constexpr int32_t kFrameLengthSize = sizeof(int32_t);
constexpr int32_t kTypeSize = sizeof(uint8_t);
constexpr int32_t kPayloadLengthSize = sizeof(int32_t);

constexpr int32_t kMagicOffset = 0;
constexpr int32_t kFrameLengthOffset = kMagicOffset + kMagicSize;
constexpr int32_t kTypeOffset = kFrameLengthOffset + kFrameLengthSize;
constexpr int32_t kPayloadLengthOffset = kTypeOffset + kTypeSize;
constexpr int32_t kPayloadOffset = kPayloadLengthOffset + kPayloadLengthSize;
// magic through payloadLength: what a reader needs before it looks at a frame.
constexpr int32_t kHeaderSize = kPayloadOffset;
// Header and terminator: a frame is the payload plus this.
constexpr int32_t kOverhead = kHeaderSize + kTerminatorSize;
// frameLength counts everything but magic.
constexpr int32_t kFrameLengthBias = kOverhead - kMagicSize;
// The most a receiver files: one data block.
constexpr int32_t kMaxPayload = KVLINK_MAX_PAYLOAD;

// Writes the kHeaderSize bytes in front of a payload of payloadLength bytes; the terminator
// follows the payload.
inline void WriteHeader(unsigned char* header, uint8_t type, int32_t payloadLength) {
  StoreBigEndian16(header + kMagicOffset, FrameMagic);
  StoreBigEndian32(header + kFrameLengthOffset,
                   static_cast<uint32_t>(payloadLength + kFrameLengthBias));
  header[kTypeOffset] = type;
  StoreBigEndian32(header + kPayloadLengthOffset, static_cast<uint32_t>(payloadLength));
}

// The reader's view of a frame's header; needs kHeaderSize bytes.
class HeaderView {
 public:
  explicit HeaderView(const unsigned char* frame) : frame_(frame) {}
  uint16_t magic() const { return LoadBigEndian16(frame_ + kMagicOffset); }
  int32_t frameLength() const { return LoadBigEndianSigned32(frame_ + kFrameLengthOffset); }
  uint8_t type() const { return frame_[kTypeOffset]; }
  int32_t payloadLength() const { return LoadBigEndianSigned32(frame_ + kPayloadLengthOffset); }
  const unsigned char* payload() const { return frame_ + kPayloadOffset; }
  // The whole frame's size, frameLength + 2, without overflow.
  int64_t wholeLength() const { return int64_t{frameLength()} + kMagicSize; }
  // False for a header the stream cannot be trusted behind: a wrong magic, lengths that
  // disagree, or a frame larger than largestFrame.
  bool WellFormed(int64_t largestFrame) const {
    const int32_t length = frameLength();
    const int32_t payload = payloadLength();
    return magic() == FrameMagic && length >= kFrameLengthBias && payload >= 0 &&
           payload <= length - kFrameLengthBias && wholeLength() <= largestFrame;
  }

 private:
  const unsigned char* frame_;
};

}  // namespace typed_frame
}  // namespace kvlink

#endif  // KVLINK_TYPED_TYPED_FRAME_H_
