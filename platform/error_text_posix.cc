#include "platform/error_text.h"

#include <string.h>

#include <cstdio>

namespace kvlink {
namespace platform {
namespace {

// strerror_r is the GNU one (returns the text) or the XSI one (fills the buffer); both fit.
[[maybe_unused]] const char* Chosen(const char* gnuText, char*) {
  return gnuText;
}
[[maybe_unused]] const char* Chosen(int status, char* buffer) {
  return status == 0 ? buffer : nullptr;
}

}  // namespace

void SystemErrorText(int error, char* text, std::size_t size) {
  if (size == 0) return;
  char buffer[256] = {};
  const char* found = Chosen(::strerror_r(error, buffer, sizeof buffer), buffer);
  if (found == nullptr || found[0] == '\0') {
    std::snprintf(text, size, "error %d", error);
    return;
  }
  std::snprintf(text, size, "%s (%d)", found, error);
}

}  // namespace platform
}  // namespace kvlink
