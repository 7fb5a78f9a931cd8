// The HTTP side of the administration client: each call is one request of the HTTP helper, which
// follows redirects hop by hop so that the bearer token only ever goes to the origin of the
// first address and only https addresses are followed.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "api/api.h"
#include "api/refusal.h"
#include "http/http.h"
#include "json/utf8.h"

namespace tavilon {
namespace {

std::string sending_error(std::string_view address) {
  return fmt::format("error sending request for url ({})", address);
}
std::string redirect_error(std::string_view address) {
  return fmt::format("error following redirect for url ({})", address);
}
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kBodyError = "request or response body error";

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

// Only 200 to 299 is a success; any other status becomes its sentence. The body is empty when
// it could not be read.
Result<void> check_api_response(long status, const RefusalBody& body) {
  if (is_success(status)) return {};
  if (status == 401) {
    return Error{
        "The API access token was rejected. It may have expired; create a new one in the admin "
        "console."};
  }
  const RefusalDetail detail = refusal_detail(body);
  if (status == 403 && detail.page) {
    // A proxy's or a firewall's page: the token is not at fault.
    constexpr std::string_view kBlocked =
        "Something between this computer and Tailscale, such as a proxy or a firewall, refused "
        "the request";
    return Error{detail.text.empty() ? fmt::format("{}.", kBlocked)
                                     : fmt::format("{} ({}).", kBlocked, detail.text)};
  }
  std::string_view text = detail.text;
  // A body that says nothing is named by its status; a page without a title, as a page.
  if (text.empty()) text = detail.page ? "an HTML page" : status_reason(status);
  if (status == 403) {
    return Error{fmt::format("This API access token isn't allowed to do that ({}).", text)};
  }
  return Error{fmt::format("Tailscale API error {}: {}", status, text)};
}

}  // namespace

ApiClient::ApiClient(std::string token, ApiClientOptions options)
    : token_(std::move(token)), options_(std::move(options)) {}

Result<ApiClient> new_api_client(std::string_view token, ApiClientOptions options) {
  return ApiClient(std::string(trim_unicode_space(token)), std::move(options));
}

Result<std::string> ApiClient::send(HttpMethod method, const std::string& address,
                                    const std::string& json_body, bool read_body) {
  HttpRequest request;
  request.method = method_name(method);
  request.url = address;
  // Redirects are followed hop by hop so that the token only goes to this address's origin.
  request.redirects = Redirects::kHopByHop;
  request.authorization = "Bearer " + token_;
  if (method == HttpMethod::kPost) {
    request.body = json_body;
    request.content_type = "application/json";
  }
  request.user_agent = std::string(kApiUserAgent);
  request.timeout = options_.timeout;
  request.max_body = options_.max_body_bytes;
  request.read_success_body = read_body;
  request.extra_ca_pem = options_.extra_ca_pem;
  HttpResponse answer = http_fetch(request, options_.fetch_helper);
  switch (answer.failure) {
    case HttpFailure::kRefused:  // a token that cannot travel in a header among others
      return Error{std::string(kBuilderError)};
    case HttpFailure::kNoAnswer:
      return Error{sending_error(answer.url)};
    case HttpFailure::kRedirect:
      return Error{redirect_error(answer.redirect)};
    case HttpFailure::kNone:
    case HttpFailure::kBody:
    case HttpFailure::kTooLarge:
    case HttpFailure::kFile:
      break;
  }
  const bool body_complete = answer.failure == HttpFailure::kNone;
  const RefusalBody refusal{.bytes = body_complete ? std::string_view(answer.body) : "",
                            .content_type = answer.content_type,
                            .cut = answer.body_cut};
  if (Result<void> checked = check_api_response(answer.status, refusal); !checked) {
    return Error{checked.error()};
  }
  if (!read_body) return std::string();
  if (!body_complete) return Error{std::string(kBodyError)};
  return std::move(answer.body);
}

}  // namespace tavilon
