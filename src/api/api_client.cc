// The HTTP side of the administration client. Redirects are followed here rather than by the
// HTTP helper, one request each, so that the bearer token only ever goes to the origin of the
// first address and only https addresses are followed.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api.h"
#include "api/api_json.h"
#include "http/http.h"
#include "json/writer.h"

namespace tavilon {
namespace {

constexpr int kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;

std::string sending_error(std::string_view address) {
  return fmt::format("error sending request for url ({})", address);
}
std::string redirect_error(std::string_view address) {
  return fmt::format("error following redirect for url ({})", address);
}
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kBodyError = "request or response body error";

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kDelete:
      return "DELETE";
  }
  return "GET";
}

// Only 200 to 299 is a success; any other status becomes its sentence. `body` is empty when
// the answer's body could not be read.
Result<void> check_api_response(long status, std::string_view body) {
  if (is_success(status)) return {};
  if (status == 401) {
    return Error{
        "The API access token was rejected. It may have expired; create a new one in the admin "
        "console."};
  }
  const std::string text = replace_invalid_utf8(body);
  std::string detail = text;
  if (std::optional<std::string> message = api_json::read_error_message(text)) {
    detail = std::move(*message);
  }
  if (status == 403) {
    return Error{fmt::format("This API access token isn't allowed to do that ({}).", detail)};
  }
  return Error{fmt::format("Tailscale API error {}: {}", status, detail)};
}

}  // namespace

ApiClient::ApiClient(std::string token, ApiClientOptions options)
    : token_(std::move(token)), options_(std::move(options)) {}

Result<ApiClient> new_api_client(std::string_view token, ApiClientOptions options) {
  return ApiClient(std::string(trim_white_space(token)), std::move(options));
}

Result<std::string> ApiClient::send(HttpMethod method, const std::string& address,
                                    const std::string& json_body, bool read_body) {
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  std::string current = address;
  std::string api_origin;  // the first answer tells
  bool with_token = true;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error{sending_error(current)};

    HttpRequest request;
    request.method = method_name(method);
    request.url = current;
    request.user_agent = std::string(kApiUserAgent);
    request.timeout = left;
    request.max_body = options_.max_body_bytes;
    request.read_success_body = read_body;
    request.extra_ca_pem = options_.extra_ca_pem;
    if (with_token) request.headers.push_back("Authorization: Bearer " + token_);
    request.headers.push_back("Expect:");
    if (method == HttpMethod::kPost) {
      request.headers.push_back("Content-Type: application/json");
      request.body = json_body;
    }
    HttpResponse answer = http_fetch(request, options_.fetch_helper);
    // A token that cannot travel in a header is refused here too, before anything is sent.
    if (answer.failure == HttpFailure::kRefused) return Error{std::string(kBuilderError)};
    if (answer.failure == HttpFailure::kNoAnswer) return Error{sending_error(current)};
    if (redirects == 0) api_origin = answer.origin;

    if (is_followed_redirect(answer.status) && !answer.redirect.empty()) {
      if (redirects == kMaxRedirects || !answer.redirect_origin.starts_with("https://")) {
        return Error{redirect_error(answer.redirect)};
      }
      // 301, 302 and 303 turn into a GET without a body; 307 and 308 repeat the request.
      if (answer.status != 307 && answer.status != 308) method = HttpMethod::kGet;
      with_token = answer.redirect_origin == api_origin;
      current = std::move(answer.redirect);
      continue;
    }

    const bool body_complete = answer.failure == HttpFailure::kNone;
    if (Result<void> checked =
            check_api_response(answer.status, body_complete ? answer.body : std::string());
        !checked) {
      return Error{checked.error()};
    }
    if (!read_body) return std::string();
    if (!body_complete) return Error{std::string(kBodyError)};
    return std::move(answer.body);
  }
}

}  // namespace tavilon
