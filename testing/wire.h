// Test encoders for both frame formats, written from the format tables below and not from the
// library's writers, so that a wrong writer cannot agree with itself. Every field can be given
// a wrong value for malformed-frame tests. Header-only and free of the library. Big-endian.
//
// Typed frame:                              Plain frame:
//   offset 0     magic          u16 00 05     offset 0     magic          u16 00 05
//   offset 2     frameLength    i32 N + 10    offset 2     payloadLength  u32 N
//   offset 6     type           u8            offset 6     payload        N bytes
//   offset 7     payloadLength  i32 N         offset 6+N   terminator     24
//   offset 11    payload        N bytes
//   offset 11+N  terminator     24
#ifndef KVLINK_TESTING_WIRE_H_
#define KVLINK_TESTING_WIRE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "testing/bytes.h"

namespace kvlink {
namespace wire {

using testing_support::Bytes;

constexpr std::uint16_t kMagic = 0x0005;
constexpr unsigned char kTerminator = 0x24;

constexpr std::size_t kTypedMagicOffset = 0;
constexpr std::size_t kTypedFrameLengthOffset = kTypedMagicOffset + 2;
constexpr std::size_t kTypedTypeOffset = kTypedFrameLengthOffset + 4;
constexpr std::size_t kTypedPayloadLengthOffset = kTypedTypeOffset + 1;
constexpr std::size_t kTypedHeaderSize = kTypedPayloadLengthOffset + 4;
// frameLength counts the bytes after magic: itself, type, payloadLength, payload, terminator.
constexpr std::uint32_t kTypedFrameLengthBias = 4 + 1 + 4 + 1;

constexpr std::size_t kPlainMagicOffset = 0;
constexpr std::size_t kPlainPayloadLengthOffset = kPlainMagicOffset + 2;
constexpr std::size_t kPlainHeaderSize = kPlainPayloadLengthOffset + 4;

inline void PutBigEndian16(unsigned char* out, std::uint16_t value) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

inline void PutBigEndian32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// Writes a typed header with every field given; lengths are the bits on the wire (cast a
// negative one).
inline void WriteTypedHeader(unsigned char* frame, std::uint16_t magic, std::uint32_t frameLength,
                             std::uint8_t type, std::uint32_t payloadLength) {
  PutBigEndian16(frame + kTypedMagicOffset, magic);
  PutBigEndian32(frame + kTypedFrameLengthOffset, frameLength);
  frame[kTypedTypeOffset] = type;
  PutBigEndian32(frame + kTypedPayloadLengthOffset, payloadLength);
}

inline Bytes TypedHeader(std::uint16_t magic, std::uint32_t frameLength, std::uint8_t type,
                         std::uint32_t payloadLength) {
  Bytes out(kTypedHeaderSize);
  WriteTypedHeader(out.data(), magic, frameLength, type, payloadLength);
  return out;
}

// Writes a well-formed typed header and terminator around the `payloadLength` bytes already at
// frame + kTypedHeaderSize; returns the frame's size.
inline std::size_t WriteTypedAround(unsigned char* frame, std::uint8_t type,
                                    std::uint32_t payloadLength) {
  WriteTypedHeader(frame, kMagic, payloadLength + kTypedFrameLengthBias, type, payloadLength);
  frame[kTypedHeaderSize + payloadLength] = kTerminator;
  return kTypedHeaderSize + payloadLength + 1;
}

// A well-formed typed frame, or one whose terminator is `terminator`.
inline Bytes TypedFrame(std::uint8_t type, const Bytes& payload,
                        unsigned char terminator = kTerminator) {
  Bytes out(kTypedHeaderSize + payload.size() + 1);
  std::copy(payload.begin(), payload.end(), out.begin() + kTypedHeaderSize);
  WriteTypedAround(out.data(), type, static_cast<std::uint32_t>(payload.size()));
  out.back() = terminator;
  return out;
}

// Writes a plain header with every field given.
inline void WritePlainHeader(unsigned char* frame, std::uint16_t magic,
                             std::uint32_t payloadLength) {
  PutBigEndian16(frame + kPlainMagicOffset, magic);
  PutBigEndian32(frame + kPlainPayloadLengthOffset, payloadLength);
}

inline Bytes PlainHeader(std::uint16_t magic, std::uint32_t payloadLength) {
  Bytes out(kPlainHeaderSize);
  WritePlainHeader(out.data(), magic, payloadLength);
  return out;
}

// The same as WriteTypedAround for a plain frame, payload at frame + kPlainHeaderSize.
inline std::size_t WritePlainAround(unsigned char* frame, std::uint32_t payloadLength) {
  WritePlainHeader(frame, kMagic, payloadLength);
  frame[kPlainHeaderSize + payloadLength] = kTerminator;
  return kPlainHeaderSize + payloadLength + 1;
}

// A well-formed plain frame, or one whose terminator is `terminator`.
inline Bytes PlainFrame(const Bytes& payload, unsigned char terminator = kTerminator) {
  Bytes out(kPlainHeaderSize + payload.size() + 1);
  std::copy(payload.begin(), payload.end(), out.begin() + kPlainHeaderSize);
  WritePlainAround(out.data(), static_cast<std::uint32_t>(payload.size()));
  out.back() = terminator;
  return out;
}

}  // namespace wire
}  // namespace kvlink

#endif  // KVLINK_TESTING_WIRE_H_
