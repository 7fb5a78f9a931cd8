/*
 * Tests JsonReader, a pull reader that a caller drives over one text. The caller opens objects and
 * arrays, steps through keys and elements, reads typed values or skips them, and calls expect_end
 * to check that nothing follows. The tests cover strict grammar, unescaping, integer ranges and
 * type-error messages with line and column. They also check that the first error sticks and later
 * calls then fail, that nesting depth is bounded, and that on randomly damaged texts the reader
 * accepts exactly what nlohmann::json::accept accepts.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavilon {
namespace {

// Whether `text` is one well-formed JSON value, skipped whole.
bool well_formed(std::string_view text) {
  JsonReader r(text);
  // skip_value consumes a single value. expect_end then fails unless only white space remains,
  // which is how "{} {}" and "{} x" are rejected even though the first value skips cleanly.
  return r.skip_value() && r.expect_end();
}

TEST(JsonReaderTest, AcceptsStrictJson) {
  const char* cases[] = {
      "{}",
      "[]",
      " \t\r\n{ \"a\" : [1, -2, 3.5, -0.0, 1e10, 1E-2, 2.5e+3], \"b\": {\"c\": null} } \n",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "h\u00e9llo w\u00f6rld"])",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "0",
      "-0",
      "true",
      "false",
      "null",
  };
  // The cases mix outer white space, every short escape, a surrogate pair written as escapes, raw
  // multibyte UTF-8 and bare scalars. The << text names the failing case in the test output.
  for (const char* text : cases) EXPECT_TRUE(well_formed(text)) << text;
}

TEST(JsonReaderTest, RejectsWhatStrictJsonForbids) {
  const char* cases[] = {
      "",
      "   ",
      "{",
      "[1, 2",
      "{\"a\": 1,}",
      "[1, 2,]",
      "[,]",
      "{a: 1}",
      "{'a': 1}",
      "{\"a\" 1}",
      "{\"a\": 1 \"b\": 2}",
      "// comment\n{}",
      "{} {}",
      "{} x",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "NaN",
      "tru",
      "nul",
      "True",
      "\"unterminated",
      "\"raw\ttab\"",
      "\"raw\nnewline\"",
      R"("\x")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\ud800")",
      R"("\ud800\u0041")",
      R"("\udc00")",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF5\x80\x80\x80\"",
  };
  // Both "" and "   " fail because skip_value finds no value at all. Every other case breaks
  // exactly one rule: unclosed containers, trailing or missing commas, unquoted keys, comments,
  // leading zeros, a bare dot or sign, misspelt literals, raw control bytes inside strings, bad
  // escapes, unpaired surrogates and malformed UTF-8.
  for (const char* text : cases) EXPECT_FALSE(well_formed(text)) << text;
}

TEST(JsonReaderTest, UnescapesStringsWithSurrogatePairs) {
  struct Case {
    const char* json;
    std::string text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"tail \xE2\x80\x94 net\"", "tail \xE2\x80\x94 net"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    // Seeding out with "previous" shows that read_string replaces its target rather than appending
    // to it. The empty-string case must come out as "".
    std::string out = "previous";
    ASSERT_TRUE(r.read_string(&out)) << c.json << ": " << r.error();
    EXPECT_EQ(out, c.text) << c.json;
  }
}

// Long strings are scanned many bytes at a time: every special byte must be seen wherever
// it falls.
TEST(JsonReaderTest, SpecialBytesAtEveryOffsetOfLongStrings) {
  // Head lengths 0 to 39 put each special byte at every offset from 1 to 40 past the opening
  // quote. A 20-byte tail keeps bytes after it in each case.
  for (size_t k = 0; k < 40; ++k) {
    const std::string head(k, 'a'), tail(20, 'b');
    std::string out;
    const std::string escaped = "\"" + head + "\\n" + tail + "\"";
    JsonReader r1(escaped);
    ASSERT_TRUE(r1.read_string(&out)) << k;
    EXPECT_EQ(out, head + "\n" + tail);
    const std::string wide = "\"" + head + "\xC3\xA9" + tail + "\"";
    JsonReader r2(wide);
    ASSERT_TRUE(r2.read_string(&out)) << k;
    EXPECT_EQ(out, head + "\xC3\xA9" + tail);
    // A quote inside ends the string early, so read_string yields only head. The rest of the text
    // is left unread and is not checked here.
    const std::string early = "\"" + head + "\"" + tail + "\"";
    JsonReader r3(early);
    ASSERT_TRUE(r3.read_string(&out)) << k;
    EXPECT_EQ(out, head);
    // Two raw control bytes and two bytes that cannot form valid UTF-8 at that point; each must
    // make read_string fail wherever it lands.
    for (const char* bad : {"\x01", "\x1F", "\xFF", "\xC3"}) {
      const std::string text = "\"" + head + bad + tail + "\"";
      JsonReader r(text);
      EXPECT_FALSE(r.read_string(&out)) << k;
    }
  }
}

TEST(JsonReaderTest, KeysAreUnescapedBeforeUse) {
  JsonReader r(R"({"\u0049D": 1, "plain": 2})");
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  ASSERT_TRUE(r.next_key(&key));
  EXPECT_EQ(key, "ID");
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_key(&key));
  EXPECT_EQ(key, "plain");
  ASSERT_TRUE(r.skip_value());
  // At '}' next_key returns false without recording an error, so ok() stays true and the object is
  // closed.
  EXPECT_FALSE(r.next_key(&key));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.expect_end());
}

TEST(JsonReaderTest, SignedIntegers) {
  struct Case {
    const char* json;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"-0", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
      {"null", false, 0},
      {"true", false, 0},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    int64_t v = 42;
    // read_json_int accepts only a plain integer lexeme that fits int64. It rejects "-0" and any
    // fraction or exponent, even one whose value is integral, such as "1.0" or "1e3". v starts at
    // 42, and its value is checked only on success.
    EXPECT_EQ(r.read_json_int(&v), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.json;
    }
    // A failed integer read also puts the reader into its error state, so ok() agrees with the
    // returned value.
    EXPECT_EQ(r.ok(), c.ok) << c.json;
  }
}

TEST(JsonReaderTest, UnsignedIntegers) {
  struct Case {
    const char* json;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"1.5", false, 0},
      {"2E2", false, 0},
      {"\"1\"", false, 0},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    uint64_t v = 42;
    // Unsigned reads reject any minus sign, including "-0", and anything past
    // 18446744073709551615.
    EXPECT_EQ(r.read_json_uint(&v), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.json;
    }
  }
}

TEST(JsonReaderTest, NumberTextAsItStands) {
  struct Case {
    const char* json;
    const char* text;  // nullptr: fails
  } cases[] = {
      {"0", "0"},          {"-0", "-0"},
      {"1.50", "1.50"},    {"1e400", "1e400"},
      {"-2E-2 ", "-2E-2"}, {"184467440737095516160000", "184467440737095516160000"},
      {"01", nullptr},     {"1.", nullptr},
      {"\"1\"", nullptr},  {"null", nullptr},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    std::string_view text;
    // read_number_text validates a number's grammar but returns its lexeme unconverted, so "1e400"
    // and a 24-digit integer pass. The trailing space in "-2E-2 " is not in the view; expect_end
    // consumes it.
    const bool read = r.read_number_text(&text) && r.expect_end();
    EXPECT_EQ(read, c.text != nullptr) << c.json;
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.json;
    }
  }
}

// A reader keeps an object's key while its value is read, however deep and whatever keys the
// value holds: a caller may take it after the value.
TEST(JsonReaderTest, AKeyOutlivesTheKeysInsideItsValue) {
  struct Case {
    const char* json;
    const char* first;  // the outer object's first key, as read after its value
  } cases[] = {
      {R"({"\u0041": {"\u0042": {"\u0043": 1}}, "D": 2})", "A"},
      {R"({"\u0041": [{"\u0042": 1}, {"\u0043": {}}], "D": 2})", "A"},
      {R"({"AKeyLongerThanAShortString\u0021": {"AndAKeyInsideItLongerStill\u0021": 1,
           "AndAnotherOneLongerThanBothOfThem\u0021": 2}, "D": 2})",
       "AKeyLongerThanAShortString!"},
      {R"({"plain": {"\u0042": 1}, "D": 2})", "plain"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    ASSERT_TRUE(r.begin_object());
    std::string_view first;
    ASSERT_TRUE(r.next_key(&first));
    std::string_view inner;
    // peek reports the next value's kind without consuming it. Objects are walked key by key here
    // so that inner keys are unescaped while the outer key is still held.
    if (r.peek() == JsonReader::Kind::kObject) {
      // Read by hand, as the record readers do, and skipped.
      ASSERT_TRUE(r.begin_object());
      while (r.next_key(&inner)) ASSERT_TRUE(r.skip_value());
    } else {
      ASSERT_TRUE(r.skip_value());
    }
    // first is compared only after the whole value has been consumed. Inner escaped and long keys
    // must not have reused the storage that first points into.
    EXPECT_EQ(first, c.first) << c.json;
    std::string_view second;
    ASSERT_TRUE(r.next_key(&second));
    EXPECT_EQ(second, "D");
    ASSERT_TRUE(r.skip_value());
    EXPECT_FALSE(r.next_key(&second));
    EXPECT_TRUE(r.expect_end()) << r.error();
  }
}

TEST(JsonReaderTest, WrongKindNamesWhatWasFoundAndWhere) {
  JsonReader r("{\n  \"a\": null\n}");
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  ASSERT_TRUE(r.next_key(&key));
  std::string out;
  EXPECT_FALSE(r.read_string(&out));
  // Column 8 is the 1-based byte column of the null in `  "a": null`: two spaces, the quote, a,
  // the quote, the colon and a space come before it. The message names the kind found and the kind
  // expected.
  EXPECT_EQ(r.error(), "invalid type: null, expected a string at line 2 column 8");
}

// A reader whose caller lets go of the text it has read names an error's place as before,
// without looking back there: here that text is overwritten once it is forgotten.
TEST(JsonReaderTest, AnErrorAfterTheReadTextIsForgottenNamesItsPlaceAsBefore) {
  const std::string json = "{\n  \"a\": [1,\n 2],\n  \"b\": {\"c\": 3},\n  \"d\": [4, \"x\"]\n}";
  // The lambda walks the top-level keys and skips each value. At "d" it reads integers until the
  // string "x" makes read_json_int fail. between runs after each value that completed.
  const auto read_until_failure = [](JsonReader& r, const std::function<void()>& between) {
    std::string_view key;
    r.begin_object();
    while (r.next_key(&key)) {
      if (key == "d") {
        r.begin_array();
        int64_t n = 0;
        while (r.next_element() && r.read_json_int(&n)) between();
        return;
      }
      r.skip_value();
      between();
    }
  };
  JsonReader whole(json);
  read_until_failure(whole, [] {});
  EXPECT_EQ(whole.error(), "invalid type: string \"x\", expected i64 at line 5 column 12");

  std::string text = json;
  JsonReader forgetting(text);
  read_until_failure(forgetting, [&] {
    forgetting.forget_read_text();
    // offset() is the reader's byte position in text. Zeroing everything before it means any later
    // rescan of earlier bytes would see NULs, so matching errors show that line and column were
    // kept as reading went.
    std::fill(text.begin(), text.begin() + static_cast<ptrdiff_t>(forgetting.offset()), '\0');
  });
  EXPECT_EQ(forgetting.error(), whole.error());
}

TEST(JsonReaderTest, DescribesEachKindInTypeErrors) {
  struct Case {
    const char* json;
    const char* found;
  } cases[] = {
      {"true", "boolean `true`"},      {"\"x\"", "string \"x\""}, {"15", "integer `15`"},
      {"1.5", "floating point `1.5`"}, {"[1]", "sequence"},       {"{}", "map"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    EXPECT_FALSE(r.fail_type("struct Peer"));
    EXPECT_EQ(r.error(), std::string("invalid type: ") + c.found +
                             ", expected struct Peer at line 1 column 1");
  }
}

// The one way error texts name a value: numbers as the nearest integer or double, strings
// escaped; naming does not move the reader.
TEST(JsonReaderTest, DescribeNextNamesTheValueWithoutReadingIt) {
  struct Case {
    const char* json;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {" false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-0", "integer `0`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"2.0", "floating point `2.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"1E2", "floating point `100.0`"},
      {"0.001", "floating point `0.001`"},
      {"1e400", "floating point `1e400`"},
      {"-2E308", "floating point `-2E308`"},
      {"1e-400", "floating point `0.0`"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {R"("\u0001\u007f")", R"(string "\u{1}\u{7f}")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    EXPECT_EQ(r.describe_next(), c.found) << c.json;
    EXPECT_TRUE(r.skip_value()) << c.json;
    // Skipping and then expecting the end after describe_next shows that naming left the reader at
    // the value's start.
    EXPECT_TRUE(r.expect_end()) << c.json;
  }
  // A long string by its start, cut where a character starts: a message is read, and a text of
  // megabytes must not cost its size again in one.
  const struct {
    std::string json;
    std::string found;
  } long_ones[] = {
      {"\"" + std::string(1 << 20, 'a') + "\"", "string \"" + std::string(100, 'a') + "…\""},
      {"\"" + std::string(99, 'a') + "\u00e9" + std::string(100, 'b') + "\"",
       "string \"" + std::string(99, 'a') + "…\""},
  };
  for (const auto& c : long_ones) {
    JsonReader r(c.json);
    EXPECT_EQ(r.describe_next(), c.found);
    EXPECT_TRUE(r.skip_value());
  }
}

TEST(JsonReaderTest, ReadRawViewsOneValueWithoutItsWhiteSpace) {
  JsonReader r(R"({"a" : [1, {"b": "}"}] , "c":"x\"y" ,"d": -1.5e3 })");
  ASSERT_TRUE(r.begin_object());
  std::vector<std::string> seen;
  std::string_view key;
  while (r.next_key(&key)) {
    const std::string name(key);
    std::string_view raw;
    // read_raw returns the exact source bytes of one value, keeping its inner spacing but not the
    // spacing around it. The '}' inside a string does not close the object.
    ASSERT_TRUE(r.read_raw(&raw)) << r.error();
    seen.push_back(name + "=" + std::string(raw));
  }
  ASSERT_TRUE(r.expect_end()) << r.error();
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a=[1, {"b": "}"}])", R"(c="x\"y")", "d=-1.5e3"}));

  JsonReader broken(R"([1, 2)");
  std::string_view raw = "untouched";
  // On failure read_raw leaves its output untouched.
  EXPECT_FALSE(broken.read_raw(&raw));
  EXPECT_EQ(raw, "untouched");
}

TEST(JsonReaderTest, FirstFailureIsKeptAndLaterCallsFail) {
  JsonReader r("[1, x, 2]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element());
  EXPECT_FALSE(r.skip_value());
  const std::string first = r.error();
  // Column 5 is the x in "[1, x". It is the first error, and it is kept.
  EXPECT_NE(first.find("line 1 column 5"), std::string::npos) << first;
  EXPECT_FALSE(r.next_element());
  EXPECT_FALSE(r.fail("another"));
  // After the first failure, next_element and fail both return false, and the stored error stays
  // the first one.
  EXPECT_EQ(r.error(), first);
}

TEST(JsonReaderTest, NestingIsLimited) {
  const int limit = JsonReader::kMaxDepth;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  // Exactly kMaxDepth nested arrays pass; one more fails.
  EXPECT_TRUE(well_formed(ok));
  const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_FALSE(well_formed(deep));
  // Far deeper than any stack would survive if the reader recursed without a limit.
  const std::string hostile = std::string(1'000'000, '[');
  JsonReader r(hostile);
  EXPECT_FALSE(r.skip_value());
  // The error names the recursion limit rather than unterminated input. The depth check therefore
  // fires as brackets open, long before the text ends.
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos) << r.error();
}

// Thousands of damaged texts: our reader must accept exactly what a second strict reader
// accepts, and never crash or hang on the rest.
TEST(JsonReaderTest, AgreesWithAnotherStrictReaderOnDamagedTexts) {
  const std::string base =
      R"({"a": [1, -2.5, 3e2, true, false, null], "b\u00e9": {"c": "x\"y", "d": []},)"
      R"( "e": "\ud83d\ude00 caf\u00e9", "f": {}})";
  const std::string alphabet = "{}[]\",:-+.0123456789eEtrufalsn\\u \t\n/x\x01\xC3\xA9";
  uint32_t seed = 12345;
  // A 32-bit linear congruential step wraps through uint32_t overflow. The fixed seed makes every
  // run damage the texts the same way.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    // Each text gets one to three edits, each replacing, erasing or inserting a single byte.
    // Inserted bytes come from alphabet, which holds grammar characters, escapes, white space, a
    // control byte and non-ASCII bytes.
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = next() % text.size();
      switch (next() % 3) {
        case 0:
          text[at] = alphabet[next() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, alphabet[next() % alphabet.size()]);
      }
    }
    const bool ours = well_formed(text);
    const bool theirs = nlohmann::json::accept(text);
    // ASSERT stops at the first disagreement and prints the damaged text.
    ASSERT_EQ(ours, theirs) << text;
    accepted += ours;
  }
  // Without some accepted texts, agreement could hold just because both readers reject everything.
  EXPECT_GT(accepted, 100);  // the damage leaves some texts well-formed
}

}  // namespace
}  // namespace tavilon
