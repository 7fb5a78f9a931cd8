// The HTTP side of the administration client, over libcurl. Redirects are followed here
// rather than by libcurl so that the bearer token only ever goes to the origin of the first
// address and only https addresses are followed.
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api.h"
#include "api/api_json.h"
#include "http/curl_library.h"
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

// Printable ASCII only: anything else could split or corrupt the header.
bool header_value_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 32 && c <= 126; });
}

// "scheme://host:port" with the default port filled in, or nothing when the address doesn't
// parse.
std::optional<std::string> origin_of(const CurlLibrary& curl, const std::string& address) {
  CURLU* url = curl.url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl.url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
      curl.url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl.url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl.url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string text = fmt::format("{}://{}:{}", scheme, host, port);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    origin = std::move(text);
  }
  curl.free(scheme);
  curl.free(host);
  curl.free(port);
  curl.url_cleanup(url);
  return origin;
}

bool is_https(const CurlLibrary& curl, const std::string& address) {
  const std::optional<std::string> origin = origin_of(curl, address);
  return origin && origin->starts_with("https://");
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// What one exchange (one hop of a redirect chain) left behind.
struct Exchange {
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  bool read_body = false;
  size_t max_body = 0;

  bool head_done = false;
  bool location_seen = false;
  bool drop_body = false;  // the body was not wanted and the transfer was cut short
  // A redirect's body is read past: libcurl notes where a redirect points only after a
  // transfer that ended well.
  bool skip_body = false;
  bool too_long = false;
  long status = 0;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    exchange.lib->easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {  // not an interim 1xx head
      exchange.head_done = true;
      exchange.status = status;
      exchange.skip_body = is_followed_redirect(status) && exchange.location_seen;
      exchange.drop_body = is_success(status) && !exchange.read_body;
    }
  } else if (line.starts_with("HTTP/")) {
    exchange.location_seen = false;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    exchange.location_seen = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (exchange.drop_body) return 0;  // ends the transfer; the answer is complete enough
  if (exchange.skip_body) return length;
  if (exchange.body.size() + length > exchange.max_body) {
    exchange.too_long = true;
    return 0;
  }
  exchange.body.append(data, length);
  return length;
}

class HeaderList {
 public:
  explicit HeaderList(const CurlLibrary& curl) : curl_(curl) {}
  ~HeaderList() { curl_.slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  void add(const std::string& line) { list_ = curl_.slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  const CurlLibrary& curl_;
  curl_slist* list_ = nullptr;
};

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

struct ApiClient::Transport {
  CurlEasy curl;
};

ApiClient::ApiClient(std::unique_ptr<Transport> transport, std::string token,
                     ApiClientOptions options)
    : transport_(std::move(transport)), token_(std::move(token)), options_(std::move(options)) {}
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

Result<ApiClient> new_api_client(std::string_view token, ApiClientOptions options) {
  auto curl = CurlEasy::open();
  if (!curl.ok()) return Error{std::string(kBuilderError)};
  auto transport = std::make_unique<ApiClient::Transport>(ApiClient::Transport{std::move(*curl)});
  return ApiClient(std::move(transport), std::string(trim_white_space(token)), std::move(options));
}

Result<std::string> ApiClient::send(HttpMethod method, const std::string& address,
                                    const std::string& json_body, bool read_body) {
  if (!header_value_allowed(token_)) return Error{std::string(kBuilderError)};
  const CurlLibrary& lib = transport_->curl.lib();
  const std::optional<std::string> api_origin = origin_of(lib, address);
  if (!api_origin) return Error{std::string(kBuilderError)};

  CURL* const curl = transport_->curl.get();
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error{sending_error(current)};

    // A reset keeps the connection cache, so a second request may reuse the connection.
    lib.easy_reset(curl);
    Exchange exchange;
    exchange.lib = &lib;
    exchange.curl = curl;
    exchange.read_body = read_body;
    exchange.max_body = options_.max_body_bytes;
    HeaderList headers(lib);
    if (origin_of(lib, current) == api_origin) headers.add("Authorization: Bearer " + token_);
    headers.add("Expect:");
    lib.easy_setopt(curl, CURLOPT_URL, current.c_str());
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    lib.easy_setopt(curl, CURLOPT_USERAGENT, kApiUserAgent.data());
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    if (!options_.extra_ca_pem.empty()) {
      curl_blob blob{options_.extra_ca_pem.data(), options_.extra_ca_pem.size(), CURL_BLOB_COPY};
      lib.easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    switch (method) {
      case HttpMethod::kGet:
        lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::kPost:
        headers.add("Content-Type: application/json");
        lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body.size()));
        lib.easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, json_body.c_str());
        break;
      case HttpMethod::kDelete:
        lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = lib.easy_perform(curl);
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      return Error{std::string(kBuilderError)};
    }
    const bool cut_short = code == CURLE_WRITE_ERROR && exchange.drop_body;
    if (code != CURLE_OK && !cut_short && !exchange.head_done) {
      return Error{sending_error(current)};
    }
    const bool body_complete = code == CURLE_OK && !exchange.too_long;
    const long status = exchange.status;

    char* location = nullptr;
    lib.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (is_followed_redirect(status) && location != nullptr) {
      const std::string next = location;
      if (redirects == kMaxRedirects || !is_https(lib, next)) return Error{redirect_error(next)};
      // 301, 302 and 303 turn into a GET without a body; 307 and 308 repeat the request.
      if (status != 307 && status != 308) method = HttpMethod::kGet;
      current = next;
      continue;
    }

    if (Result<void> checked =
            check_api_response(status, body_complete ? exchange.body : std::string());
        !checked) {
      return Error{checked.error()};
    }
    if (!read_body) return std::string();
    if (!body_complete) return Error{std::string(kBodyError)};
    return std::move(exchange.body);
  }
}

}  // namespace tavilon
