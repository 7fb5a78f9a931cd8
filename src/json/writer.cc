/*
 * Produces JSON text: helpers that check and repair UTF-8, escape strings and print doubles in
 * shortest round-trip form, and JsonWriter, which appends tokens to its out_ buffer. Each value
 * and key goes through separate(), which decides on a comma from open_, a stack with one flag per
 * open object or array telling whether it has a member yet, and after_key_, set by key() so the
 * value after it gets none. Callers must balance each begin with its end and give key() before
 * each value inside an object; the end calls add no comma.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "json/plain.h"

namespace tavilon {
namespace {

// Length of the valid UTF-8 sequence at text[i], or minus the length of the bytes to replace
// (the longest start of a valid sequence, at least one byte).
int utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int length;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A byte that cannot lead a sequence is replaced alone.
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    // Cut off by the end of the text: the k bytes present are replaced together.
    if (i + k >= text.size()) return -k;
    const unsigned char b = byte(i + k);
    // Only the second byte has the narrowed range; later ones just have to be continuation bytes.
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return length;
}

// The shortest round-trip digits of a finite, non-negative value and the power of ten of
// the first digit: value = 0.d1d2... * 10^(point), i.e. the decimal point sits after
// `point` digits.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal decompose(double value) {
  char buf[64];
  // Scientific form with no precision yields the shortest digits that read back to the same value,
  // e.g. 1234.5 gives "1.2345e+03", so digits "12345" and point 3 + 1 = 4.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, result.ptr - buf);
  const size_t e = text.find('e');
  Decimal d;
  for (const char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

void append_plain(std::string& out, const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  // Point at or past the last digit: digits "12" with point 5 give "12000.0", and zero gives
  // "0.0".
  if (d.point >= n) {
    out += d.digits;
    out.append(d.point - n, '0');
    out += ".0";
  } else if (d.point > 0) {
    out.append(d.digits, 0, d.point);
    out += '.';
    out.append(d.digits, d.point);
  } else {
    out += "0.";
    out.append(-d.point, '0');
    out += d.digits;
  }
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  // Encoded by range, e.g. 0xE9 becomes C3 A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t find_invalid_utf8(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    // Skip ASCII eight bytes at a time; most text is nothing else.
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A set high bit in any of the eight bytes sends the scan to the byte-wise path.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i >= text.size()) break;
    const int n = utf8_sequence(text, i);
    // The offset of the first byte of the bad stretch.
    if (n < 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) {
  return find_invalid_utf8(text) == std::string_view::npos;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t bad = find_invalid_utf8(text, i);
    if (bad == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, bad - i));
    out += "\xEF\xBF\xBD";
    // The length is negative here, so this skips the bad stretch: "E2 82 41" loses its first two
    // bytes to one U+FFFD and keeps "A".
    i = bad - utf8_sequence(text, bad);
  }
  return out;
}

std::string replace_invalid_utf8(std::string&& text) {
  // Valid text is handed back moved, without building a second string.
  if (is_valid_utf8(text)) return std::move(text);
  return replace_invalid_utf8(std::string_view(text));
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Copy a run of plain characters at once: most texts are nothing but.
    const size_t plain =
        json_plain_run_end(text.data() + i, text.data() + text.size()) - text.data();
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are checked, so the output holds valid UTF-8 even when the input does
    // not.
    if (c >= 0x80) {
      const int n = utf8_sequence(text, i);
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        i += -n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Any other byte below 0x80 is written unchanged.
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void append_json_double(std::string& out, double value) {
  // The sign bit is tested rather than a comparison so that -0.0 prints as "-0.0".
  if (std::signbit(value)) out += '-';
  const Decimal d = decompose(std::fabs(value));
  const int n = static_cast<int>(d.digits.size());
  // Plain notation up to 16 digits before the point and 4 zeros after it, like common
  // shortest-float printers; an exponent beyond that.
  if (d.point > -5 && d.point <= 16) {
    append_plain(out, d);
    return;
  }
  // Exponent form: 1e20 has digits "1" and point 21, giving "1e20"; 1.5e-7 has point -6, giving
  // "1.5e-7". 0.00001 (point -4) stays plain, 1e-6 (point -5) does not.
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
}

std::string plain_double_text(double value) {
  std::string out;
  if (std::signbit(value)) out += '-';
  // Never uses an exponent: 1e20 comes out with all twenty zeros and ".0".
  append_plain(out, decompose(std::fabs(value)));
  return out;
}

void JsonWriter::separate() {
  // The value right after a key needs no comma; the flag is spent here.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container and takes no comma.
  if (open_.empty()) return;
  // The first member only marks its container as non-empty; each later one is preceded by a comma.
  if (open_.back()) out_ += ',';
  open_.back() = true;
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  open_.push_back(false);
}

void JsonWriter::end_object() {
  out_ += '}';
  // The container's flag is dropped without calling separate(): the comma before the container
  // itself was written when it began.
  open_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  open_.push_back(false);
}

void JsonWriter::end_array() {
  out_ += ']';
  open_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::null_value() {
  separate();
  out_ += "null";
}

void JsonWriter::bool_value(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::int_value(int64_t value) {
  separate();
  out_ += std::to_string(value);
}

void JsonWriter::uint_value(uint64_t value) {
  separate();
  out_ += std::to_string(value);
}

void JsonWriter::double_value(std::optional<double> value) {
  separate();
  // An empty value and NaN or infinity all become null, as JSON has no form for them.
  if (value && std::isfinite(*value)) {
    append_json_double(out_, *value);
  } else {
    out_ += "null";
  }
}

void JsonWriter::string_value(std::string_view value) {
  separate();
  append_json_string(out_, value);
}

void JsonWriter::optional_string_value(const std::optional<std::string>& value) {
  if (value) {
    string_value(*value);
  } else {
    null_value();
  }
}

void JsonWriter::optional_int_value(const std::optional<int64_t>& value) {
  if (value) {
    int_value(*value);
  } else {
    null_value();
  }
}

void JsonWriter::optional_bool_value(const std::optional<bool>& value) {
  if (value) {
    bool_value(*value);
  } else {
    null_value();
  }
}

void JsonWriter::raw_value(std::string_view json) {
  separate();
  // The text is appended as given after the comma handling, so it must already be one well-formed
  // JSON value.
  out_ += json;
}

void JsonWriter::field(std::string_view name, std::string_view value) {
  // key() sets after_key_, so the value written next gets no comma.
  key(name);
  string_value(value);
}

void JsonWriter::field(std::string_view name, bool value) {
  key(name);
  bool_value(value);
}

void JsonWriter::field(std::string_view name, int64_t value) {
  key(name);
  int_value(value);
}

void JsonWriter::field(std::string_view name, uint64_t value) {
  key(name);
  uint_value(value);
}

void JsonWriter::field(std::string_view name, const std::optional<std::string>& value) {
  key(name);
  optional_string_value(value);
}

void JsonWriter::field(std::string_view name, const std::optional<int64_t>& value) {
  key(name);
  optional_int_value(value);
}

void JsonWriter::field(std::string_view name, const std::optional<bool>& value) {
  key(name);
  optional_bool_value(value);
}

void JsonWriter::field(std::string_view name, const std::optional<double>& value) {
  key(name);
  double_value(value);
}

void JsonWriter::field(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  begin_array();
  // The strings take their commas from the new array's own flag, not from the enclosing object.
  for (const std::string& value : values) string_value(value);
  end_array();
}

}  // namespace tavilon
