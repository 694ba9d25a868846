// The plain frame: magic, payloadLength, payload, terminator; big-endian.
//   offset 0   magic          u16 = FrameMagic (00 05)
//   offset 2   payloadLength  u32 = N
//   offset 6   payload        N bytes
//   offset 6+N terminator     0x24
#ifndef KVLINK_PLAIN_PLAIN_FRAME_H_
#define KVLINK_PLAIN_PLAIN_FRAME_H_

#include <cstdint>

#include "platform/endian.h"
#include "typed/typed_frame.h"

namespace kvlink {
namespace plain_frame {

constexpr int32_t kMagicOffset = 0;
constexpr int32_t kPayloadLengthOffset = 2;
constexpr int32_t kPayloadOffset = 6;
// magic and payloadLength: what a reader needs before it looks at a frame.
constexpr int32_t kHeaderSize = 6;
// Header and terminator: a frame is the payload plus this.
constexpr int32_t kOverhead = 7;

// Writes the fields around a payload already at kPayloadOffset; returns the frame's size.
inline int32_t WriteAround(unsigned char* frame, int32_t payloadLength) {
  StoreBigEndian16(frame + kMagicOffset, FrameMagic);
  StoreBigEndian32(frame + kPayloadLengthOffset, static_cast<uint32_t>(payloadLength));
  frame[kPayloadOffset + payloadLength] = FrameTerminator;
  return payloadLength + kOverhead;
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

 private:
  const unsigned char* frame_;
};

}  // namespace plain_frame
}  // namespace kvlink

#endif  // KVLINK_PLAIN_PLAIN_FRAME_H_
