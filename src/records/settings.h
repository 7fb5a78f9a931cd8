// The user's choices, stored as one JSON text under the key 'app' of the settings table.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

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

inline constexpr int kSettingsFieldCount = 13;
// settings_field_index's answer for a key the record does not have.
inline constexpr int kIgnoredField = -1;

const char* mode_text(Mode mode);                   // "client", "host"
const char* on_gateway_lost_text(OnGatewayLost v);  // "wait", "local"

// The compact JSON text: every key, in field order.
void serialize_settings(const Settings& settings, std::string& out);
std::string settings_json(const Settings& settings);

// The stored text read back; the default Settings whole when anything about it is wrong.
Settings parse_settings(std::string_view text);

// The field number 0 to 12 of a JSON key (exact, case-sensitive), or kIgnoredField.
int settings_field_index(std::string_view key);

// The record as an in-memory JSON object with its 13 keys.
void put_json_optional_string(nlohmann::json& object, const char* key,
                              const std::optional<std::string>& value);
void put_json_bool(nlohmann::json& object, const char* key, bool value);
void put_json_on_gateway_lost(nlohmann::json& object, const char* key, OnGatewayLost value);
void put_json_mode(nlohmann::json& object, const char* key, const std::optional<Mode>& value);
nlohmann::json settings_to_json_value(const Settings& settings);

// Read values back from such an object; the error texts are shown to the user as they are.
Result<std::optional<Mode>> mode_from_json_value(const nlohmann::json& value);
Result<OnGatewayLost> on_gateway_lost_from_json_value(const nlohmann::json& value);
Result<bool> bool_from_json_value(const nlohmann::json& value);
Result<std::optional<std::string>> optional_string_from_json_value(const nlohmann::json& value);
// The record read back from a JSON object, members visited in ascending byte order of their
// keys; unknown keys are passed over and missing fields keep their defaults. The first value
// of a wrong kind ends the reading with its error text.
Result<Settings> settings_from_json_value(const nlohmann::json& object);

// How an error text names a JSON value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// "None", "Some(Client)", "Some(Host)".
std::string fmt_mode_debug(const std::optional<Mode>& mode);

}  // namespace tavilon
