// Reads a fuzzer's input as a stream of small numbers and byte runs; past the end it yields 0.
#ifndef KVLINK_FUZZ_FUZZ_INPUT_H_
#define KVLINK_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kvlink {
namespace fuzzing {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }
  std::uint8_t Byte() { return empty() ? 0 : data_[position_++]; }
  std::uint16_t Word() {
    const std::uint16_t high = Byte();
    return static_cast<std::uint16_t>((high << 8) | Byte());
  }
  // Up to count bytes, fewer when the input ends first.
  std::vector<unsigned char> Bytes(std::size_t count) {
    const std::size_t left = size_ - position_;
    const std::size_t taken = count < left ? count : left;
    std::vector<unsigned char> out(data_ + position_, data_ + position_ + taken);
    position_ += taken;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A disagreement between the server and the model: report it and stop the fuzzer.
#define KVLINK_FUZZ_CHECK(condition)                                                         \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "model mismatch at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

// Writes a big-endian 32-bit field.
inline void PutBigEndian32(std::vector<unsigned char>* out, std::uint32_t value) {
  out->push_back(static_cast<unsigned char>(value >> 24));
  out->push_back(static_cast<unsigned char>(value >> 16));
  out->push_back(static_cast<unsigned char>(value >> 8));
  out->push_back(static_cast<unsigned char>(value));
}

inline std::uint32_t GetBigEndian32(const std::vector<unsigned char>& in, std::size_t at) {
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) |
         (std::uint32_t{in[at + 2]} << 8) | std::uint32_t{in[at + 3]};
}

// The payload bytes a generated frame carries: a pattern seeded by the input.
inline std::vector<unsigned char> PatternPayload(std::size_t length, std::uint8_t seed) {
  std::vector<unsigned char> out(length);
  for (std::size_t i = 0; i < length; ++i)
    out[i] = static_cast<unsigned char>(seed + i * 7);
  return out;
}

// A filler run's length from its word: up to 16 KiB, or with both top bits set up to 8 MiB.
inline std::size_t FillerLength(std::uint16_t word) {
  const std::size_t low = word & 0x3FFF;
  return (word >> 14) == 3 ? low * 512 + 1 : low + 1;
}

// Operation codes shared by both targets and the corpus generator (op byte % 8).
enum Op : std::uint8_t {
  kOpRawPiece = 0,    // length byte (piece = length + 1), then that many stream bytes
  kOpFiller = 3,      // length word (see FillerLength), fill byte
  kOpFrame = 4,       // a generated frame; see each target
  kOpRead = 5,        // typed only: channel byte, number word
  kOpReset = 6,       // typed: Reset; plain: Stop and Start
  kOpConnection = 7,  // selector byte: new peer, stray peer's data, close events, restart
};

}  // namespace fuzzing
}  // namespace kvlink

#endif  // KVLINK_FUZZ_FUZZ_INPUT_H_
