// A small strict pull reader of JSON text (RFC 8259). The record readers take values straight
// out of the text with it, so no document tree is built and unknown values are skipped
// without copying.
//
// Every call returns false on failure; the first failure is kept (message with line and
// column) and every later call fails at once, so a reading loop may check ok() only once at
// its end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tavilon {

class JsonReader {
 public:
  enum class Kind { kNone, kObject, kArray, kString, kNumber, kBool, kNull };
  // Nesting deeper than this fails rather than risk the stack.
  static constexpr int kMaxDepth = 128;
  // The most of a string's bytes an error text quotes.
  static constexpr size_t kNamedBytes = 100;

  // The reader views `text`, which must outlive it.
  explicit JsonReader(std::string_view text);
  explicit JsonReader(const char* text) : JsonReader(std::string_view(text)) {}
  JsonReader(std::string&&) = delete;  // would dangle
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool ok() const { return !failed_; }
  // The first failure's message, "... at line L column C".
  const std::string& error() const { return error_; }

  // The kind of the next value, after white space; kNone at the end of the text, at a byte
  // that starts no value, or after a failure.
  Kind peek();

  // Objects: begin_object(), then next_key() until it returns false at the closing "}".
  // The key view stays valid until the object's next key or its end: reading its value, and
  // the keys inside it, leaves it be.
  bool begin_object();
  bool next_key(std::string_view* key);
  // Arrays: begin_array(), then next_element() before each element until it returns false
  // at the closing "]".
  bool begin_array();
  bool next_element();

  bool read_string(std::string* out);
  bool read_bool(bool* out);
  // Integers only: a fraction, an exponent, minus zero or a value out of range fails.
  bool read_json_int(int64_t* out);
  bool read_json_uint(uint64_t* out);
  // Any well-formed number, however large or precise, as it stands in the text (a view into
  // it): for readers that keep a value as text rather than as a number.
  bool read_number_text(std::string_view* out);
  bool read_null();
  // Skips one well-formed value of any kind.
  bool skip_value();
  // Skips one well-formed value and views its text (without the white space around it), so
  // a caller can index an object's members first and read them later in an order of its own.
  bool read_raw(std::string_view* out);
  // Reads one object, keeping each member's text (as read_raw gives it) by key; a key given
  // twice keeps its last value. The views point into the text.
  bool read_members(std::map<std::string, std::string_view, std::less<>>* out);
  // Only white space remains.
  bool expect_end();

  // How far into its text the reader has read.
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  // The text before offset() is not looked at again, so its caller may let go of it: an error
  // later still names its line and column, counted from here. (Between values only: a key's
  // view points into the text.)
  void forget_read_text();

  // Records a failure at the start of the next value (the first failure wins); returns false.
  bool fail(std::string_view message);
  // Fails with "invalid type: <what the next value is>, expected <expected>".
  bool fail_type(std::string_view expected);
  // How error texts name the next value, without reading it: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"a\\\"b\"" (escaped; one longer than
  // kNamedBytes by its start and "…"), "sequence", "map".
  // Integers out of the 64-bit ranges and numbers with a fraction or exponent are named by the
  // nearest double, in its shortest plain form ("1e21" is "floating point
  // `1000000000000000000000.0`"); one too large for a double as it is written ("floating point
  // `1e400`").
  std::string describe_next();

 private:
  void skip_ws();
  bool fail_at(const char* at, std::string_view message);
  bool expect_byte(char c, std::string_view what);
  bool literal(std::string_view word);
  // Reads the string at p_ (a quote). Without escapes `*text` views the input; with them it
  // views `buf`, which holds the decoded text.
  bool scan_string(std::string& buf, std::string_view* text);
  bool scan_escape(const char*& p, std::string& buf);
  struct Number {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool integral = true;  // no fraction, no exponent
  };
  bool scan_number(Number* n);
  // The magnitude of an integral number; false when it exceeds 2^64 - 1.
  static bool magnitude(const Number& n, uint64_t* out);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // Where forget_read_text() was last called, and the line that holds it: an error's line and
  // column are counted from there.
  const char* counted_ = begin_;
  int counted_line_ = 1;
  const char* counted_line_start_ = begin_;
  int depth_ = 0;
  std::array<bool, kMaxDepth + 1> first_{};  // no member read yet, per open container
  bool failed_ = false;
  std::string error_;
  std::string scratch_;
  // Keys that held escapes, unescaped, one per open object, so that a key outlives the keys
  // inside its value. Made at the first such key; most texts have none.
  std::unique_ptr<std::array<std::string, kMaxDepth + 1>> keys_;
};

}  // namespace tavilon
