/*
 * Takes one variable through removal, three values in turn and removal again, reading it after
 * each step.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <string>

namespace kvlink {
namespace platform {
namespace {

TEST(EnvironmentTest, AVariableSetIsReadBackAndARemovedOneIsNotSet) {
  const char* const name = "KVLINK_ENVIRONMENT_TEST_VARIABLE";
  // Starts non-empty, so the empty check below proves a failed read clears it.
  std::string value = "left over";
  ASSERT_TRUE(SetEnvironmentText(name, nullptr));
  EXPECT_FALSE(GetEnvironmentText(name, &value));
  EXPECT_EQ("", value);
  // A short text after the long one would expose leftover characters.
  for (const char* text : {"4M", "a longer value with spaces, 0123456789", "x"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(SetEnvironmentText(name, text));
    EXPECT_TRUE(GetEnvironmentText(name, &value));
    EXPECT_EQ(text, value);
  }
  ASSERT_TRUE(SetEnvironmentText(name, nullptr));
  EXPECT_FALSE(GetEnvironmentText(name, &value));
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
