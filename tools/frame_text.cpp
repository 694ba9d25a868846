/*
 * Turns payload bytes into terminal text, as a quoted one-line preview or as a hex dump with 16
 * bytes a row. Both functions first cut the length down to the limit, read no byte beyond that,
 * and then report the difference as left out. They keep no state, and a zero byte does not end the
 * text because the length alone decides.
 */
#include "frame_text.h"

#include <cstdio>

namespace kvlink_tool {

std::string Preview(const void* data, std::size_t length, std::size_t limit) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text = "\"";
  std::size_t shown = length < limit ? length : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      text += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      // Four characters and the terminator, such as \xff, take 5 of the 8 bytes.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  text += "\"";
  if (shown < length) text += " ... (+" + std::to_string(length - shown) + " bytes)";
  return text;
}

std::string HexDump(const void* data, std::size_t length, std::size_t limit) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  const std::size_t shown = length < limit ? length : limit;
  for (std::size_t row = 0; row < shown; row += 16) {
    char line[100];
    int used = std::snprintf(line, sizeof line, "  %08llx ", static_cast<unsigned long long>(row));
    std::string ascii;
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < shown) {
        used += std::snprintf(line + used, sizeof line - used, " %02x", bytes[i]);
        ascii += (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? static_cast<char>(bytes[i]) : '.';
      } else {
        // Blank columns as wide as a hex byte keep the text column aligned in a short last row.
        used += std::snprintf(line + used, sizeof line - used, "   ");
      }
    }
    text += line;
    text += "  " + ascii + "\n";
  }
  if (shown < length) {
    text += "  ... (+" + std::to_string(length - shown) + " bytes; --full shows them)\n";
  }
  return text;
}

}  // namespace kvlink_tool
