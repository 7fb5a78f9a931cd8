// The script that hands one event to the page's bridge object.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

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

}  // namespace tavilon
