// A small writer of compact JSON text (no white space), appending to a std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavilon {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, bytes
// that are not valid UTF-8 replaced by U+FFFD so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal text that reads back as the same double, with ".0" on whole numbers
// (12.0, 0.5, 1e21). The value must be finite.
void append_json_double(std::string& out, double value);

// The same digits written without an exponent (1000000000000000000000.0). The value must be
// finite.
std::string plain_double_text(double value);

// Appends code point `c` (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t c);

// Offset of the first byte of `text`, at or after `from`, that does not begin a valid UTF-8
// character; npos when all are valid.
size_t find_invalid_utf8(std::string_view text, size_t from = 0);
bool is_valid_utf8(std::string_view text);
// Each invalid stretch replaced by U+FFFD, as lossy UTF-8 decoders do.
std::string replace_invalid_utf8(std::string_view text);
// The same; valid text is handed back without a copy.
std::string replace_invalid_utf8(std::string&& text);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // Starts an object member: the separator when needed, the quoted key and a colon.
  void key(std::string_view name);
  // Whether the innermost open object or array already has a member or element.
  bool has_members() const { return !open_.empty() && open_.back(); }

  // Values, as members after key() or as array elements.
  void null_value();
  void bool_value(bool value);
  void int_value(int64_t value);
  void uint_value(uint64_t value);
  void double_value(std::optional<double> value);  // null when absent or not finite
  void string_value(std::string_view value);
  void optional_string_value(const std::optional<std::string>& value);
  void optional_int_value(const std::optional<int64_t>& value);
  void optional_bool_value(const std::optional<bool>& value);
  // Appends text that already is one JSON value.
  void raw_value(std::string_view json);

  // key() followed by the value.
  void field(std::string_view name, std::string_view value);
  void field(std::string_view name, const char* value) { field(name, std::string_view(value)); }
  void field(std::string_view name, const std::string& value) {
    field(name, std::string_view(value));
  }
  void field(std::string_view name, bool value);
  void field(std::string_view name, int64_t value);
  void field(std::string_view name, uint64_t value);
  void field(std::string_view name, const std::optional<std::string>& value);
  void field(std::string_view name, const std::optional<int64_t>& value);
  void field(std::string_view name, const std::optional<bool>& value);
  void field(std::string_view name, const std::optional<double>& value);
  void field(std::string_view name, const std::vector<std::string>& values);

 private:
  // Writes the comma before an array element or a member when one came before.
  void separate();

  std::string& out_;
  std::vector<bool> open_;  // per open container: has it a member yet
  bool after_key_ = false;
};

}  // namespace tavilon
