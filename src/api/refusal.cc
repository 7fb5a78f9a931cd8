#include "api/refusal.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "api/api_json.h"
#include "http/http.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

using namespace std::string_view_literals;

bool is_html_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// `tag` (lower case, with its "<") at `at` in `lower` (a text ASCII-lowered), as a whole name.
bool tag_at(std::string_view lower, size_t at, std::string_view tag) {
  if (lower.substr(at, tag.size()) != tag) return false;
  const size_t after = at + tag.size();
  return after == lower.size() || lower[after] == '>' || is_html_blank(lower[after]);
}

// By its type where the answer gives one; pages are also sent under other types, so by how it
// starts too.
bool is_html_page(const RefusalBody& body, std::string_view lower) {
  if (body.content_type == "text/html" || body.content_type == "application/xhtml+xml") {
    return true;
  }
  size_t start = lower.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark
  while (start < lower.size() && is_html_blank(lower[start])) ++start;
  return tag_at(lower, start, "<!doctype html"sv) || tag_at(lower, start, "<html"sv);
}

// The text of the page's first <title> element as it stands; none without a whole one.
std::optional<std::string_view> title_of(std::string_view page, std::string_view lower) {
  for (size_t at = lower.find("<title"); at != std::string_view::npos;
       at = lower.find("<title", at + 1)) {
    if (!tag_at(lower, at, "<title"sv)) continue;
    const size_t start = lower.find('>', at);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t end = lower.find("</title", start + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return page.substr(start + 1, end - start - 1);
  }
  return std::nullopt;
}

// The character a reference names: the common named few, or a number.
std::optional<char32_t> referenced(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, char32_t>, 6> kNamed = {{
      {"amp"sv, U'&'},
      {"lt"sv, U'<'},
      {"gt"sv, U'>'},
      {"quot"sv, U'"'},
      {"apos"sv, U'\''},
      {"nbsp"sv, U'\u00A0'},
  }};
  for (const auto& [known, c] : kNamed) {
    if (name == known) return c;
  }
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  const bool hex = name.front() == 'x' || name.front() == 'X';
  if (hex) name.remove_prefix(1);
  if (name.empty() || name.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (const char c : name) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (hex && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      digit = static_cast<uint32_t>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + digit;
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// `text` with its character references written out; one that is not known stays as it is.
std::string without_references(std::string_view text) {
  // Between "&" and ";": "#x10FFFF" and "#1114111" are the longest that name a character.
  constexpr size_t kLongestName = 8;
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t amp = text.find('&', at);
    out.append(text.substr(at, amp - at));
    if (amp == std::string_view::npos) break;
    const std::string_view after = text.substr(amp + 1, kLongestName + 1);
    const size_t length = after.find(';');
    const std::optional<char32_t> c =
        length == std::string_view::npos ? std::nullopt : referenced(after.substr(0, length));
    if (c) {
      append_utf8(out, *c);
      at = amp + length + 2;
    } else {
      out += '&';
      at = amp + 1;
    }
  }
  return out;
}

// The start of the JSON string that `text` opens, where the text ends inside it: as far as it
// reads whole, an escape or a character cut in two left out (an escape is 12 bytes at most, a
// surrogate pair's two). None where what it holds is no string's start.
std::optional<std::string> string_start(std::string_view text) {
  constexpr size_t kLongestEscape = 12;
  for (size_t drop = 0; drop <= kLongestEscape && drop < text.size(); ++drop) {
    std::string closed(text.substr(0, text.size() - drop));
    closed += '"';
    JsonReader r(closed);
    std::string start;
    if (r.read_string(&start) && r.expect_end()) return start;
  }
  return std::nullopt;
}

struct Message {
  std::string text;
  bool cut = false;
};

// The API's "message" in a body cut short, read as the whole record is: the members before it
// read whole, the message whole or as far as the body goes. None where the body is no start of
// the API's record or names no message before its end.
std::optional<Message> message_of_cut_record(std::string_view body) {
  JsonReader r(body);
  if (!r.begin_object()) return std::nullopt;
  std::optional<Message> message;
  bool named = false;
  std::string_view key;
  while (r.next_key(&key)) {
    if (key == "message") {
      if (named) return std::nullopt;  // a key twice: no record
      named = true;
      // A message that is no text is no message.
      if (r.peek() == JsonReader::Kind::kString) {
        const size_t at = r.offset();
        if (r.read_string(&message.emplace().text)) continue;
        std::optional<std::string> start = string_start(body.substr(at));
        if (!start) return std::nullopt;
        return Message{std::move(*start), true};
      }
    }
    if (!r.skip_value()) break;
  }
  return message;
}

// The readable excerpt of an API's message.
RefusalDetail message_detail(const Message& message) {
  ReadableText text(kReadableBytes);
  text.add(message.text);
  if (message.cut) text.mark_cut();
  return {std::move(text).take()};
}

}  // namespace

RefusalDetail refusal_detail(const RefusalBody& body) {
  // Without a last character the cut split.
  const std::string_view kept =
      body.cut ? body.bytes.substr(0, whole_characters_end(body.bytes)) : body.bytes;
  if (body.cut) {
    if (std::optional<Message> message = message_of_cut_record(replace_invalid_utf8(kept))) {
      return message_detail(*message);
    }
  } else if (std::optional<std::string> message =
                 api_json::read_error_message(replace_invalid_utf8(kept))) {
    return message_detail({std::move(*message)});
  }
  // A page's markup says nothing to the user, and its text is mostly styles and scripts.
  const std::string lower = ascii_lower(body.bytes);  // at most the helper's bound
  if (is_html_page(body, lower)) {
    const std::optional<std::string_view> title = title_of(body.bytes, lower);
    return {title ? readable_excerpt(without_references(*title)) : std::string(), true};
  }
  ReadableText text(kReadableBytes);
  text.add(kept);
  if (body.cut) text.mark_cut();
  return {std::move(text).take()};
}

std::string_view status_reason(long status) {
  if (const std::optional<std::string_view> reason = http_reason(status)) return *reason;
  if (status >= 300 && status <= 399) return "Redirection";
  if (status >= 400 && status <= 499) return "Client Error";
  if (status >= 500 && status <= 599) return "Server Error";
  return "Unknown Status";
}

}  // namespace tavilon
