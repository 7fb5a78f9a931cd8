// UTF-8 helpers for text that comes from other programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavilon {

// True for the Unicode White_Space characters.
bool is_unicode_space(char32_t c);

// `text` (valid UTF-8) without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Byte offset of the first Unicode White_Space character at or after `from` in valid UTF-8
// `text`; npos when there is none.
size_t find_unicode_space(std::string_view text, size_t from = 0);

// True when `text` is empty or only Unicode White_Space.
inline bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// ASCII letters lowered, every other byte as it is: the length and each byte's place stay, so a
// place found in the lowered text is the same in `text`.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing: the simple mappings of the C.UTF-8 tables, plus the two that are
// not one-to-one (capital I with dot above becomes "i" and a combining dot; capital sigma at the
// end of a word becomes the final sigma). Bytes that are not UTF-8 are kept as they are.
// Without C.UTF-8 on the system, only Latin, Greek and Cyrillic letters are lowered.
std::string unicode_lower(std::string_view text);

// True for a byte that continues a UTF-8 character rather than starting one.
inline bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most `bytes` of UTF-8 `text`, never ending inside a character.
std::string_view utf8_prefix(std::string_view text, size_t bytes);

// `text` whole when it is at most `bytes` long, else its utf8_prefix and "…": how a text too
// long to show whole is shown.
std::string utf8_excerpt(std::string_view text, size_t bytes);

// Where `bytes`, cut off after their last, end with a whole character: before a lead byte whose
// continuation bytes were cut off, else at their end.
size_t whole_characters_end(std::string_view bytes);

// A text from another program made fit to stand in a sentence, on one line: each invalid UTF-8
// stretch becomes U+FFFD; control characters (C0, DEL, C1), bidirectional controls and terminal
// escape sequences go, the sequences whole, except that line breaks, tabs and all other white
// space fold, run by run, into one blank; none is left at either end. A text
// longer than `bytes` is cut there, where a character starts, and ends with "…". It is built
// from pieces, each ending between two characters, and reads each only as far as the text can
// still grow, so a piece of megabytes costs what the text shows.
class ReadableText {
 public:
  explicit ReadableText(size_t bytes) : bytes_(bytes) {}

  void add(std::string_view piece);
  // More followed that was not added: the text ends with "…" whatever its length.
  void mark_cut() { cut_ = true; }
  // Nothing added now would show.
  bool full() const { return full_; }
  std::string take() &&;

 private:
  // Where an escape sequence stands: after its ESC, among a control sequence's parameters
  // ("ESC ["), in a string ("ESC ]" and its kind, to BEL or "ESC \\"), or after an ESC there.
  enum class Escape { kNone, kStart, kControl, kString, kStringEnd };

  void put(std::string_view character);
  bool escaped(char32_t c);

  size_t bytes_;
  std::string text_;    // at most one character past `bytes_`
  bool blank_ = false;  // white space seen since the last character put
  bool full_ = false;
  bool cut_ = false;
  Escape escape_ = Escape::kNone;  // pieces may split a sequence
};

// ReadableText of `text` alone.
std::string readable_text(std::string_view text, size_t bytes);

// The lines of `text`, split at "\n" with a "\r" before it removed; a final "\n" does not
// make an empty last line. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The first line of non-empty `rest`, as split_lines gives it, taken off `rest`: a text of
// any number of lines is walked without holding a view of each.
std::string_view take_line(std::string_view& rest);

}  // namespace tavilon
