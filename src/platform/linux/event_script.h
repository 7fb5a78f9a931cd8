// The script that hands one event to the page's bridge object.
#pragma once

#include <algorithm>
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

// The payload of the "reply" event, which settles the page's call `ticket` with an answer that
// came after its message was handled: `{"ticket":"T","value":V}` with the answer's JSON text
// (null where it is empty), or `{"ticket":"T","error":"text"}` for a failure's text.
inline std::string reply_payload(std::string_view ticket, bool ok, std::string_view text) {
  std::string out = "{\"ticket\":\"";
  out.reserve(out.size() + ticket.size() + text.size() + 16);
  append_quoted(out, ticket);
  if (ok) {
    out.append("\",\"value\":").append(text.empty() ? "null" : text);
  } else {
    out.append("\",\"error\":\"");
    append_quoted(out, text);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// The scripts that hand one event to the page, one at a time. A payload that fits in a piece
// goes as event_script() makes it. A larger one goes as a script for each piece of its text,
// which the bridge keeps, and one that has the bridge join, parse and deliver them: WebKit
// copies each script it sends several times over in this process, so a whole snapshot of a
// large tailnet would cost some four times its text here at once.
class EventScripts {
 public:
  EventScripts(std::string event, std::string payload_json, size_t piece_size)
      : event_(std::move(event)), payload_(std::move(payload_json)), piece_size_(piece_size) {
    if (payload_.empty()) payload_ = "null";
    paced_ = payload_.size() > piece_size_;
  }

  // More than one script: each should wait until the page has run the one before.
  bool paced() const { return paced_; }
  bool done() const { return done_; }

  std::string next() {
    if (!paced_) {
      done_ = true;
      return event_script(event_, std::move(payload_));
    }
    std::string script = "window.__TAVILON__&&window.__TAVILON__.";
    if (at_ == payload_.size()) {
      script.append("emitPieces(\"").append(event_).append("\");");
      payload_ = std::string();
      done_ = true;
      return script;
    }
    size_t end = std::min(payload_.size(), at_ + piece_size_);
    while (end > at_ && end < payload_.size() && is_continuation_byte(payload_[end])) --end;
    if (end == at_) {  // a piece smaller than one character: take the character whole
      end = at_ + 1;
      while (end < payload_.size() && is_continuation_byte(payload_[end])) ++end;
    }
    script.reserve(script.size() + (end - at_) + 16);
    script.append("piece(\"");
    append_quoted(script, std::string_view(payload_).substr(at_, end - at_));
    script.append("\");");
    at_ = end;
    return script;
  }

 private:
  std::string event_;
  std::string payload_;
  size_t piece_size_;
  size_t at_ = 0;
  bool paced_ = false;
  bool done_ = false;
};

}  // namespace tavilon
