#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.h"

namespace tavilon {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point whose encoding starts at `text[i]` and its length; a stray byte reads as
// itself with length 1, which is never white space beyond ASCII.
uint32_t decode_at(std::string_view text, size_t i, size_t* length) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n <= 1 || i + n > text.size()) {
    *length = 1;
    return n == 1 ? lead : 0xFFFFFFFF;
  }
  uint32_t c = lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      *length = 1;
      return 0xFFFFFFFF;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  *length = n;
  return c;
}

// Where the code point that ends just before `end` starts.
size_t start_before(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t length = 0;
  decode_at(text, start, &length);
  return start + length == end ? start : end - 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = 0;
    if (!is_white_space(decode_at(text, begin, &length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = start_before(text, end);
    size_t length = 0;
    if (!is_white_space(decode_at(text, start, &length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~';
    // "." is left alone except in a segment of dots only, which would mean "here" or "up".
    if (unreserved || (c == '.' && text.find_first_not_of('.') != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace tavilon
