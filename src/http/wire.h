// The request and its answer as they cross between the program and its HTTP helper: one line
// of JSON, then the body's bytes, exactly as many as the line says.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"
#include "records/result.h"

namespace tavilon {

std::string encode_request(const HttpRequest& request);
Result<HttpRequest> decode_request(std::string_view text);

std::string encode_response(const HttpResponse& response);
Result<HttpResponse> decode_response(std::string_view text);

}  // namespace tavilon
