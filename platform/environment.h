// The process's environment variables: read by name, and set for tests and tools.
#ifndef KVLINK_PLATFORM_ENVIRONMENT_H_
#define KVLINK_PLATFORM_ENVIRONMENT_H_

#include <string>

namespace kvlink {
namespace platform {

// The variable's text; false, leaving *value empty, when it is not set or cannot be read.
bool GetEnvironmentText(const char* name, std::string* value);
// Sets the variable for this process, or removes it when value is null; false on failure.
bool SetEnvironmentText(const char* name, const char* value);

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_ENVIRONMENT_H_
