/*
 * Reads JSON by pulling values: each call skips white space, checks the next value's kind with
 * peek(), scans it in place and advances p_, and only the first failure is recorded, with its line
 * and column. Strings are scanned a plain run at a time with json_plain_run_end, and UTF-8 is
 * validated along the way. Escapes are decoded into a buffer only once one appears, so an
 * unescaped string stays a view into the text. Objects and arrays keep a per-depth first_ flag to
 * place commas, and escaped keys are parked per depth in keys_ so that later scans into scratch_
 * leave them intact. Numbers are checked against the JSON grammar before any conversion, and
 * describe_next names a wrong value for error texts.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "json/plain.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace tavilon {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of one hex digit in either case, or -1, which read_hex4 takes as a failed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The second byte's bounds narrow for four leads so that overlong forms (E0, F0), UTF-16
  // surrogates (ED) and code points above U+10FFFF (F4) fail; any other lead, C0, C1 and F5 to FF
  // included, gives 0. E.g. E2 82 AC: the lead is in E0..EF, 0x82 is within 80..BF and 0xAC is a
  // continuation byte, so 3.
  const unsigned char c = p[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text fails rather than reading past it.
  if (end - p < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

// A string as the error texts show it: quoted, with quotes, backslashes and control bytes
// escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The double nearest a well-formed number, whatever the locale; beyond the range, infinity or
// zero.
double nearest_double(const char* begin, const char* end) {
  double value = 0;
  // std::from_chars ignores the locale, and on out-of-range it leaves `value` unchanged, so the
  // sign and size are set below.
  const auto [rest, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view text(begin, static_cast<size_t>(end - begin));
    // The text is a well-formed number, so a minus after the exponent mark means a negative
    // exponent: "1e400" gives infinity and "-1e-400" gives minus zero.
    const bool tiny = text.find("e-") != text.npos || text.find("E-") != text.npos;
    const double magnitude = tiny ? 0.0 : HUGE_VAL;
    value = *begin == '-' ? -magnitude : magnitude;
  }
  return value;
}

}  // namespace

JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

void JsonReader::skip_ws() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
}

void JsonReader::forget_read_text() {
  // Each byte is counted once across calls, since counting resumes where the last call stopped.
  for (const char* q = counted_; q < p_; ++q) {
    if (*q == '\n') {
      ++counted_line_;
      counted_line_start_ = q + 1;
    }
  }
  counted_ = p_;
}

bool JsonReader::fail_at(const char* at, std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  // Counted on from the last forget_read_text(); a place before it (none is) from the start.
  const bool before = at < counted_;
  int line = before ? 1 : counted_line_;
  const char* line_start = before ? begin_ : counted_line_start_;
  for (const char* q = before ? begin_ : counted_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_.assign(message);
  error_ += " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
  return false;
}

bool JsonReader::fail(std::string_view message) {
  if (failed_) return false;
  // White space is skipped first so that the message names the start of the next value, not the
  // gap before it.
  skip_ws();
  return fail_at(p_, message);
}

JsonReader::Kind JsonReader::peek() {
  if (failed_) return Kind::kNone;
  skip_ws();
  if (p_ == end_) return Kind::kNone;
  // The kind comes from the first byte alone; a bad literal such as `tru`, or a bad number, is
  // found only when it is read.
  switch (*p_) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    case '-':
      return Kind::kNumber;
    default:
      return is_digit(*p_) ? Kind::kNumber : Kind::kNone;
  }
}

bool JsonReader::expect_byte(char c, std::string_view what) {
  skip_ws();
  if (p_ == end_) return fail_at(p_, std::string("EOF while parsing ") + std::string(what));
  if (*p_ != c) return fail_at(p_, std::string("expected `") + c + "` in " + std::string(what));
  ++p_;
  return true;
}

bool JsonReader::begin_object() {
  if (failed_) return false;
  if (peek() != Kind::kObject) return fail_type("a map");
  // The depth check comes before the brace is consumed, so depth_ never exceeds kMaxDepth and
  // first_ stays in range.
  if (depth_ == kMaxDepth) return fail("recursion limit exceeded");
  ++p_;
  first_[++depth_] = true;
  return true;
}

bool JsonReader::next_key(std::string_view* key) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
  // The end of the object returns false with ok() still true; callers tell the end from a failure
  // by ok().
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return false;
  }
  // Every key after the first must follow a comma; `{"a":1,}` fails at the brace as a trailing
  // comma.
  if (!first_[depth_]) {
    if (*p_ != ',') return fail_at(p_, "expected `,` or `}`");
    ++p_;
    skip_ws();
  }
  first_[depth_] = false;
  if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
  if (*p_ != '"') {
    return fail_at(p_, *p_ == '}' ? "trailing comma" : "key must be a string");
  }
  if (!scan_string(scratch_, key)) return false;
  if (key->data() == scratch_.data()) {  // unescaped into scratch_, which the value may reuse
    // skip_value overwrites scratch_ when it scans a string value, so an escaped key is swapped
    // into its own depth's slot to keep the view valid; nested objects use deeper slots and leave
    // it be.
    if (!keys_) keys_ = std::make_unique<std::array<std::string, kMaxDepth + 1>>();
    std::string& kept = (*keys_)[depth_];
    kept.swap(scratch_);
    *key = kept;
  }
  return expect_byte(':', "an object");
}

bool JsonReader::begin_array() {
  if (failed_) return false;
  if (peek() != Kind::kArray) return fail_type("a sequence");
  if (depth_ == kMaxDepth) return fail("recursion limit exceeded");
  ++p_;
  first_[++depth_] = true;
  return true;
}

bool JsonReader::next_element() {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_at(p_, "EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (*p_ != ',') return fail_at(p_, "expected `,` or `]`");
    ++p_;
    skip_ws();
    // `[1,]` fails here, at the bracket, as a trailing comma.
    if (p_ != end_ && *p_ == ']') return fail_at(p_, "trailing comma");
  }
  first_[depth_] = false;
  return true;
}

bool JsonReader::scan_escape(const char*& p, std::string& buf) {
  // p is at the backslash.
  if (end_ - p < 2) return fail_at(end_, "EOF while parsing a string");
  const char c = p[1];
  p += 2;
  switch (c) {
    case '"':
      buf.push_back('"');
      return true;
    case '\\':
      buf.push_back('\\');
      return true;
    case '/':
      buf.push_back('/');
      return true;
    case 'b':
      buf.push_back('\b');
      return true;
    case 'f':
      buf.push_back('\f');
      return true;
    case 'n':
      buf.push_back('\n');
      return true;
    case 'r':
      buf.push_back('\r');
      return true;
    case 't':
      buf.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      // The failure points at the letter after the backslash.
      return fail_at(p - 1, "invalid escape");
  }
  auto read_hex4 = [&](const char* q, uint32_t* v) {
    if (end_ - q < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(q[i]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<uint32_t>(h);
    }
    *v = r;
    return true;
  };
  uint32_t cp;
  // Four hex digits must follow; fewer of them before the end, or a non-hex byte, fails at the
  // first of them.
  if (!read_hex4(p, &cp)) return fail_at(p, "invalid escape");
  p += 4;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(p - 6, "lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low;
    if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, &low) || low < 0xDC00 ||
        low > 0xDFFF) {
      return fail_at(p - 6, "lone leading surrogate in hex escape");
    }
    p += 6;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(buf, cp);
  return true;
}

bool JsonReader::scan_string(std::string& buf, std::string_view* text) {
  // p_ is at the opening quote.
  const char* p = p_ + 1;
  const char* run = p;  // start of the plain bytes not yet copied to buf
  bool escaped = false;
  for (;;) {
    // Jumps over the bytes that need no look, so the loop body handles only the byte that stopped
    // the run.
    p = json_plain_run_end(p, end_);
    if (p == end_) return fail_at(p, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      // buf is cleared at the first escape only; from then on it collects the plain runs and the
      // decoded escapes, e.g. "a\nb" becomes 'a', a newline, 'b'.
      if (!escaped) {
        buf.clear();
        escaped = true;
      }
      buf.append(run, p);
      if (!scan_escape(p, buf)) return false;
      run = p;
    } else if (c < 0x20) {
      return fail_at(p, "control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      // A non-ASCII byte must start a whole valid UTF-8 sequence, which is then skipped as plain
      // text.
      const int len = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) return fail_at(p, "invalid unicode code point");
      p += len;
    }
  }
  if (escaped) {
    buf.append(run, p);
    *text = buf;
  } else {
    *text = std::string_view(run, p - run);
  }
  // p_ moves past the closing quote only on success; a failure leaves it at the opening quote.
  p_ = p + 1;
  return true;
}

bool JsonReader::read_string(std::string* out) {
  if (failed_) return false;
  if (peek() != Kind::kString) return fail_type("a string");
  std::string_view text;
  // Escapes are decoded straight into `out`: a long text is held twice at most, never thrice.
  if (!scan_string(*out, &text)) return false;
  // Without escapes the view is into the input and is copied here; with them `out` already holds
  // the decoded text.
  if (text.data() != out->data()) out->assign(text.data(), text.size());
  return true;
}

bool JsonReader::literal(std::string_view word) {
  // Only the word's own bytes are compared; what follows is left to the next call.
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail_at(p_, "expected value");
  }
  p_ += word.size();
  return true;
}

bool JsonReader::read_bool(bool* out) {
  if (failed_) return false;
  if (peek() != Kind::kBool) return fail_type("a boolean");
  // peek() saw 't' or 'f', so one of the two words is checked in full here.
  if (*p_ == 't') {
    if (!literal("true")) return false;
    *out = true;
  } else {
    if (!literal("false")) return false;
    *out = false;
  }
  return true;
}

bool JsonReader::read_null() {
  if (failed_) return false;
  if (peek() != Kind::kNull) return fail_type("null");
  return literal("null");
}

// Checks the JSON number grammar without moving p_, so a caller that rejects the number fails at
// its start: `01`, `-`, `1.` and `1e` fail, and `-0.5e+3` passes.
bool JsonReader::scan_number(Number* n) {
  const char* p = p_;
  n->begin = p;
  n->negative = false;
  n->integral = true;
  if (*p == '-') {
    n->negative = true;
    ++p;
  }
  if (p == end_ || !is_digit(*p)) return fail_at(p, "invalid number");
  if (*p == '0') {
    ++p;
    if (p < end_ && is_digit(*p)) return fail_at(p, "invalid number");
  } else {
    while (p < end_ && is_digit(*p)) ++p;
  }
  if (p < end_ && *p == '.') {
    n->integral = false;
    ++p;
    if (p == end_ || !is_digit(*p)) return fail_at(p, "invalid number");
    while (p < end_ && is_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    n->integral = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return fail_at(p, "invalid number");
    while (p < end_ && is_digit(*p)) ++p;
  }
  n->end = p;
  return true;
}

bool JsonReader::magnitude(const Number& n, uint64_t* out) {
  uint64_t v = 0;
  for (const char* q = n.begin + (n.negative ? 1 : 0); q < n.end; ++q) {
    const uint64_t d = static_cast<uint64_t>(*q - '0');
    // The check before each step keeps v * 10 + d within 64 bits: 18446744073709551615 fits, and
    // 18446744073709551616 fails on its last digit.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool JsonReader::read_json_int(int64_t* out) {
  if (failed_) return false;
  if (peek() != Kind::kNumber) return fail_type("i64");
  Number n;
  if (!scan_number(&n)) return false;
  if (!n.integral) return fail_type("i64");
  uint64_t m = 0;
  const bool fits = magnitude(n, &m);
  if (n.negative && m == 0) return fail_type("i64");  // minus zero
  // A negative magnitude may reach 2^63, one past INT64_MAX, so -9223372036854775808 is read; 0 -
  // m is taken in unsigned arithmetic before the cast.
  if (!fits || (n.negative ? m > uint64_t{1} << 63 : m > uint64_t{INT64_MAX})) {
    return fail("number out of range");
  }
  *out = n.negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  p_ = n.end;
  return true;
}

bool JsonReader::read_json_uint(uint64_t* out) {
  if (failed_) return false;
  if (peek() != Kind::kNumber) return fail_type("u64");
  Number n;
  if (!scan_number(&n)) return false;
  // Any minus, even in `-0`, is a type error for an unsigned value.
  if (!n.integral || n.negative) return fail_type("u64");
  uint64_t m = 0;
  if (!magnitude(n, &m)) return fail("number out of range");
  *out = m;
  p_ = n.end;
  return true;
}

bool JsonReader::read_number_text(std::string_view* out) {
  if (failed_) return false;
  if (peek() != Kind::kNumber) return fail_type("a number");
  Number n;
  if (!scan_number(&n)) return false;
  *out = std::string_view(n.begin, static_cast<size_t>(n.end - n.begin));
  p_ = n.end;
  return true;
}

bool JsonReader::skip_value() {
  if (failed_) return false;
  switch (peek()) {
    case Kind::kObject: {
      if (!begin_object()) return false;
      std::string_view key;
      // next_key returns false both at the end and on a failure; ok() below tells which.
      while (next_key(&key)) {
        if (!skip_value()) return false;
      }
      return ok();
    }
    case Kind::kArray:
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return ok();
    case Kind::kString: {
      std::string_view text;
      // A skipped string may be decoded into scratch_, which is why next_key moves an escaped key
      // out of it.
      return scan_string(scratch_, &text);
    }
    case Kind::kNumber: {
      Number n;
      if (!scan_number(&n)) return false;
      p_ = n.end;
      return true;
    }
    case Kind::kBool:
      return literal(*p_ == 't' ? "true" : "false");
    case Kind::kNull:
      return literal("null");
    case Kind::kNone:
      break;
  }
  return fail(p_ == end_ ? "EOF while parsing a value" : "expected value");
}

bool JsonReader::expect_end() {
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) return fail_at(p_, "trailing characters");
  return true;
}

bool JsonReader::read_raw(std::string_view* out) {
  if (failed_) return false;
  skip_ws();
  // The view starts after the leading white space and ends where skip_value stopped, so trailing
  // space is left out.
  const char* start = p_;
  if (!skip_value()) return false;
  *out = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonReader::read_members(std::map<std::string, std::string_view, std::less<>>* out) {
  if (!begin_object()) return false;
  std::string_view key;
  while (next_key(&key)) {
    // The map keeps its own copy of each key; the value stays a view into the text.
    std::string name(key);
    std::string_view value;
    if (!read_raw(&value)) return false;
    (*out)[std::move(name)] = value;
  }
  return ok();
}

std::string JsonReader::describe_next() {
  switch (peek()) {
    case Kind::kObject:
      return "map";
    case Kind::kArray:
      return "sequence";
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return *p_ == 't' ? "boolean `true`" : "boolean `false`";
    case Kind::kString: {
      // Read a copy so the position stays at the value for the message.
      const char* at = p_;
      std::string buf;
      std::string_view text;
      if (!scan_string(buf, &text)) return "string";
      p_ = at;
      // A long one is named by its start: the message must not cost the text's size again.
      return "string " + debug_quoted(utf8_excerpt(text, kNamedBytes));
    }
    case Kind::kNumber: {
      Number n;
      if (!scan_number(&n)) return "number";
      uint64_t m = 0;
      // Integers within the 64-bit ranges are named exactly: "-0" has magnitude 0 and is named as
      // the integer 0, and "-5" as "integer `-5`".
      if (n.integral && magnitude(n, &m) && (!n.negative || m <= uint64_t{1} << 63)) {
        if (!n.negative || m == 0) return "integer `" + std::to_string(m) + "`";
        return "integer `-" + std::to_string(m) + "`";
      }
      // Everything else is named by the nearest double, e.g. 18446744073709551616 as a floating
      // point.
      const double nearest = nearest_double(n.begin, n.end);
      // No double holds it, so none can name it.
      if (std::isinf(nearest)) return "floating point `" + std::string(n.begin, n.end) + "`";
      return "floating point `" + plain_double_text(nearest) + "`";
    }
    case Kind::kNone:
      break;
  }
  return p_ == end_ ? "end of text" : "invalid value";
}

bool JsonReader::fail_type(std::string_view expected) {
  if (failed_) return false;
  skip_ws();
  const char* at = p_;
  // With no value to name, the message is the one skip_value would give.
  if (peek() == Kind::kNone) {
    return fail_at(at, p_ == end_ ? "EOF while parsing a value" : "expected value");
  }
  const std::string found = describe_next();
  // describe_next may itself fail on a malformed string, and that message then stands.
  if (failed_) return false;
  return fail_at(at, "invalid type: " + found + ", expected " + std::string(expected));
}

}  // namespace tavilon
