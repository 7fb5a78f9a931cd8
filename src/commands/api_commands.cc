/*
 * Implements the commands that use the Tailscale administration API. Each command first gets an
 * ApiClient: `cmd_set_api_key` builds one from the submitted key, and the others build one from
 * the stored token. It then calls the API and updates the engine by caching the device list,
 * logging, and publishing `has_api_key` to the Snapshot. A device action is looked up by id in a
 * fixed table that pairs it with a log sentence and a function run against the client; after a
 * successful action the device list is fetched again.
 */
#include "commands/api_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/token_store.h"
#include "engine/engine.h"
#include "json/utf8.h"
#include "tailscale/status.h"

namespace tavilon {

namespace {

constexpr char kNoToken[] = "Add a Tailscale API access token first.";
// Tailscale's API access tokens begin with "tskey-api-"; the form check looks at the first six.
constexpr std::string_view kKeyPrefix = "tskey-";
constexpr char kNotAToken[] =
    "That doesn't look like a Tailscale API access token. It starts with \"tskey-api-\".";

// Reads the device's enabled routes, appends each of kExitRoutes it does not already hold, and
// writes the whole list back. Routes approved earlier stay approved, and a second approval changes
// nothing. A failed read returns before any write.
Result<void> approve_gateway(ApiClient& client, std::string_view node_id) {
  auto routes = get_device_routes(client, node_id);
  if (!routes) return Error{routes.error()};
  std::vector<std::string> list = std::move(routes->enabled_routes);
  for (const std::string_view route : kExitRoutes) {
    if (!holds_route(list, route)) list.emplace_back(route);
  }
  return set_device_routes(client, node_id, list);
}

// Keeps every enabled route except the default routes and writes the list back, so the device's
// other approved routes survive.
Result<void> revoke_gateway(ApiClient& client, std::string_view node_id) {
  auto routes = get_device_routes(client, node_id);
  if (!routes) return Error{routes.error()};
  std::vector<std::string> list = std::move(routes->enabled_routes);
  std::erase_if(list, [](const std::string& r) { return is_default_route(r); });
  return set_device_routes(client, node_id, list);
}

// One entry per action the page may name: the id it sends, the log sentence, and the function run
// against the client.
struct DeviceAction {
  std::string_view id;
  const char* log_text;  // {} is the device's name
  Result<void> (*run)(ApiClient&, std::string_view node_id);
};

// The lambdas capture nothing, so each converts to the plain function pointer that `run` holds.
const DeviceAction kDeviceActions[] = {
    {"remove", "Removed {} from the tailnet.", remove_device},
    {"authorize", "Authorized {}.",
     [](ApiClient& c, std::string_view id) { return set_device_authorized(c, id, true); }},
    {"deauthorize", "Revoked access for {}.",
     [](ApiClient& c, std::string_view id) { return set_device_authorized(c, id, false); }},
    {"approve-gateway", "Approved {} as a gateway.", approve_gateway},
    {"revoke-gateway", "Removed gateway approval from {}.", revoke_gateway},
    {"enable-key-expiry", "Turned on key expiry for {}.",
     [](ApiClient& c, std::string_view id) { return set_key_expiry_disabled(c, id, false); }},
    {"disable-key-expiry", "Turned off key expiry for {}.",
     [](ApiClient& c, std::string_view id) { return set_key_expiry_disabled(c, id, true); }},
};

// Exact, linear match on the id; an unknown id gives nullptr, which cmd_device_action reports as
// an unknown action.
const DeviceAction* find_action(const std::string& id) {
  for (const DeviceAction& a : kDeviceActions) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// A client for the stored token; the token itself goes no further than the client.
Result<ApiClient> stored_token_client(const ApiAccess& access) {
  std::optional<std::string> token = load_api_token(*access.store);
  if (!token) return Error{kNoToken};
  return new_api_client(*token, access.options);
}

void cache_devices(Engine& engine, std::vector<ApiDevice> devices) {
  keep_admin_devices(engine, std::move(devices));
}

// The cached device's host name, else the id itself.
std::string display_name(Engine& engine, const std::string& node_id) {
  const std::optional<ApiDevice> device = find_admin_device(engine, node_id);
  return device ? device->hostname : node_id;
}

}  // namespace

CommandReply cmd_set_api_key(Engine& engine, const ApiAccess& access, const std::string& key) {
  // Unicode spaces around the key are trimmed before the prefix check, so a pasted key with a
  // trailing newline still passes.
  const std::string_view token = trim_unicode_space(key);
  if (token.size() < kKeyPrefix.size() || !token.starts_with(kKeyPrefix)) {
    return Error{kNotAToken};
  }
  // The token is saved only after a device listing with it succeeds, so a token the API refuses is
  // never stored. If saving fails, the cache and Snapshot stay untouched.
  auto client = new_api_client(token, access.options);
  if (!client) return Error{client.error()};
  auto devices = list_devices(*client);
  if (!devices) return Error{devices.error()};
  if (auto saved = save_api_token(*access.store, token); !saved) return Error{saved.error()};

  // The count is taken before the devices are moved into the cache; the reply is its text as a
  // JSON number, e.g. "12".
  const size_t count = devices->size();
  cache_devices(engine, std::move(*devices));
  log_event(engine, "info", "Saved the Tailscale API token to the system keyring.");
  publish(engine, [](Snapshot& s) { s.has_api_key = true; });
  return std::to_string(count);
}

CommandReply cmd_admin_devices(Engine& engine, const ApiAccess& access) {
  auto client = stored_token_client(access);
  if (!client) return Error{client.error()};
  auto devices = list_devices(*client);
  if (!devices) return Error{devices.error()};
  std::string reply = serialize_api_devices(*devices);
  cache_devices(engine, std::move(*devices));
  return reply;
}

CommandReply cmd_device_action(Engine& engine, const ApiAccess& access, const std::string& node_id,
                               const std::string& action) {
  // The client is built before the action is looked up, so with no stored token even an unknown
  // action replies kNoToken.
  auto client = stored_token_client(access);
  if (!client) return Error{client.error()};
  // The name comes from the cache before the action runs, so a device just removed is still logged
  // by its host name.
  const std::string name = display_name(engine, node_id);
  const DeviceAction* chosen = find_action(action);
  if (chosen == nullptr) return Error{fmt::format("Unknown action {}", action)};
  if (auto done = chosen->run(*client, node_id); !done) return Error{done.error()};

  // log_text is a runtime pointer, hence fmt::runtime; "Authorized {}." with the name "laptop"
  // logs "Authorized laptop.".
  log_event(engine, "info", fmt::format(fmt::runtime(chosen->log_text), name));
  // The device list is fetched again so the cache reflects what the action changed.
  refetch_admin_devices(engine);
  return std::string("null");
}

Result<void> remove_api_token(Engine& engine, CredentialStore& store) {
  if (auto deleted = delete_api_token(store); !deleted) return deleted;
  // nullopt drops the cached device list entirely, rather than leaving an empty one.
  keep_admin_devices(engine, std::nullopt);
  log_event(engine, "info", "Removed the Tailscale API token.");
  publish(engine, [](Snapshot& s) { s.has_api_key = false; });
  return {};
}

CommandReply cmd_clear_api_key(Engine& engine, const ApiAccess& access) {
  return null_or_error(remove_api_token(engine, *access.store));
}

}  // namespace tavilon
