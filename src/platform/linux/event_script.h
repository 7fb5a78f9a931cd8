// The scripts that hand one event, or the reply to one of the page's calls, to the page's
// bridge object.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "json/utf8.h"

namespace tavilon {

// `window.__TAVILON__&&window.__TAVILON__.emit("EVENT",PAYLOAD);`, with `null` for an empty
// payload. Event names are the program's own; the payload is JSON, which is valid script. The
// script is made in the payload's own buffer when that has room for the call around it (a
// snapshot's text comes with kPayloadRoom to spare), so a large tailnet's snapshot is not
// copied for it.
inline std::string event_script(std::string_view event, std::string payload_json) {
  constexpr std::string_view kCall = "window.__TAVILON__&&window.__TAVILON__.emit(\"";
  constexpr std::string_view kEnd = ");";
  if (payload_json.empty()) payload_json = "null";
  const size_t head = kCall.size() + event.size() + 2;  // the event's quote, the comma
  const size_t size = head + payload_json.size() + kEnd.size();
  if (payload_json.capacity() < size) {
    std::string script;
    script.reserve(size);
    script.append(kCall).append(event).append("\",").append(payload_json).append(kEnd);
    return script;
  }
  payload_json.insert(0, head, ',');  // within the buffer: the text moves up
  char* at = std::copy(kCall.begin(), kCall.end(), payload_json.data());
  *std::copy(event.begin(), event.end(), at) = '"';
  payload_json.append(kEnd);
  return payload_json;
}

// `text` as the inside of a double-quoted script string. Control characters and the two
// separators that once ended a line inside a literal are written as escapes. (The web view's
// module links no JSON writer, whose string form would otherwise serve.)
inline void append_quoted(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out.append(escape);
    } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out.append(text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The scripts that hand one JSON text to the page, one at a time. A larger text goes as a
// script for each piece of it, which the bridge keeps, and one that has the bridge join and
// parse them and hand the value on: WebKit copies each script it sends, and each value it
// answers a call with, several times over in this process, so a whole snapshot of a large
// tailnet would cost some four times its text here at once.
class PageScripts {
 public:
  // An event for the page's listeners. A payload that fits in a piece goes as event_script()
  // makes it.
  static PageScripts event(std::string event, std::string payload_json, size_t piece_size) {
    if (payload_json.empty()) payload_json = "null";
    const bool paced = payload_json.size() > piece_size;
    std::string end;
    if (paced) end.append(kBridge).append("emitPieces(\"").append(event).append("\");");
    return PageScripts(std::move(event), std::move(payload_json), piece_size, paced,
                       std::move(end));
  }

  // The reply to the page's call number `call`, in pieces: the last script settles the call
  // with the value. (A reply that fits in a piece is the call's own answer instead.)
  static PageScripts reply(uint64_t call, std::string json, size_t piece_size) {
    std::string end;
    end.append(kBridge).append("reply(").append(std::to_string(call)).append(");");
    return PageScripts({}, std::move(json), piece_size, true, std::move(end));
  }

  // More than one script: each should wait until the page has run the one before.
  bool paced() const { return paced_; }
  bool done() const { return done_; }

  std::string next() {
    if (!paced_) {
      done_ = true;
      return event_script(event_, std::move(text_));
    }
    if (at_ == text_.size()) {
      text_ = std::string();
      done_ = true;
      return std::move(end_);
    }
    size_t end = std::min(text_.size(), at_ + piece_size_);
    while (end > at_ && end < text_.size() && is_continuation_byte(text_[end])) --end;
    if (end == at_) {  // a piece smaller than one character: take the character whole
      end = at_ + 1;
      while (end < text_.size() && is_continuation_byte(text_[end])) ++end;
    }
    std::string script(kBridge);
    script.reserve(script.size() + (end - at_) + 16);
    script.append("piece(\"");
    append_quoted(script, std::string_view(text_).substr(at_, end - at_));
    script.append("\");");
    at_ = end;
    return script;
  }

 private:
  static constexpr std::string_view kBridge = "window.__TAVILON__&&window.__TAVILON__.";

  PageScripts(std::string event, std::string text, size_t piece_size, bool paced, std::string end)
      : event_(std::move(event)),
        text_(std::move(text)),
        end_(std::move(end)),
        piece_size_(piece_size),
        paced_(paced) {}

  std::string event_;  // an event's name, for a text sent whole
  std::string text_;
  std::string end_;  // the script after the pieces
  size_t piece_size_;
  size_t at_ = 0;
  bool paced_;
  bool done_ = false;
};

}  // namespace tavilon
