// One environment variable set for a test and left as the test found it.
#ifndef KVLINK_TESTING_ENVIRONMENT_SCOPE_H_
#define KVLINK_TESTING_ENVIRONMENT_SCOPE_H_

#include <string>

#include "platform/environment.h"

namespace kvlink {
namespace testing_support {

class EnvironmentScope {
 public:
  // Keeps `name` as it is for now; the test may set it.
  explicit EnvironmentScope(const char* name) : name_(name) {
    had_ = platform::GetEnvironmentText(name_, &saved_);
  }
  // Sets `name` to `value` (unset when null) for the test.
  EnvironmentScope(const char* name, const char* value) : EnvironmentScope(name) {
    platform::SetEnvironmentText(name_, value);
  }
  ~EnvironmentScope() { platform::SetEnvironmentText(name_, had_ ? saved_.c_str() : nullptr); }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  const char* const name_;
  bool had_ = false;
  std::string saved_;
};

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_ENVIRONMENT_SCOPE_H_
