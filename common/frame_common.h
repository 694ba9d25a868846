// What the typed and the plain frame share: the bytes that open and end every frame, and the
// largest whole frame either protocol carries.
// See docs/internals.md, Rooms.
#ifndef KVLINK_COMMON_FRAME_COMMON_H_
#define KVLINK_COMMON_FRAME_COMMON_H_

#include <cstdint>

namespace kvlink {

// Opens every frame of both protocols.
constexpr uint16_t FrameMagic = 5;
// Ends every frame of both protocols: '$'.
constexpr unsigned char FrameTerminator = 0x24;

constexpr int32_t kMagicSize = sizeof(FrameMagic);
constexpr int32_t kTerminatorSize = sizeof(FrameTerminator);

// A sender's buffer and a receiver's: the largest whole frame, magic to terminator, that either
// protocol carries; a larger one is malformed.
constexpr int32_t kLargestFrame = 8294400;

}  // namespace kvlink

#endif  // KVLINK_COMMON_FRAME_COMMON_H_
