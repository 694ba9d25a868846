// The plain frame: magic, payloadLength, payload, terminator; big-endian.
//   offset 0   magic          u16 = FrameMagic (00 05)
//   offset 2   payloadLength  u32 = N
//   offset 6   payload        N bytes
//   offset 6+N terminator     0x24
// See docs/internals.md, Rooms.
#ifndef KVLINK_PLAIN_PLAIN_FRAME_H_
#define KVLINK_PLAIN_PLAIN_FRAME_H_

#include <cstdint>

#include "common/frame_common.h"
#include "platform/endian.h"

namespace kvlink {
namespace plain_frame {

constexpr int32_t kPayloadLengthSize = sizeof(uint32_t);

constexpr int32_t kMagicOffset = 0;
constexpr int32_t kPayloadLengthOffset = kMagicOffset + kMagicSize;
constexpr int32_t kPayloadOffset = kPayloadLengthOffset + kPayloadLengthSize;
// magic and payloadLength: what a reader needs before it looks at a frame.
constexpr int32_t kHeaderSize = kPayloadOffset;
// Header and terminator: a frame is the payload plus this.
constexpr int32_t kOverhead = kHeaderSize + kTerminatorSize;

// Writes the kHeaderSize bytes in front of a payload of payloadLength bytes; the terminator
// follows the payload.
inline void WriteHeader(unsigned char* header, int32_t payloadLength) {
  StoreBigEndian16(header + kMagicOffset, FrameMagic);
  StoreBigEndian32(header + kPayloadLengthOffset, static_cast<uint32_t>(payloadLength));
}

// The reader's view of a frame's header; needs kHeaderSize bytes.
class HeaderView {
 public:
  explicit HeaderView(const unsigned char* frame) : frame_(frame) {}
  uint16_t magic() const { return LoadBigEndian16(frame_ + kMagicOffset); }
  uint32_t payloadLength() const { return LoadBigEndian32(frame_ + kPayloadLengthOffset); }
  const unsigned char* payload() const { return frame_ + kPayloadOffset; }
  // The whole frame's size, payloadLength + 7, without overflow.
  int64_t wholeLength() const { return int64_t{payloadLength()} + kOverhead; }
  // False for a wrong magic or a frame larger than largestFrame, which would be waited for
  // forever.
  bool WellFormed(int64_t largestFrame) const {
    return magic() == FrameMagic && wholeLength() <= largestFrame;
  }
  // Whether the byte after the payload is the terminator; needs the whole frame.
  bool Terminated() const { return payload()[payloadLength()] == FrameTerminator; }

 private:
  const unsigned char* frame_;
};

}  // namespace plain_frame
}  // namespace kvlink

#endif  // KVLINK_PLAIN_PLAIN_FRAME_H_
