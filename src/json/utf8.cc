/*
 * Decodes and inspects UTF-8 from other programs: trimming, finding white space, lower-casing and
 * making a text readable on one line. Every helper decodes one character at a time through
 * decode_at, which treats each invalid stretch as a single character of its own length.
 * Lower-casing uses the C.UTF-8 tables when the system has them and a small fixed table otherwise.
 * ReadableText passes each decoded character through an escape-sequence state machine kept across
 * pieces, folds white space into one pending blank, and stops reading once its text passes the
 * byte limit.
 */
#include "json/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "json/writer.h"

namespace tavilon {
namespace {

struct Decoded {
  char32_t code_point = 0;
  size_t length = 0;  // bytes consumed; always at least 1
  bool valid = false;
};

// Decodes one character at `pos`. An invalid sequence consumes its maximal valid prefix
// (at least one byte), so each one becomes a single U+FFFD.
Decoded decode_at(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  size_t need = 0;
  // The lo..hi bounds apply to the second byte only and are widened again after it; for example E0
  // needs A0..BF to rule out overlong forms and ED stops at 9F to rule out surrogates.
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5..FF cannot start a character and are rejected one
    // byte at a time.
    return {0, 1, false};
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    // A sequence cut off by the end of the text consumes what is there: "E2 82" at the end gives
    // one invalid character of length 2.
    if (pos + len >= s.size()) return {0, len, false};
    const uint8_t b = byte(pos + len);
    // The offending byte is not consumed, so the next decode starts at it.
    if (b < lo || b > hi) return {0, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

// Decodes the character that ends just before `end` in valid UTF-8.
Decoded decode_before(std::string_view s, size_t end) {
  size_t start = end - 1;
  // Steps back over at most three continuation bytes to reach the lead byte.
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  Decoded d = decode_at(s, start);
  // A lead byte whose character does not end exactly at `end` is reported as invalid with length
  // 1, which stops the trim loop.
  if (!d.valid || start + d.length != end) return {0, 1, false};
  return d;
}

// The C.UTF-8 character tables, whatever locale the program runs in; null when the system
// has none.
locale_t utf8_ctype() {
  // Made once on first use and kept for the life of the program; a null result means every later
  // call uses table_lower and is_cased always answers false.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return kLocale;
}

// Latin-1, Latin Extended-A, basic Greek and Cyrillic, for systems without C.UTF-8.
char32_t table_lower(char32_t c) {
  // Latin-1 capitals sit 32 below their small letters, e.g. 0xC9 becomes 0xE9; 0xD7 is skipped.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Even code points here are capitals paired with the next odd one: 0x100 becomes 0x101. 0x130 is
  // left to unicode_lower.
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  // In this range the pairs start on an odd code point: 0x139 becomes 0x13A, even ones stay.
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  // These capitals sit 80 below their small letters: 0x400 becomes 0x450.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

char32_t lower_code_point(char32_t c, locale_t loc) {
  // ASCII is lowered without the tables, so its result never depends on the locale.
  if (c < 0x80) return static_cast<unsigned char>(ascii_lower(static_cast<char>(c)));
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : table_lower(c);
}

// Without the tables nothing counts as cased, so capital sigma always lowers to the plain form.
bool is_cased(char32_t c, locale_t loc) {
  return loc &&
         (iswupper_l(static_cast<wint_t>(c), loc) || iswlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Most names are ASCII: no tables needed.
  while (pos < text.size() && static_cast<uint8_t>(text[pos]) < 0x80) {
    out += ascii_lower(text[pos++]);
  }
  if (pos == text.size()) return out;
  const locale_t loc = utf8_ctype();
  // Seeded from the last ASCII byte, so in "AΣ" the sigma follows a cased letter.
  bool after_cased = pos > 0 && is_cased(static_cast<uint8_t>(text[pos - 1]), loc);
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid) {
      // Invalid bytes are copied as they are, not replaced.
      out.append(text.substr(pos, d.length));
    } else if (d.code_point == 0x130) {
      out += "i\xCC\x87";
    } else if (d.code_point == 0x3A3) {
      const size_t next = pos + d.length;
      const Decoded n = next < text.size() ? decode_at(text, next) : Decoded{};
      const bool before_cased = n.valid && is_cased(n.code_point, loc);
      // Only the immediate neighbours count: the sigma becomes final when a cased character
      // precedes it and none follows, as at the end of "ΟΔΟΣ"; "ΣΑ" keeps the plain form.
      out += after_cased && !before_cased ? "\xCF\x82" : "\xCF\x83";
    } else {
      append_utf8(out, lower_code_point(d.code_point, loc));
    }
    // An invalid stretch counts as not cased for the next character.
    after_cased = d.valid && is_cased(d.code_point, loc);
    pos += d.length;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    // An invalid stretch stops trimming at that end, as does any non-space character.
    if (!d.valid || !is_unicode_space(d.code_point)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    const Decoded d = decode_before(text, end);
    if (!d.valid || !is_unicode_space(d.code_point)) break;
    end -= d.length;
  }
  return text.substr(begin, end - begin);
}

size_t find_unicode_space(std::string_view text, size_t from) {
  size_t pos = from;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (d.valid && is_unicode_space(d.code_point)) return pos;
    // Invalid stretches are stepped over by their length, so the search goes on past them.
    pos += d.length;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) lines.push_back(take_line(text));
  return lines;
}

std::string_view take_line(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  // Without a newline the whole rest is the line and `rest` becomes empty; a '\r' at its end stays
  // in this case.
  if (nl == std::string_view::npos) return std::exchange(rest, {});
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view utf8_prefix(std::string_view text, size_t bytes) {
  // `bytes` is then the index of the first byte left out; the next line moves it back while that
  // byte continues a character, e.g. "é" (two bytes) with bytes = 1 gives an empty prefix.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && is_continuation_byte(text[bytes])) --bytes;
  return text.substr(0, bytes);
}

std::string utf8_excerpt(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::string out(utf8_prefix(text, bytes));
  // The "…" comes on top of the prefix, so the result can be longer than `bytes`.
  out += "…";
  return out;
}

size_t whole_characters_end(std::string_view bytes) {
  size_t lead = bytes.size();
  while (lead > 0 && bytes.size() - lead < 3 && is_continuation_byte(bytes[lead - 1])) --lead;
  // Only continuation bytes (at most three): no lead byte to judge, so all of them count.
  if (lead == 0) return bytes.size();
  const auto first = static_cast<unsigned char>(bytes[lead - 1]);
  const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  // For "a E2 82": lead stops at 2, E2 needs 3 bytes but only 2 are there, so the end is 1, before
  // E2.
  return bytes.size() - (lead - 1) < length ? lead - 1 : bytes.size();
}

void ReadableText::put(std::string_view character) {
  // The pending blank is written only in front of a following character, so no blank ever starts
  // the text and a trailing one is never added.
  if (blank_ && !text_.empty()) text_ += ' ';
  blank_ = false;
  text_.append(character);
  // The character that crosses `bytes_` is kept; take() cuts it off again, and add stops reading
  // once this is set.
  full_ = text_.size() > bytes_;
}

namespace {

// The characters that only steer the direction of the text around them: drawn as they came,
// they could make a quoted text read as something else.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool ReadableText::escaped(char32_t c) {
  switch (escape_) {
    case Escape::kNone:
      break;
    case Escape::kStart:
      // ESC [ opens a control sequence; the introducers on the next line open a string that runs
      // to BEL or ESC \.
      if (c == '[') {
        escape_ = Escape::kControl;
        return true;
      }
      if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        escape_ = Escape::kString;
        return true;
      }
      // Bytes 0x20..0x2F keep the sequence open; one in 0x30..0x7E ends it and is dropped;
      // anything else ends it and is handled as an ordinary character below.
      if (c >= 0x20 && c <= 0x2F) return true;  // intermediate bytes
      escape_ = Escape::kNone;
      if (c >= 0x30 && c <= 0x7E) return true;  // its final byte
      break;
    case Escape::kControl:
      if (c >= 0x20 && c <= 0x3F) return true;  // parameters and intermediates
      escape_ = Escape::kNone;
      if (c >= 0x40 && c <= 0x7E) return true;  // its final byte
      break;
    case Escape::kString:
      // An ESC inside a string may start its terminator ESC \, so it is held in kStringEnd.
      if (c == 0x1B) {
        escape_ = Escape::kStringEnd;
        return true;
      }
      if (!is_control(c)) return true;
      // BEL ends it; any other control, a line break among them, ends it and stands for itself,
      // so a string never ended takes no more than its line with it.
      escape_ = Escape::kNone;
      if (c == 0x07) return true;
      break;
    case Escape::kStringEnd:
      // Anything other than '\' after that ESC is treated as the character following a fresh ESC,
      // so the string is left and a new sequence begins.
      escape_ = Escape::kStart;
      if (c == '\\') {
        escape_ = Escape::kNone;
        return true;
      }
      return escaped(c);  // the ESC begins a sequence of its own
  }
  // Outside any sequence only ESC is swallowed; it opens one.
  if (c != 0x1B) return false;
  escape_ = Escape::kStart;
  return true;
}

void ReadableText::add(std::string_view piece) {
  for (size_t at = 0; at < piece.size() && !full_;) {
    const Decoded d = decode_at(piece, at);
    const std::string_view character = piece.substr(at, d.length);
    at += d.length;
    // An invalid stretch reaches the state machine as U+FFFD, which is not a control, so inside a
    // string it is swallowed like any other character.
    if (escaped(d.valid ? d.code_point : 0xFFFD)) continue;
    if (!d.valid) {
      put("\xEF\xBF\xBD");
    } else if (is_unicode_space(d.code_point)) {
      // White space is tested before controls, so tab, line breaks and NEL fold into the blank
      // instead of vanishing.
      blank_ = true;
    } else if (!is_control(d.code_point) && !is_bidi_control(d.code_point)) {
      put(character);
    }
  }
}

std::string ReadableText::take() && {
  if (!full_ && !cut_) return std::move(text_);
  // Cutting at `bytes_` removes the character that overflowed, and at most the blank written
  // before it remains.
  std::string out(utf8_prefix(text_, bytes_));
  // For "ab cd" with a limit of 3, the text is "ab c" when full; the prefix "ab " loses its blank
  // and gives "ab…".
  if (out.ends_with(' ')) out.pop_back();
  out += "…";
  return out;
}

std::string readable_text(std::string_view text, size_t bytes) {
  ReadableText readable(bytes);
  readable.add(text);
  return std::move(readable).take();
}

}  // namespace tavilon
