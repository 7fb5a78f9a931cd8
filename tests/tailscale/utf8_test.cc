#include "tailscale/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavilon {
namespace {

constexpr char kRep[] = "\xEF\xBF\xBD";

TEST(ToValidUtf8Test, KeepsValidTextUnchanged) {
  const std::string text = "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xB5s";
  EXPECT_EQ(to_valid_utf8(text), text);
  EXPECT_EQ(to_valid_utf8(std::string(text)), text);
  EXPECT_EQ(to_valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(ToValidUtf8Test, ReplacesEachMaximalInvalidPiece) {
  const std::string r = kRep;
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\xFF", r},
      {"a\x80\x80z", "a" + r + r + "z"},    // two stray continuation bytes
      {"\xE2\x82", r},                      // truncated at the end: one replacement
      {"\xE2\x82z", r + "z"},               // truncated before ASCII
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xC0\xAF", r + r},                  // overlong lead is never valid
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x28\xA1", r + "(" + r},        // bad second byte ends the sequence
      {"\xF1\x80\x80\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      // Past the eight-byte ASCII skip: the bad byte at each place in and after a word.
      {"0123456\xFF", "0123456" + r},
      {"01234567\xFF", "01234567" + r},
      {"012345678901234\xFF" "9", "012345678901234" + r + "9"},
      {"0123456789abcdef\xC3\xA9\x80", "0123456789abcdef\xC3\xA9" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(to_valid_utf8(std::string(c.in)), c.out) << c.in;  // the form that may move
  }
}

TEST(FindInvalidUtf8Test, FindsTheFirstBadByteFromAnOffset) {
  const std::string text = "abcdefghij\xC3\xA9klmnop\xFFq\xE2\x82";
  EXPECT_EQ(find_invalid_utf8(text), 18u);
  EXPECT_EQ(find_invalid_utf8(text, 19), 20u);  // the truncated sequence at the end
  EXPECT_EQ(find_invalid_utf8("only \xE2\x82\xAC ascii and euro"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8(""), std::string_view::npos);
}

TEST(TrimUnicodeSpaceTest, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\xA8\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width: not space
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F"), "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\xE2\x80\x80 \n"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(SplitLinesTest, SplitsAtNewlineDroppingCarriageReturnBeforeIt) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\rb\r"), (V{"a\rb\r"}));
  EXPECT_EQ(split_lines("\n"), (V{""}));
  EXPECT_EQ(split_lines(""), V{});
}

}  // namespace
}  // namespace tavilon
