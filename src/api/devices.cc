// The device list and the operations on one device.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/api_json.h"

namespace tavilon {
namespace {

using Json = nlohmann::json;

// The sentence used when the request itself succeeded but its body did not read as the expected
// record; it names the address that was asked.
std::string decoding_error(std::string_view address) {
  return fmt::format("error decoding response body for url ({})", address);
}

// The node id is percent-encoded as one path segment, so a "/" in it becomes %2F and an id of dots
// only, such as "..", becomes %2E%2E. The suffix goes on as it is: id "n1" with "/routes" gives
// base + "/device/n1/routes".
std::string device_address(const ApiClient& client, std::string_view node_id,
                           std::string_view suffix) {
  return fmt::format("{}/device/{}{}", client.base_address(), encode_path_segment(node_id), suffix);
}

// No indentation, and invalid UTF-8 inside strings is replaced rather than making dump throw.
template <typename J>
std::string compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Callers only learn about failure: the answer's body is dropped.
Result<void> post(ApiClient& client, const std::string& address, const Json& body) {
  Result<std::string> answer = client.send(HttpMethod::kPost, address, compact(body), false);
  if (!answer) return Error{answer.error()};
  // An empty Result<void> is success.
  return {};
}

}  // namespace

// One device that does not read turns the whole list into a decoding error that names this
// address.
Result<std::vector<ApiDevice>> list_devices(ApiClient& client) {
  const std::string address = fmt::format("{}/tailnet/-/devices?fields=all", client.base_address());
  Result<std::string> body = client.send(HttpMethod::kGet, address, std::string(), true);
  if (!body) return Error{body.error()};
  std::optional<std::vector<ApiDevice>> devices = api_json::read_device_list(*body);
  if (!devices) return Error{decoding_error(address)};
  // Moves the list out of the optional instead of copying it.
  return std::move(*devices);
}

Result<Routes> get_device_routes(ApiClient& client, std::string_view node_id) {
  const std::string address = device_address(client, node_id, "/routes");
  Result<std::string> body = client.send(HttpMethod::kGet, address, std::string(), true);
  if (!body) return Error{body.error()};
  std::optional<Routes> routes = api_json::read_routes(*body);
  if (!routes) return Error{decoding_error(address)};
  return std::move(*routes);
}

Result<void> set_device_routes(ApiClient& client, std::string_view node_id,
                               const std::vector<std::string>& routes) {
  // Sent as {"routes":[...]}; an empty vector gives "routes":[].
  return post(client, device_address(client, node_id, "/routes"), Json{{"routes", routes}});
}

Result<void> set_device_authorized(ApiClient& client, std::string_view node_id, bool authorized) {
  return post(client, device_address(client, node_id, "/authorized"),
              Json{{"authorized", authorized}});
}

Result<void> set_key_expiry_disabled(ApiClient& client, std::string_view node_id, bool disabled) {
  return post(client, device_address(client, node_id, "/key"),
              Json{{"keyExpiryDisabled", disabled}});
}

// An empty suffix addresses the device itself.
Result<void> remove_device(ApiClient& client, std::string_view node_id) {
  Result<std::string> answer =
      client.send(HttpMethod::kDelete, device_address(client, node_id, ""), std::string(), false);
  if (!answer) return Error{answer.error()};
  return {};
}

// ordered_json keeps the keys in the order they are set here. A missing optional is written as
// null rather than left out, so every item carries every key.
std::string serialize_api_devices(const std::vector<ApiDevice>& devices) {
  using Out = nlohmann::ordered_json;
  const auto optional_list = [](const std::optional<std::vector<std::string>>& list) {
    return list ? Out(*list) : Out(nullptr);
  };
  Out out = Out::array();
  for (const ApiDevice& d : devices) {
    Out item = Out::object();
    item["id"] = d.id;
    item["nodeId"] = d.node_id;
    item["name"] = d.name;
    item["hostname"] = d.hostname;
    item["user"] = d.user;
    item["os"] = d.os;
    item["addresses"] = d.addresses;
    item["clientVersion"] = d.client_version;
    item["authorized"] = d.authorized;
    item["keyExpiryDisabled"] = d.key_expiry_disabled;
    item["expires"] = d.expires ? Out(*d.expires) : Out(nullptr);
    item["lastSeen"] = d.last_seen ? Out(*d.last_seen) : Out(nullptr);
    item["connectedToControl"] =
        d.connected_to_control ? Out(*d.connected_to_control) : Out(nullptr);
    item["advertisedRoutes"] = optional_list(d.advertised_routes);
    item["enabledRoutes"] = optional_list(d.enabled_routes);
    item["isExternal"] = d.is_external;
    item["tags"] = optional_list(d.tags);
    item["updateAvailable"] = d.update_available;
    out.push_back(std::move(item));
  }
  return compact(out);
}

}  // namespace tavilon
