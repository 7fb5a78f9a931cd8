#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/api.h"

namespace tavilon {
namespace {

TEST(TrimWhiteSpaceTest, StripsEveryUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  tskey-api-x\n", "tskey-api-x"},
      {"\xC2\x85\xC2\xA0"
       "a b"
       "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A",
       "a b"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80", "x"},
      // Not white space: zero-width space, a byte-order mark, a lone continuation byte.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
      {"\x80 x \x80", "\x80 x \x80"},
      {"x \xC2", "x \xC2"},
  };
  for (const auto& [input, trimmed] : cases) EXPECT_EQ(trim_white_space(input), trimmed) << input;
}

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
