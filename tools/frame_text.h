// How the tool shows a payload: a short readable preview, or a hex dump.
#ifndef KVLINK_TOOLS_FRAME_TEXT_H_
#define KVLINK_TOOLS_FRAME_TEXT_H_

#include <cstddef>
#include <string>

namespace kvlink_tool {

// Printable ASCII as is, \n \r \t escaped, everything else as \xNN, cut after `limit` bytes with a
// "... (+N)" tail.
std::string Preview(const void* data, std::size_t length, std::size_t limit = 48);

// The first bytes of a frame that --hex shows unless --full is given.
constexpr std::size_t kHexDumpLimit = 256;

// Offset, 16 bytes of hex and their printable characters per line, each line ending in '\n';
// after `limit` bytes one more line says how many were left out.
std::string HexDump(const void* data, std::size_t length, std::size_t limit = kHexDumpLimit);

}  // namespace kvlink_tool

#endif  // KVLINK_TOOLS_FRAME_TEXT_H_
