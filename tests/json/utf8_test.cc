#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavilon {
namespace {

TEST(TrimUnicodeSpaceTest, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\xA8\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width: not space
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F"), "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\xE2\x80\x80 \n"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(TrimUnicodeSpaceTest, StripsEveryUnicodeWhiteSpaceAtBothEndsOnly) {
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
  for (const auto& [input, trimmed] : cases) {
    EXPECT_EQ(trim_unicode_space(input), trimmed) << input;
  }
}

TEST(SplitLinesTest, SplitsAtNewlineDroppingCarriageReturnBeforeIt) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\rb\r"), (V{"a\rb\r"}));
  EXPECT_EQ(split_lines("\n"), (V{""}));
  EXPECT_EQ(split_lines(""), V{});

  // One at a time, what is left after each.
  std::string_view rest = "a\r\n\nb";
  EXPECT_EQ(take_line(rest), "a");
  EXPECT_EQ(rest, "\nb");
  EXPECT_EQ(take_line(rest), "");
  EXPECT_EQ(take_line(rest), "b");
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace tavilon
