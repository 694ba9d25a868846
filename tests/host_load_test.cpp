/*
 * Loads the built library at run time and checks that its content factory makes working,
 * independent objects. One shared handle serves the whole process, and each test asserts that it
 * loaded before looking anything up. The factory is found by name, and on Windows also by ordinal
 * 1, then passed to the same round-trip helper.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvlink.h"
#include "library_loader.h"

namespace {

const LoadedLibrary& Library() {
  static LoadedLibrary library(KVLINK_LIBRARY_PATH);
  return library;
}

void RoundTrip(KvCreateContentFunction create) {
  IKvContent* content = create();
  ASSERT_NE(nullptr, content);
  const char message[] = "bytes through the table";
  // sizeof counts the terminating null too, so 24 bytes go in and 24 are compared.
  ASSERT_EQ(S_OK, content->SetData(sizeof message, message));
  std::vector<char> out(sizeof message, 0);
  ASSERT_EQ(S_OK, content->GetData(nullptr, out.data()));
  EXPECT_EQ(0, std::memcmp(message, out.data(), sizeof message));

  IKvContent* other = create();
  ASSERT_NE(nullptr, other);
  EXPECT_NE(content, other) << "each factory call makes a new object";
  char untouched = 'u';
  // Nothing was set on this object, so GetData must succeed and write nothing.
  EXPECT_EQ(S_OK, other->GetData(nullptr, &untouched));
  EXPECT_EQ('u', untouched) << "objects share no state";
}

TEST(HostLoadTest, LibraryLoads) {
  ASSERT_TRUE(Library().loaded()) << KVLINK_LIBRARY_PATH;
}

TEST(HostLoadTest, CreateContentByNameRoundTripsBytes) {
  ASSERT_TRUE(Library().loaded());
  auto create = Library().ByName<KvCreateContentFunction>("CreateContent");
  ASSERT_NE(nullptr, create);
  RoundTrip(create);
}

#if defined(_WIN32)
TEST(HostLoadTest, CreateContentByOrdinalOneRoundTripsBytes) {
  ASSERT_TRUE(Library().loaded());
  auto byOrdinal = Library().ByOrdinal<KvCreateContentFunction>(1);
  ASSERT_NE(nullptr, byOrdinal);
  EXPECT_EQ(Library().ByName<KvCreateContentFunction>("CreateContent"), byOrdinal);
  RoundTrip(byOrdinal);
}
#endif

}  // namespace
