/*
 * Reads and changes the process environment through the C library, copying text out so callers own
 * it.
 */
#include <cstdlib>

#include "platform/environment.h"

namespace kvlink {
namespace platform {

bool GetEnvironmentText(const char* name, std::string* value) {
  value->clear();
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  value->assign(text);
  return true;
}

bool SetEnvironmentText(const char* name, const char* value) {
  // The 1 makes setenv replace an existing value.
  return (value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1)) == 0;
}

}  // namespace platform
}  // namespace kvlink
