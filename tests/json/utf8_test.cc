/*
 * Tests the text helpers: Unicode white-space trimming and is_blank, readable_text and the
 * incremental ReadableText, whole_characters_end, split_lines and take_line. readable_text and
 * ReadableText turn arbitrary text into one bounded line. They drop control bytes, terminal escape
 * sequences and bidirectional controls, fold white space, replace invalid bytes, and cut only
 * between whole characters, marking a cut with "…".
 */
#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavilon {
namespace {

TEST(TrimUnicodeSpaceTest, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  // Trimming removes ASCII white space, including \v and \f, and multibyte Unicode spaces, but
  // leaves inner spaces alone.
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

// What another program said, made fit to stand in a sentence: one line, nothing unseen, cut
// between two characters.
TEST(ReadableTextTest, CleansFoldsAndCutsBetweenCharacters) {
  // With a limit of 10, "0123456789" fits whole, while an 11th character brings a cut. "012345678"
  // followed by a two-byte character is cut after 9 bytes, and a trailing space before the cut is
  // dropped.
  constexpr size_t kMost = 10;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"plain", "plain"},
      {"  a\r\n\tb \v\f ", "a b"},
      {std::string("a\0b\x1b\x7f\xC2\x80\xC2\x9F"
                   "c",
                   11),
       "abc"},
      {"a \x01 b", "a b"},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xC2\xA0"
       "d",
       "a b c d"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"0123456789", "0123456789"},
      {"0123456789x", "0123456789…"},
      {"012345678\xC3\xA9", "012345678…"},
      {"012345678 abc", "012345678…"},
      {"\n\n0123456789    \n", "0123456789"},
      // Terminal escape sequences go whole: control sequences, strings to BEL or ST, and the
      // short ones; an ESC that starts none goes alone.
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;4:3m\x1b[?25lon", "on"},
      {"\x1b]0;title\x07ok", "ok"},
      {"\x1b]8;;http://x\x1b\\ln\x1b]8;;\x1b\\k", "lnk"},
      {"\x1b(Bab\x1b"
       "7c",
       "abc"},
      {"\x1b]never ended\nab", "ab"},
      {"\x1b]a\x1b[1mb", "b"},
      {"\x1b\xC3\xA9\x1b[1\xC3\xA9", "\xC3\xA9\xC3\xA9"},
      // Bidirectional controls go: a quoted text reads in the order it came.
      {"a\xE2\x80\xAE"
       "cba\xE2\x80\xAC"
       "d",
       "acbad"},
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xE2\x80\x8E\xD8\x9C", "x"},
  };
  // White-space runs fold to one space, ends are trimmed, and an invalid byte becomes the three
  // replacement bytes.
  for (const auto& [text, shown] : rows) EXPECT_EQ(readable_text(text, kMost), shown) << text;
}

TEST(ReadableTextTest, PiecesJoinAndACutIsMarked) {
  ReadableText text(10);
  // Pieces join as one text: the "ab " and "\n" pieces fold into a single space.
  text.add("ab ");
  text.add("\n");
  text.add("cd");
  EXPECT_FALSE(text.full());
  text.mark_cut();
  EXPECT_EQ(std::move(text).take(), "ab cd…");

  ReadableText split(10);
  // An escape sequence split across add calls is still removed whole, so its state carries between
  // pieces.
  split.add("a\x1b");
  split.add("[3");
  split.add("1mb\x1b]x");
  split.add("y\x1b");
  split.add("\\c");
  EXPECT_EQ(std::move(split).take(), "abc");

  ReadableText full(10);
  full.add(std::string(11, 'x'));
  EXPECT_TRUE(full.full());
  full.add("more");
  // Once full, further adds are ignored and the cut mark follows the first 10 bytes. take is
  // called on an rvalue.
  EXPECT_EQ(std::move(full).take(), std::string(10, 'x') + "…");
}

TEST(WholeCharactersEndTest, LeavesOutALastCharacterCutShort) {
  EXPECT_EQ(whole_characters_end(""), 0u);
  EXPECT_EQ(whole_characters_end("abc"), 3u);
  EXPECT_EQ(whole_characters_end("ab\xC3\xA9"), 4u);
  EXPECT_EQ(whole_characters_end("ab\xC3"), 2u);
  // The result is the byte length of the longest prefix that does not end inside a multibyte
  // sequence.
  EXPECT_EQ(whole_characters_end("ab\xE2\x82"), 2u);
  EXPECT_EQ(whole_characters_end("ab\xF0\x9F\x98\x80"), 6u);
}

TEST(SplitLinesTest, SplitsAtNewlineDroppingCarriageReturnBeforeIt) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  // Only \n splits lines, and \r is dropped only directly before \n. A final newline adds no empty
  // line, and empty input gives no lines.
  EXPECT_EQ(split_lines("a\rb\r"), (V{"a\rb\r"}));
  EXPECT_EQ(split_lines("\n"), (V{""}));
  EXPECT_EQ(split_lines(""), V{});

  // One at a time, what is left after each.
  std::string_view rest = "a\r\n\nb";
  // take_line returns the next line and advances rest past it and its newline.
  EXPECT_EQ(take_line(rest), "a");
  EXPECT_EQ(rest, "\nb");
  EXPECT_EQ(take_line(rest), "");
  EXPECT_EQ(take_line(rest), "b");
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace tavilon
