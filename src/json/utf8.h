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

// The lines of `text`, split at "\n" with a "\r" before it removed; a final "\n" does not
// make an empty last line. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The first line of non-empty `rest`, as split_lines gives it, taken off `rest`: a text of
// any number of lines is walked without holding a view of each.
std::string_view take_line(std::string_view& rest);

}  // namespace tavilon
