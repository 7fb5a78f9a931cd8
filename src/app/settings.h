// The user's choices, stored as one JSON text under the key 'app' of the settings table.
#pragma once

#include <optional>
#include <string>

namespace tavilon {

enum class Mode { kClient, kHost };
enum class OnGatewayLost { kWait, kLocal };

// Field order is the JSON key order and the order of the array form.
struct Settings {
  std::optional<Mode> mode;
  std::optional<std::string> gateway_id;
  std::optional<std::string> gateway_name;
  bool want_connected = false;
  bool want_hosting = false;
  bool auto_connect = true;
  bool auto_reconnect = true;
  bool allow_lan = true;
  bool notifications = true;
  bool keep_awake = true;
  bool unattended = true;
  OnGatewayLost on_gateway_lost = OnGatewayLost::kWait;
  bool check_public_ip = true;

  bool operator==(const Settings&) const = default;
};

}  // namespace tavilon
