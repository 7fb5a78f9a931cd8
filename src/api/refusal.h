// What the user reads of a refused request: the detail that its sentence quotes. Whatever the
// body holds, the detail is a readable excerpt (readable_excerpt, tailscale/runner.h): a
// proxy's page or a body of megabytes never reaches a sentence whole.
#pragma once

#include <string>
#include <string_view>

namespace tavilon {

// A refused answer's body as the HTTP helper kept it.
struct RefusalBody {
  std::string_view bytes;
  std::string_view content_type;  // its media type, lower case; empty when not given
  bool cut = false;               // only its start is here
};

// The API's "message" when the whole body is its error record; else, for an HTML page, the
// page's title or "an HTML page"; else the body's text, ending with "…" when it was cut.
std::string refusal_detail(const RefusalBody& body);

}  // namespace tavilon
