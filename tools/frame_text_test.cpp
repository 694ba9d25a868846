// How recv shows a payload: the hex dump stops after its limit and says what it left out.
#include "frame_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kvlink_tool {
namespace {

// Values wrap after 255, so byte 256 is 0 again and long inputs repeat the same 256 values.
std::vector<unsigned char> Counting(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

// Counts line ends, so a last row without its newline would be missed and fail the row count.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(HexDump, ShowsAtMostTheLimitAndCountsTheRest) {
  // Rows round up: 1000 bytes are 62 full rows and one of 8, hence 63. A limit of 20 on 40 bytes
  // gives 2 rows and leaves 20 bytes for the tail.
  const struct Case {
    std::size_t length;
    std::size_t limit;
    std::size_t rows;  // 16 bytes a row
    const char* tail;  // the last line's text, or "" when nothing is left out
  } cases[] = {
      {0, kHexDumpLimit, 0, ""},
      {1, kHexDumpLimit, 1, ""},
      {kHexDumpLimit, kHexDumpLimit, 16, ""},
      {kHexDumpLimit + 1, kHexDumpLimit, 16, "  ... (+1 bytes; --full shows them)\n"},
      {8294393, kHexDumpLimit, 16, "  ... (+8294137 bytes; --full shows them)\n"},
      {1000, 1000, 63, ""},
      {40, 20, 2, "  ... (+20 bytes; --full shows them)\n"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = Counting(c.length);
    std::string dump = HexDump(bytes.data(), bytes.size(), c.limit);
    std::string what = std::to_string(c.length) + " bytes, limit " + std::to_string(c.limit);
    std::string tail = c.tail;
    EXPECT_EQ(c.rows + (tail.empty() ? 0 : 1), Lines(dump)) << what << "\n" << dump;
    if (!tail.empty()) {
      // Has to stop the test here, because the subtraction below would wrap around if the dump
      // were shorter than the tail.
      ASSERT_GE(dump.size(), tail.size()) << what;
      EXPECT_EQ(tail, dump.substr(dump.size() - tail.size())) << what;
    } else {
      // Counting bytes cannot produce either string in the text column, since '-' is followed
      // there by '.' and '(' by ')'.
      EXPECT_EQ(std::string::npos, dump.find("--full")) << what;
      EXPECT_EQ(std::string::npos, dump.find("(+")) << what;
    }
  }
}

TEST(HexDump, ARowHoldsOffsetHexAndText) {
  const std::string bytes = "kvlink\x01\xff";
  std::string dump = HexDump(bytes.data(), bytes.size());
  // Eight bytes leave eight empty columns of three characters, and both unprintable bytes show as
  // dots.
  EXPECT_EQ("  00000000  6b 76 6c 69 6e 6b 01 ff" + std::string(8 * 3, ' ') + "  kvlink..\n", dump);
  // The row that the limit cuts shows only the bytes before it.
  std::vector<unsigned char> counting = Counting(32);
  std::string cut = HexDump(counting.data(), counting.size(), 20);
  EXPECT_NE(std::string::npos, cut.find("  00000010  10 11 12 13" + std::string(12 * 3, ' ')))
      << cut;
  // Byte 20 has the value 0x14, so its absence proves that the row stops at the limit.
  EXPECT_EQ(std::string::npos, cut.find(" 14")) << cut;
}

TEST(Preview, CutsAfterItsLimitUnlessGivenTheWholeLength) {
  const std::string text(100, 'a');
  EXPECT_EQ("\"" + std::string(48, 'a') + "\" ... (+52 bytes)", Preview(text.data(), text.size()));
  EXPECT_EQ("\"" + text + "\"", Preview(text.data(), text.size(), text.size()));
  // The explicit length of 5 carries the preview past the zero byte to the quote behind it.
  EXPECT_EQ("\"a\\nb\\x00\\\"\"", Preview("a\nb\0\"", 5));
}

}  // namespace
}  // namespace kvlink_tool
