/*
 * Tests the JSON output helpers: string quoting and escaping, replacement of invalid UTF-8
 * (replace_invalid_utf8, is_valid_utf8, find_invalid_utf8), shortest round-trip double text,
 * exponent-free double text, and JsonWriter's comma placement in nested containers. nlohmann::json
 * serves as an independent check that output parses and reads back.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavilon {
namespace {

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(AppendJsonString, Escapes) {
  EXPECT_EQ(json_quoted(""), R"("")");
  EXPECT_EQ(json_quoted("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(json_quoted("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  EXPECT_EQ(json_quoted(std::string("\x00\x1f\x7f", 3)), "\"\\u0000\\u001f\x7f\"");
  EXPECT_EQ(json_quoted("Zürich €𝄞"), "\"Zürich €𝄞\"");
}

TEST(AppendJsonString, InvalidUtf8BecomesReplacementCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xc3", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xe2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // one replacement for the stretch
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quoted(c.in), "\"" + c.out + "\"");
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out);
    EXPECT_FALSE(is_valid_utf8(c.in));
    // Each invalid stretch becomes replacement bytes, so the quoted result always parses. A
    // truncated sequence gets one, while overlong, surrogate and out-of-range forms get one per
    // byte.
    EXPECT_TRUE(nlohmann::json::accept(json_quoted(c.in)));
  }
  EXPECT_TRUE(is_valid_utf8("Zürich €𝄞"));
}

constexpr char kRep[] = "\xEF\xBF\xBD";

TEST(ReplaceInvalidUtf8Test, KeepsValidTextUnchanged) {
  const std::string text = "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xB5s";
  EXPECT_EQ(replace_invalid_utf8(text), text);
  EXPECT_EQ(replace_invalid_utf8(std::string(text)), text);
  // A NUL byte is valid UTF-8 and is kept.
  EXPECT_EQ(replace_invalid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(ReplaceInvalidUtf8Test, ReplacesEachMaximalInvalidPiece) {
  const std::string r = kRep;
  struct Case {
    std::string in;
    std::string out;
  };
  // A lead byte with a valid prefix of continuation bytes is replaced once. The first byte that
  // cannot continue it ends the stretch and is judged afresh, so in "\xE2\x28\xA1" the '('
  // survives between two replacements.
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
      {"012345678901234\xFF"
       "9",
       "012345678901234" + r + "9"},
      {"0123456789abcdef\xC3\xA9\x80", "0123456789abcdef\xC3\xA9" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(std::string_view(c.in)), c.out) << c.in;
    // The std::string overload must give the same result as the string_view one.
    EXPECT_EQ(replace_invalid_utf8(std::string(c.in)), c.out) << c.in;  // the form that may move
  }
}

TEST(FindInvalidUtf8Test, FindsTheFirstBadByteFromAnOffset) {
  const std::string text = "abcdefghij\xC3\xA9klmnop\xFFq\xE2\x82";
  // Offset 18 is the \xFF: ten ASCII bytes, a two-byte character and six more ASCII bytes come
  // before it. Starting from 19 skips the q and finds the truncated sequence at 20.
  EXPECT_EQ(find_invalid_utf8(text), 18u);
  EXPECT_EQ(find_invalid_utf8(text, 19), 20u);  // the truncated sequence at the end
  EXPECT_EQ(find_invalid_utf8("only \xE2\x82\xAC ascii and euro"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8(""), std::string_view::npos);
}

std::string double_text(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

TEST(AppendJsonDouble, ShortestForms) {
  EXPECT_EQ(double_text(0.0), "0.0");
  // Integral values gain ".0" so they read back as doubles, and negative zero keeps its sign.
  EXPECT_EQ(double_text(-0.0), "-0.0");
  EXPECT_EQ(double_text(12.0), "12.0");
  EXPECT_EQ(double_text(-1.5), "-1.5");
  EXPECT_EQ(double_text(0.0001), "0.0001");
  EXPECT_EQ(double_text(0.00001), "0.00001");
  // Plain notation holds down to 0.00001 and up to 1e15. Beyond those, the exponent form is used,
  // with no '+' and no padding.
  EXPECT_EQ(double_text(0.000001), "1e-6");
  EXPECT_EQ(double_text(1.25e-7), "1.25e-7");
  EXPECT_EQ(double_text(1e15), "1000000000000000.0");
  EXPECT_EQ(double_text(1e16), "1e16");
  EXPECT_EQ(double_text(123456.789), "123456.789");
  EXPECT_EQ(double_text(std::numeric_limits<double>::max()), "1.7976931348623157e308");
  EXPECT_EQ(double_text(5e-324), "5e-324");
}

TEST(AppendJsonDouble, ReadsBackExactly) {
  // Fixed seeds make the 20000 values repeatable. Each text must read back to exactly the same
  // double through both strtod and nlohmann.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(0, 1);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    const std::string text = double_text(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
  }
}

TEST(PlainDoubleText, NeverAnExponent) {
  // Values that append_json_double would give an exponent come out in full decimal digits here.
  EXPECT_EQ(plain_double_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(plain_double_text(1.5e-7), "0.00000015");
  EXPECT_EQ(plain_double_text(-2.0), "-2.0");
}

TEST(JsonWriter, SeparatorsInNestedContainers) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // The writer appends to out with no white space and puts commas only between items at each
  // level. field writes the key and value together.
  w.field("a", int64_t{-1});
  w.key("b");
  w.begin_array();
  w.int_value(1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null_value();
  w.end_array();
  w.field("c", std::vector<std::string>{"x", "y"});
  w.field("d", uint64_t{18446744073709551615u});
  // An empty optional writes null, and a vector writes an array.
  w.field("e", std::optional<std::string>());
  w.field("f", std::optional<bool>(false));
  w.field("g", "text");
  w.key("h");
  // raw_value inserts its text verbatim as the value.
  w.raw_value("{\"z\":1}");
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"a":-1,"b":[1,{},[],null],"c":["x","y"],"d":18446744073709551615,"e":null,"f":false,"g":"text","h":{"z":1}})");
}

}  // namespace
}  // namespace tavilon
