#include "platform/error_text.h"

#include <windows.h>

#include <cstdio>

namespace kvlink {
namespace platform {

void SystemErrorText(int error, char* text, std::size_t size) {
  if (size == 0) return;
  char buffer[256] = {};
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
      sizeof buffer, nullptr);
  DWORD end = length;
  // The message ends in a full stop and spaces; the trace wants the words alone.
  while (end > 0 && (buffer[end - 1] == ' ' || buffer[end - 1] == '.' || buffer[end - 1] == '\r' ||
                     buffer[end - 1] == '\n'))
    --end;
  if (end == 0) {
    std::snprintf(text, size, "error %d", error);
    return;
  }
  std::snprintf(text, size, "%.*s (%d)", static_cast<int>(end), buffer, error);
}

}  // namespace platform
}  // namespace kvlink
