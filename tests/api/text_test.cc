/*
 * Checks that encode_path_segment keeps unreserved characters, percent-encodes every other byte in
 * uppercase hex, and also encodes "." and ".." so neither can act as a path step.
 */
#include <gtest/gtest.h>

#include "api/api.h"

namespace tavilon {
namespace {

TEST(EncodePathSegmentTest, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(encode_path_segment("nK7Xq1CNTRL"), "nK7Xq1CNTRL");
  EXPECT_EQ(encode_path_segment("a-b_c~d.e"), "a-b_c~d.e");
  EXPECT_EQ(encode_path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(encode_path_segment("."), "%2E");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("\xC3\xBC\xFF"), "%C3%BC%FF");
  EXPECT_EQ(encode_path_segment(""), "");
}

}  // namespace
}  // namespace tavilon
