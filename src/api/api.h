// The Tailscale administration API (version 2): a client bound to one access token, the
// tailnet's device list and the operations on one device. Every call is a blocking request
// on the caller's thread; a client serves one caller at a time and is dropped after its run.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"
#include "records/version.h"

namespace tavilon {

inline constexpr std::string_view kApiBaseAddress = "https://api.tailscale.com/api/v2";
inline constexpr std::string_view kApiUserAgent = kAppUserAgent;

struct ApiClientOptions {
  // Scheme, host and "/api/v2", no trailing slash; request paths are appended as text.
  std::string base_address{kApiBaseAddress};
  // Certificates (PEM) trusted besides the system's; tests pass their own authority.
  std::string extra_ca_pem;
  // For each whole request, redirects and body included.
  std::chrono::milliseconds timeout{15000};
  // Answers with a longer body are refused rather than held in memory.
  size_t max_body_bytes = 32u << 20;
  // The program that makes the requests; empty: the program's own HTTP helper.
  std::filesystem::path fetch_helper;
};

// One device as the administration API lists it. Absent optional values stay distinct from
// empty ones. Every field has its default, so a designated initializer names only those it sets.
struct ApiDevice {
  std::string id{};
  std::string node_id{};
  std::string name{};
  std::string hostname{};
  std::string user{};
  std::string os{};
  std::vector<std::string> addresses{};
  std::string client_version{};
  bool authorized = false;
  bool key_expiry_disabled = false;
  std::optional<std::string> expires{};
  std::optional<std::string> last_seen{};
  std::optional<bool> connected_to_control{};
  std::optional<std::vector<std::string>> advertised_routes{};
  std::optional<std::vector<std::string>> enabled_routes{};
  bool is_external = false;
  std::optional<std::vector<std::string>> tags{};
  bool update_available = false;

  bool operator==(const ApiDevice&) const = default;
};

struct Routes {
  std::vector<std::string> advertised_routes;
  std::vector<std::string> enabled_routes;

  bool operator==(const Routes&) const = default;
};

enum class HttpMethod { kGet, kPost, kDelete };

class ApiClient {
 public:
  const std::string& base_address() const { return options_.base_address; }

  // Sends one request to `address` (a POST with `json_body`) and applies the API's refusal
  // sentences. With `read_body` the success answer's body is returned; otherwise a success
  // answer is dropped unread and the text is empty.
  Result<std::string> send(HttpMethod method, const std::string& address,
                           const std::string& json_body, bool read_body);

 private:
  ApiClient(std::string token, ApiClientOptions options);
  friend Result<ApiClient> new_api_client(std::string_view token, ApiClientOptions options);

  std::string token_;
  ApiClientOptions options_;
};

// The token is trimmed and otherwise not examined here; a token that can't travel in a header
// fails each request before anything is sent. Never fails: the helper that makes the requests
// is only started by them.
Result<ApiClient> new_api_client(std::string_view token, ApiClientOptions options = {});

Result<std::vector<ApiDevice>> list_devices(ApiClient& client);

Result<Routes> get_device_routes(ApiClient& client, std::string_view node_id);
Result<void> set_device_routes(ApiClient& client, std::string_view node_id,
                               const std::vector<std::string>& routes);
Result<void> set_device_authorized(ApiClient& client, std::string_view node_id, bool authorized);
Result<void> set_key_expiry_disabled(ApiClient& client, std::string_view node_id, bool disabled);
Result<void> remove_device(ApiClient& client, std::string_view node_id);

// The compact JSON array the page receives: every key of every device, absent values as null.
std::string serialize_api_devices(const std::vector<ApiDevice>& devices);

// Percent-encodes everything but unreserved characters, so the text stays one path segment.
std::string encode_path_segment(std::string_view text);

}  // namespace tavilon
