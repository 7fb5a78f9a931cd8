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

// What a refused answer's body says.
struct RefusalDetail {
  std::string text;   // empty where the body says nothing readable
  bool page = false;  // an HTML page: not the API's answer, but a proxy's or a firewall's
};

// The API's "message" when the body is its error record (a body cut short holds it as far as it
// goes: then cut, and ending with "…"); else, for an HTML page, the page's title (empty without
// one); else the body's text, ending with "…" when it was cut.
RefusalDetail refusal_detail(const RefusalBody& body);

// The reason phrase of an HTTP status ("Bad Gateway"), or of its class for a status without one
// ("Server Error"): what stands for a body that says nothing.
std::string_view status_reason(long status);

}  // namespace tavilon
