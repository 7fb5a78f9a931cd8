// The helper's half of a request: the one libcurl set-up that every request gets, and the
// transfer. Linked only into the helper (and the tests of this half); the program never loads
// libcurl.
#pragma once

#include <curl/curl.h>

#include <functional>

#include "http/http.h"

namespace tavilon {

// Whether libcurl is let to take an option; tests refuse one, as an older libcurl refuses an
// option it does not know. Empty: every option goes to libcurl.
using OptionGate = std::function<bool(CURLoption)>;

// Makes the request. Every option is checked as it is set: one that libcurl does not take
// refuses the request (kRefused) before anything is sent, since the rules on protocols,
// redirects, trust and size rest on them. Expects curl_global_init to have run.
HttpResponse perform_request(const HttpRequest& request, const OptionGate& gate = {});

}  // namespace tavilon
