/*
 * Decodes the administration API's JSON answers into the records api.h declares: the device list,
 * one device's routes and the message of an error body. Each reader wraps the body in a JsonReader
 * and hands read_record a table of known keys and a callback. The callback gets the index of the
 * key just met and reads that key's value into place. Every reader also requires expect_end, so a
 * body with anything after its object gives nullopt rather than a partial result.
 */
#include "api/api_json.h"

#include "json/record.h"

namespace tavilon::api_json {
namespace {

using namespace std::string_view_literals;

// The position of each name is the index that read_device's switch maps to a field, so reordering
// this table without the switch would read values into the wrong members.
constexpr FieldTable<18> kDeviceFields({
    "id"sv,
    "nodeId"sv,
    "name"sv,
    "hostname"sv,
    "user"sv,
    "os"sv,
    "addresses"sv,
    "clientVersion"sv,
    "authorized"sv,
    "keyExpiryDisabled"sv,
    "expires"sv,
    "lastSeen"sv,
    "connectedToControl"sv,
    "advertisedRoutes"sv,
    "enabledRoutes"sv,
    "isExternal"sv,
    "tags"sv,
    "updateAvailable"sv,
});
constexpr FieldTable<1> kDeviceListFields({"devices"sv});
constexpr FieldTable<2> kRoutesFields({"advertisedRoutes"sv, "enabledRoutes"sv});
constexpr FieldTable<1> kErrorFields({"message"sv});

bool read_device(JsonReader& r, ApiDevice* d) {
  return read_record(r, kDeviceFields, "struct Device", [&](int i) {
    switch (i) {
      case 0:
        return r.read_string(&d->id);
      case 1:
        return r.read_string(&d->node_id);
      case 2:
        return r.read_string(&d->name);
      case 3:
        return r.read_string(&d->hostname);
      case 4:
        return r.read_string(&d->user);
      case 5:
        return r.read_string(&d->os);
      case 6:
        return read_string_list(r, &d->addresses);
      case 7:
        return r.read_string(&d->client_version);
      case 8:
        return r.read_bool(&d->authorized);
      case 9:
        return r.read_bool(&d->key_expiry_disabled);
      case 10:
        // A device starts from ApiDevice's defaults, so an optional key that never appears leaves
        // its member empty, apart from one that was present.
        return read_optional_string(r, &d->expires);
      case 11:
        return read_optional_string(r, &d->last_seen);
      case 12:
        return read_optional_bool(r, &d->connected_to_control);
      case 13:
        return read_optional_string_list(r, &d->advertised_routes);
      case 14:
        return read_optional_string_list(r, &d->enabled_routes);
      case 15:
        return r.read_bool(&d->is_external);
      case 16:
        return read_optional_string_list(r, &d->tags);
      // Index 17, the last name in the table, updateAvailable.
      default:
        return r.read_bool(&d->update_available);
    }
  });
}

}  // namespace

std::optional<std::vector<ApiDevice>> read_device_list(std::string_view body) {
  JsonReader r(body);
  std::vector<ApiDevice> devices;
  // Set only when the devices key is met, so a body without it fails; a body with "devices": []
  // still succeeds with an empty list.
  bool listed = false;
  const bool ok = read_record(r, kDeviceListFields, "struct DeviceList", [&](int) {
    listed = true;
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      // Each device is read straight into a new element; on any failure the whole list is dropped,
      // because the function then returns nullopt.
      if (!read_device(r, &devices.emplace_back())) return false;
    }
    return r.ok();
  });
  if (!ok || !r.expect_end() || !listed) return std::nullopt;
  return devices;
}

std::optional<Routes> read_routes(std::string_view body) {
  JsonReader r(body);
  Routes routes;
  // Index 0 is advertisedRoutes and 1 is enabledRoutes; a key that is absent leaves its list
  // empty.
  const bool ok = read_record(r, kRoutesFields, "struct Routes", [&](int i) {
    return read_string_list(r, i == 0 ? &routes.advertised_routes : &routes.enabled_routes);
  });
  if (!ok || !r.expect_end()) return std::nullopt;
  return routes;
}

std::optional<std::string> read_error_message(std::string_view body) {
  JsonReader r(body);
  std::optional<std::string> message;
  const bool ok = read_record(r, kErrorFields, "struct Error", [&](int) {
    // A message that is no text is no message; the body is still read to its end.
    if (r.peek() != JsonReader::Kind::kString) return r.skip_value();
    return r.read_string(&message.emplace());
  });
  if (!ok || !r.expect_end()) return std::nullopt;
  return message;
}

}  // namespace tavilon::api_json
