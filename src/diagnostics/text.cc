/*
 * Lowercases UTF-8 text one code point at a time. decode reads a well-formed sequence; ASCII
 * letters are lowered directly and U+0130 gets its two-code-point lowercase. Other characters go
 * through towlower_l in a C.UTF-8 locale made once, and encode writes them back. Bytes that start
 * no valid sequence are copied unchanged, so malformed input passes through rather than failing.
 */
#include <locale.h>
#include <wctype.h>

#include "diagnostics/diagnostics.h"

namespace tavilon {
namespace {

locale_t utf8_locale() {
  // Made once on first use; when the locale cannot be made it is null, and non-ASCII characters
  // are then kept as they are.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Decodes one UTF-8 sequence at text[i]; 0 and length 1 for a byte that starts none.
char32_t decode(std::string_view text, size_t i, size_t& length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  length = 1;
  if (b0 < 0x80) return b0;
  // The lead byte sets the length: F0-F4 four, E0-EF three, C2-DF two; ASCII returned above, and
  // C0, C1, continuation bytes and F5 and up start nothing.
  size_t n = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || i + n > text.size()) return 0;
  char32_t c = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates; e.g. E0 80 80 decodes to 0, below
  // the three-byte minimum 0x800.
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  length = n;
  return c;
}

void encode(std::string& out, char32_t c) {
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

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_locale();
  for (size_t i = 0; i < text.size();) {
    size_t length;
    const char32_t c = decode(text, i, length);
    // A real NUL also decodes to 0, so the byte itself tells it apart from an invalid lead.
    if (c == 0 && text[i] != '\0') {
      out += text[i];
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x130) {
      out += "i\xCC\x87";  // capital I with dot above lowers to two characters
    } else {
      encode(out, locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)) : c);
    }
    i += length;
  }
  return out;
}

}  // namespace tavilon
