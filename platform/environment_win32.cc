#include <windows.h>

#include <vector>

#include "platform/environment.h"

namespace kvlink {
namespace platform {

bool GetEnvironmentText(const char* name, std::string* value) {
  value->clear();
  // The process's own block, which SetEnvironmentVariableA changes, not the C run-time's copy.
  DWORD size = ::GetEnvironmentVariableA(name, nullptr, 0);
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt) {
    std::vector<char> text(size);
    const DWORD length = ::GetEnvironmentVariableA(name, text.data(), size);
    if (length < size) {
      value->assign(text.data(), length);
      return true;
    }
    size = length;  // grown meanwhile: the size it needs now
  }
  return false;
}

bool SetEnvironmentText(const char* name, const char* value) {
  return ::SetEnvironmentVariableA(name, value) != 0;
}

}  // namespace platform
}  // namespace kvlink
