// Big-endian (network order) fields in byte buffers, without any OS call.
#ifndef KVLINK_PLATFORM_ENDIAN_H_
#define KVLINK_PLATFORM_ENDIAN_H_

#include <cstdint>

namespace kvlink {

inline void StoreBigEndian16(unsigned char* out, std::uint16_t value) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

inline void StoreBigEndian32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

inline std::uint16_t LoadBigEndian16(const unsigned char* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

inline std::uint32_t LoadBigEndian32(const unsigned char* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

// Two's complement reading of a 32-bit field, well defined for every bit pattern.
inline std::int32_t LoadBigEndianSigned32(const unsigned char* in) {
  const std::uint32_t raw = LoadBigEndian32(in);
  return raw <= 0x7FFFFFFFu ? static_cast<std::int32_t>(raw) : -static_cast<std::int32_t>(~raw) - 1;
}

}  // namespace kvlink

#endif  // KVLINK_PLATFORM_ENDIAN_H_
