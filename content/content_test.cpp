/*
 * Drives CKvContent directly through SetData, GetData and length(). Tests that expect held bytes
 * compare Bytes of a literal with ReadBack, which also catches a copy that runs too far. Rejected
 * arguments run as one parameterized test that checks both the error and the survival of the
 * earlier content.
 */
#include "content/content.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kvlink {
namespace {

// Stops at the first zero byte and leaves it out, so "abc" gives three bytes.
std::vector<unsigned char> Bytes(const char* text) {
  return std::vector<unsigned char>(text, text + std::strlen(text));
}

// Reads the held bytes back into a buffer sized from the object's own length, with a guard
// byte behind it so an over-long copy shows.
std::vector<unsigned char> ReadBack(CKvContent& content) {
  // The extra byte also gives out.back() an element to read when the length is 0.
  std::vector<unsigned char> out(static_cast<std::size_t>(content.length()) + 1, 0xEE);
  EXPECT_EQ(S_OK, content.GetData(nullptr, out.data()));
  EXPECT_EQ(0xEE, out.back()) << "GetData wrote past the held length";
  out.pop_back();
  return out;
}

TEST(ContentTest, NewObjectIsEmptyAndCopiesNothing) {
  CKvContent content;
  unsigned char guard[4] = {1, 2, 3, 4};
  EXPECT_EQ(S_OK, content.GetData(nullptr, guard));
  EXPECT_EQ(0, std::memcmp(guard, "\x01\x02\x03\x04", 4));
  EXPECT_EQ(S_OK, content.GetData(nullptr, nullptr)) << "nothing held, nothing to copy";
}

TEST(ContentTest, HoldsAPrivateCopy) {
  CKvContent content;
  std::vector<unsigned char> source = Bytes("private copy");
  ASSERT_EQ(S_OK, content.SetData(static_cast<int32_t>(source.size()), source.data()));
  // Assigning the same size overwrites the storage in place, so an object that kept only the
  // pointer would read back X's.
  source.assign(source.size(), 'X');
  EXPECT_EQ(Bytes("private copy"), ReadBack(content));
}

TEST(ContentTest, ShorterSecondSetReplacesWholeContent) {
  CKvContent content;
  ASSERT_EQ(S_OK, content.SetData(10, "0123456789"));
  // Overwriting just the front of the old block would read back as "abc3456789".
  ASSERT_EQ(S_OK, content.SetData(3, "abc"));
  EXPECT_EQ(Bytes("abc"), ReadBack(content));
}

TEST(ContentTest, ZeroLengthEmptiesTheContent) {
  CKvContent content;
  ASSERT_EQ(S_OK, content.SetData(5, "hello"));
  ASSERT_EQ(S_OK, content.SetData(0, nullptr));
  EXPECT_EQ(0, content.length());
  unsigned char untouched = 0x5A;
  EXPECT_EQ(S_OK, content.GetData(nullptr, &untouched));
  EXPECT_EQ(0x5A, untouched);
}

struct BadSetCase {
  const char* name;
  int32_t length;
  bool null_data;
};

class ContentBadSetTest : public ::testing::TestWithParam<BadSetCase> {};

TEST_P(ContentBadSetTest, FailsAndKeepsPreviousContent) {
  CKvContent content;
  ASSERT_EQ(S_OK, content.SetData(4, "keep"));
  const BadSetCase& c = GetParam();
  // The negative cases pass real data, so the length alone must cause the failure; only the
  // positive length comes with null.
  EXPECT_EQ(E_FAIL, content.SetData(c.length, c.null_data ? nullptr : "data"));
  EXPECT_EQ(Bytes("keep"), ReadBack(content));
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentBadSetTest,
                         ::testing::Values(BadSetCase{"NegativeLength", -1, false},
                                           BadSetCase{"MostNegativeLength", INT32_MIN, false},
                                           BadSetCase{"NullDataPositiveLength", 4, true}),
                         [](const ::testing::TestParamInfo<BadSetCase>& info) {
                           // The result becomes part of the test's name, so case names must be
                           // unique and made of letters and digits.
                           return std::string(info.param.name);
                         });

TEST(ContentTest, GetDataWithNullDestinationFailsWhileContentIsHeld) {
  CKvContent content;
  ASSERT_EQ(S_OK, content.SetData(3, "abc"));
  EXPECT_EQ(E_FAIL, content.GetData(nullptr, nullptr));
  EXPECT_EQ(Bytes("abc"), ReadBack(content));
}

TEST(ContentTest, ResultCodesCompareBySign) {
  EXPECT_LT(E_FAIL, 0);
  // The cast compares the bit pattern; its top bit is set, which makes the signed code negative.
  EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
  EXPECT_FALSE(KVLINK_FAILED(S_OK));
  EXPECT_TRUE(KVLINK_FAILED(E_FAIL));
}

}  // namespace
}  // namespace kvlink
