// Writes the seed inputs of both fuzz targets: valid and broken frames as operation streams.
// Usage: fuzz_corpus_generator <corpus folder>  (writes <folder>/typed and <folder>/plain)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "testing/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kvlink::testing_support::Concat;
using kvlink::testing_support::Text;

// An operation stream under construction.
class Seed {
 public:
  // Delivers bytes in pieces of at most `piece` bytes (1 to 256).
  Seed& Raw(const Bytes& bytes, std::size_t piece = 256) {
    // The length byte holds length - 1 so that 256 fits: 300 bytes become pieces of 256 and 44,
    // stored as 255 and 43. A piece of 0 would never advance, and one of 257 would store 0, so the
    // reader would take one byte as data and the rest as operations. Empty input adds nothing.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t length = bytes.size() - at < piece ? bytes.size() - at : piece;
      out_.push_back(kvlink::fuzzing::kOpRawPiece);
      out_.push_back(static_cast<unsigned char>(length - 1));
      out_.insert(out_.end(), bytes.begin() + at, bytes.begin() + at + length);
    }
    // The reference lets calls chain on a temporary; the seed tables copy its bytes before it
    // ends.
    return *this;
  }
  // blocks * 512 + 1 bytes of `fill` (blocks below 0x4000).
  Seed& Filler(std::uint16_t blocks, unsigned char fill) {
    // Both top bits select the long form in FillerLength. Filler(2048, 0x24) stores 0xC800, high
    // byte first, and stands for 1048577 bytes: a payload of 1048576 and one end byte. The harness
    // skips a run that would exceed the input's 12 MiB filler budget.
    const std::uint16_t word = static_cast<std::uint16_t>(0xC000 | blocks);
    return Op(kvlink::fuzzing::kOpFiller,
              {static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word), fill});
  }
  Seed& Read(unsigned char channel, std::uint16_t number) {
    return Op(kvlink::fuzzing::kOpRead, {channel, static_cast<unsigned char>(number >> 8),
                                         static_cast<unsigned char>(number)});
  }
  Seed& Reset(unsigned char argument = 1) { return Op(kvlink::fuzzing::kOpReset, {argument}); }
  Seed& Connection(unsigned char selector) {
    return Op(kvlink::fuzzing::kOpConnection, {selector});
  }
  // The stream carries no argument count, so the arguments must match what the reader takes for
  // this op; a surplus or missing byte shifts the meaning of all that follows.
  Seed& Op(unsigned char op, const Bytes& arguments) {
    out_.push_back(op);
    out_.insert(out_.end(), arguments.begin(), arguments.end());
    return *this;
  }
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

// Both lengths are parameters so that a seed can make them disagree. A matching frame length is
// payload + 10: four bytes for each length, one for the type and one for the terminator, without
// the two magic bytes. "abc" gives 13.
Bytes TypedHeader(std::uint32_t frameLength, unsigned char type, std::uint32_t payloadLength) {
  return kvlink::wire::TypedHeader(kvlink::wire::kMagic, frameLength, type, payloadLength);
}

// Passing another end byte gives a frame whose terminator alone is wrong.
Bytes TypedFrame(unsigned char type, const std::string& payload,
                 unsigned char end = kvlink::wire::kTerminator) {
  return kvlink::wire::TypedFrame(type, Text(payload), end);
}

// This length counts the payload alone, so a whole plain frame takes payload + 7 bytes.
Bytes PlainHeader(std::uint32_t payloadLength) {
  return kvlink::wire::PlainHeader(kvlink::wire::kMagic, payloadLength);
}

Bytes PlainFrame(const std::string& payload, unsigned char end = kvlink::wire::kTerminator) {
  return kvlink::wire::PlainFrame(Text(payload), end);
}

// Creates no folders, so typed and plain must exist beforehand or fopen fails.
bool Write(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing comes first so that it also happens after a short write, and its result counts because
  // buffered bytes may be written only then.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 when a seed could not be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string typed = std::string(argv[1]) + "/typed/";
  const std::string plain = std::string(argv[1]) + "/plain/";
  bool ok = true;

  // Nine frames have type 1 (i = 0, 3, ... 24) and seventeen have type 0. Each goes in its own
  // piece, and the reads follow once all are delivered.
  Seed manyFrames;
  for (int i = 0; i < 26; ++i)
    manyFrames.Raw(TypedFrame(static_cast<unsigned char>(i % 3 == 0), "frame" + std::to_string(i)));
  manyFrames.Read(0, 21).Read(0, 1).Read(1, 8).Read(2, 0).Read(3, 0);
  // Names become file names, so they must be unique within a table. By the payload + 10 rule, 9 is
  // too short even for an empty payload and 12 is one short for a payload of 3. In the reset and
  // peer change seeds a header announces 5 bytes; the five letters and 0x24 sent after the break
  // would complete that frame if the header were still held.
  const struct {
    const char* name;
    Seed seed;
  } typedSeeds[] = {
      {"abc_type1", Seed().Raw(TypedFrame(1, "abc"))},
      {"empty_type0", Seed().Raw(TypedFrame(0, ""))},
      {"two_and_a_half",
       Seed().Raw(Concat({TypedFrame(0, "one"), TypedFrame(1, "two"), TypedHeader(14, 0, 4)}))},
      {"one_byte_pieces", Seed().Raw(TypedFrame(0, "split into single bytes"), 1)},
      {"wrong_magic_then_frame", Seed()
                                     .Raw({0, 6, 0, 0, 0, 13, 1, 0, 0, 0, 3, 'a', 'b', 'c', 0x24})
                                     .Raw(TypedFrame(1, "ok"))},
      {"wrong_terminator", Seed().Raw(TypedFrame(0, "filed anyway", 0x00))},
      {"type2_between", Seed().Raw(Concat({TypedFrame(2, "gone"), TypedFrame(0, "kept")}))},
      {"short_frame_length", Seed().Raw(TypedHeader(9, 0, 0))},
      {"negative_frame_length", Seed().Raw(TypedHeader(0xFFFFFFFEu, 0, 0))},
      {"payload_past_frame", Seed().Raw(TypedHeader(12, 0, 3))},
      {"negative_payload", Seed().Raw(TypedHeader(20, 1, 0x80000000u))},
      {"frame_longer_than_payload", Seed().Raw(Concat({TypedHeader(16, 1, 2), Bytes(5, 'x')}))},
      {"frame_too_big_for_buffer", Seed().Raw(TypedHeader(8294399u, 0, 8294389u))},
      {"largest_filed_payload",
       Seed().Raw(TypedHeader(1048586u, 0, 1048576u)).Filler(2048, 0x24).Read(0, 0)},
      {"payload_above_block", Seed()
                                  .Raw(TypedHeader(1049098u, 1, 1049088u))
                                  .Filler(2049, 0x24)
                                  .Raw(TypedFrame(1, "after"))},
      {"near_buffer_limit",
       Seed().Raw(TypedHeader(8293898u, 0, 8293888u)).Filler(16199, 0x24).Raw(TypedFrame(0, "z"))},
      {"release_window", manyFrames},
      {"reset_mid_frame", Seed()
                              .Raw(TypedFrame(0, "before"))
                              .Raw(TypedHeader(15, 1, 5))
                              .Reset()
                              .Raw({'l', 'a', 't', 'e', 'r', 0x24})},
      {"peer_change", Seed()
                          .Raw(TypedHeader(15, 1, 5))
                          .Connection(4)
                          .Raw({'h', 'a', 'l', 'f', 's', 0x24})
                          .Connection(1)
                          .Connection(2)
                          .Raw(TypedFrame(0, "next"))},
      {"restart_mid_frame", Seed()
                                .Raw(TypedFrame(1, "queued"))
                                .Raw(TypedHeader(15, 0, 5))
                                .Connection(3)
                                .Raw(TypedFrame(0, "after"))
                                .Read(1, 0)
                                .Read(0, 0)},
      {"stray_and_close_events", Seed()
                                     .Raw(TypedFrame(1, "kept"))
                                     .Raw(TypedHeader(15, 1, 5))
                                     .Connection(0x05)
                                     .Connection(0x06)
                                     .Connection(0x0A)
                                     .Raw({'f', 'r', 'e', 's', 'h', 0x24})
                                     .Read(1, 1)},
      {"generated_frames", Seed()
                               .Op(kvlink::fuzzing::kOpFrame, {0x01, 0x00, 0x40, 7, 128})
                               .Op(kvlink::fuzzing::kOpFrame, {0x04, 0x00, 0x10, 9, 3})
                               .Op(kvlink::fuzzing::kOpFrame, {0x28, 0x01, 0x00, 1, 200})
                               .Op(kvlink::fuzzing::kOpFrame, {0x0C, 0x00, 0x05, 2, 90})},
  };
  // Write stands before ok so that one failure does not skip the remaining seeds.
  for (const auto& entry : typedSeeds)
    ok = Write(typed + entry.name, entry.seed.bytes()) && ok;

  // The largest frame's 16199 blocks give 8293889 bytes, its payload and end byte. A length of
  // 8294394 makes 8294401 bytes in all, the same total as the oversized typed frame. Where "bad"
  // and "lost" share one Raw call and "ok" has its own, the boundary between deliveries is part of
  // the case, so the calls must not be merged.
  const struct {
    const char* name;
    Seed seed;
  } plainSeeds[] = {
      {"abc", Seed().Raw(PlainFrame("abc"))},
      {"empty", Seed().Raw(PlainFrame(""))},
      {"two_and_three_bytes",
       Seed().Raw(Concat({PlainFrame("one"), PlainFrame("two"), Bytes{0, 5, 0}}))},
      {"one_byte_pieces", Seed().Raw(PlainFrame("split into single bytes"), 1)},
      {"wrong_magic_then_frame", Seed().Raw({0, 7, 0, 0, 0, 1, 'x', 0x24}).Raw(PlainFrame("ok"))},
      {"wrong_terminator_drops_rest",
       Seed().Raw(Concat({PlainFrame("bad", '#'), PlainFrame("lost")})).Raw(PlainFrame("ok"))},
      {"largest_frame", Seed().Raw(PlainHeader(8293888u)).Filler(16199, 0x24)},
      {"too_big_for_buffer", Seed().Raw(PlainHeader(8294394u)).Raw(PlainFrame("ok"))},
      {"all_ones_length", Seed().Raw(PlainHeader(0xFFFFFFFFu))},
      {"one_mebibyte", Seed().Raw(PlainHeader(1048576u)).Filler(2048, 0x24).Raw(PlainFrame("z"))},
      {"peer_change", Seed()
                          .Raw(PlainHeader(5))
                          .Connection(3)
                          .Raw({'h', 'a', 'l', 'f', 's', 0x24})
                          .Connection(1)
                          .Connection(2)
                          .Raw(PlainFrame("next"))},
      {"restart_without_handler", Seed().Raw(PlainHeader(5)).Reset(0).Raw(PlainFrame("dropped"))},
      {"restart_with_handler", Seed().Raw(PlainHeader(5)).Reset(1).Raw(PlainFrame("x"))},
      {"generated_frames", Seed()
                               .Op(kvlink::fuzzing::kOpFrame, {0x00, 0x00, 0x40, 7, 128})
                               .Op(kvlink::fuzzing::kOpFrame, {0x01, 0x00, 0x10, 9, 3})
                               .Op(kvlink::fuzzing::kOpFrame, {0x03, 0x01, 0x00, 1, 200})
                               .Op(kvlink::fuzzing::kOpRead, {0x02})},
  };
  for (const auto& entry : plainSeeds)
    ok = Write(plain + entry.name, entry.seed.bytes()) && ok;

  if (!ok) std::fprintf(stderr, "could not write every seed under %s\n", argv[1]);
  return ok ? 0 : 1;
}
