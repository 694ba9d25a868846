// Byte strings for tests: hex literals, text, reproducible patterns, concatenation. Header-only and
// free of the library, so that host-level tests, the tools' tests and the fuzz corpus use it too.
#ifndef KVLINK_TESTING_BYTES_H_
#define KVLINK_TESTING_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvlink {
namespace testing_support {

using Bytes = std::vector<unsigned char>;

// "00 05 0A": two hex digits a byte, spaces between them ignored.
inline Bytes Hex(const std::string& spacedHex) {
  Bytes out;
  for (std::size_t i = 0; i < spacedHex.size();) {
    if (spacedHex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoul(spacedHex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The characters of `text`, without a terminating NUL.
inline Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// `count` bytes that depend on `seed` and on their position; the same seed gives the same bytes.
inline Bytes PatternBytes(std::size_t count, std::uint32_t seed) {
  Bytes out(count);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : out) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_BYTES_H_
