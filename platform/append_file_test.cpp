/*
 * Checks AppendFile on real files in the working directory, named by process id so that test
 * processes running side by side do not share one.
 */
#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"

namespace kvlink {
namespace platform {
namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AppendFile, CreatesThenAppendsAfterWhatIsThere) {
  const std::string path = "append_file_test_" + std::to_string(CurrentProcessId()) + ".log";
  // A file left by an earlier process with the same id would spoil the exact comparison below.
  std::remove(path.c_str());
  {
    AppendFile file;
    ASSERT_TRUE(file.OpenPath(path.c_str()));
    EXPECT_TRUE(file.WriteWhole("one\n", 4));
  }
  // Both are open at once on purpose: if each kept its own position from the time it opened,
  // "three" would overwrite "two".
  AppendFile first;
  AppendFile second;
  ASSERT_TRUE(first.OpenPath(path.c_str()));
  ASSERT_TRUE(second.OpenPath(path.c_str()));
  // Each write goes to the end as it is then, whoever wrote last.
  EXPECT_TRUE(first.WriteWhole("two\n", 4));
  EXPECT_TRUE(second.WriteWhole("three\n", 6));
  EXPECT_TRUE(first.WriteWhole("four\n", 5));
  first.Close();
  second.Close();
  EXPECT_EQ(Contents(path), "one\ntwo\nthree\nfour\n");
  std::remove(path.c_str());
}

TEST(AppendFile, APathThatCannotBeOpenedFails) {
  // An ordinary file used as a folder makes the open fail.
  const std::string plain = "append_file_test_" + std::to_string(CurrentProcessId()) + ".txt";
  { std::ofstream(plain) << "x"; }
  AppendFile file;
  EXPECT_FALSE(file.OpenPath((plain + "/inside.log").c_str()));  // a file is no folder
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.WriteWhole("x", 1));
  std::remove(plain.c_str());
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
