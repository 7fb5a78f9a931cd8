// The user's choices, stored as one JSON text under the key 'app' of the settings table.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/result.h"

namespace tavilon {

enum class Mode { kClient, kHost };
enum class OnGatewayLost { kWait, kLocal };

// kSettingRows below lists every member, in this order.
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

// Who may change a setting: the page through its settings patch, the engine's machines, or both
// (the page renames the gateway; the engine records the name of a gateway it picks).
enum class SettingOwner { kPage, kEngine, kPageAndEngine };

constexpr bool may_change(SettingOwner owner, SettingOwner writer) {
  return owner == writer || owner == SettingOwner::kPageAndEngine;
}

// A member of Settings. Its type is the setting's kind, which says how it is read and written.
using SettingMember =
    std::variant<std::optional<Mode> Settings::*, std::optional<std::string> Settings::*,
                 bool Settings::*, OnGatewayLost Settings::*>;

struct SettingRow {
  std::string_view key;  // its JSON key
  SettingMember member;
  SettingOwner owner;
};

// Every setting once, in field order. Reading, both JSON forms, the page's patch and the
// merges all go by this table: a new setting is one member above and one row here.
inline constexpr std::array<SettingRow, 13> kSettingRows = {{
    {"mode", &Settings::mode, SettingOwner::kEngine},
    {"gatewayId", &Settings::gateway_id, SettingOwner::kEngine},
    {"gatewayName", &Settings::gateway_name, SettingOwner::kPageAndEngine},
    {"wantConnected", &Settings::want_connected, SettingOwner::kEngine},
    {"wantHosting", &Settings::want_hosting, SettingOwner::kEngine},
    {"autoConnect", &Settings::auto_connect, SettingOwner::kPage},
    {"autoReconnect", &Settings::auto_reconnect, SettingOwner::kPage},
    {"allowLan", &Settings::allow_lan, SettingOwner::kPage},
    {"notifications", &Settings::notifications, SettingOwner::kPage},
    {"keepAwake", &Settings::keep_awake, SettingOwner::kPage},
    {"unattended", &Settings::unattended, SettingOwner::kPage},
    {"onGatewayLost", &Settings::on_gateway_lost, SettingOwner::kPage},
    {"checkPublicIp", &Settings::check_public_ip, SettingOwner::kPage},
}};

inline constexpr int kSettingsFieldCount = static_cast<int>(kSettingRows.size());
// settings_field_index's answer for a key the record does not have.
inline constexpr int kIgnoredField = -1;

const char* mode_text(Mode mode);                   // "client", "host"
const char* on_gateway_lost_text(OnGatewayLost v);  // "wait", "local"

// The compact JSON text: every key, in field order.
void serialize_settings(const Settings& settings, std::string& out);
std::string settings_json(const Settings& settings);

// A stored settings row as read: field by field, with what this version could not take from it.
struct StoredSettings {
  Settings settings;
  // The members this version does not know or cannot read (a newer version's key or value, a
  // value of the wrong type), each as its key and its JSON text, first occurrence only (a known
  // key given twice: its last): written back as they stand, so a newer version's choices
  // outlive this one's saves.
  std::vector<std::pair<std::string, std::string>> kept;
  // The keys of the fields whose value could not be read (or was given twice): each took its
  // default, and the others stand.
  std::vector<std::string> unread;
  // The text could not be read whole (cut short, damaged, no object or array): the fields read
  // before the fault stand, and the text must be kept aside before it is written over.
  bool damaged = false;

  bool operator==(const StoredSettings&) const = default;
};

// The stored text read back field by field. A field that cannot be read takes its default
// alone.
StoredSettings read_stored_settings(std::string_view text);
// Its settings alone.
Settings parse_settings(std::string_view text);

// The row's text for `settings`, written over the row `read`: every field in field order, then
// the members `read` kept. A kept member of a known key stands in place of the field's value
// while the field still has the default it took, so an unreadable value is written back as it
// was until the user changes that setting.
std::string stored_settings_text(const Settings& settings, const StoredSettings& read);

// The field number 0 to 12 of a JSON key (exact, case-sensitive), or kIgnoredField.
int settings_field_index(std::string_view key);

// `fresh` with every field `writer` may change taken from `after` where it differs from
// `before`: so a writer's changes go onto a fresh read without undoing anyone else's.
Settings merge_changes(SettingOwner writer, Settings fresh, const Settings& before,
                       const Settings& after);

// A mode given as JSON text: "client" or "host", or the one-key object form {"host":null}; null
// is none. The error texts are shown to the user as they are.
Result<std::optional<Mode>> read_mode_json(std::string_view text);

// One setting's value, of its member's type.
using SettingValue =
    std::variant<std::optional<Mode>, std::optional<std::string>, bool, OnGatewayLost>;

// A change from the settings page: a value for each setting it names that the page may set.
struct SettingsPatch {
  std::array<std::optional<SettingValue>, kSettingsFieldCount> values;  // by field number

  // Whether the patch sets the setting of JSON key `key`.
  bool sets(std::string_view key) const;
  bool operator==(const SettingsPatch&) const = default;
};

// The page's patch from its JSON text. Keys the page may not set and unknown keys are passed
// over; a value of the wrong kind fails with its error text (shown to the user as it is), the
// first in ascending byte order of the keys. A value that is no object sets nothing.
Result<SettingsPatch> read_settings_patch(std::string_view text);

// `settings` with the patch's values, field by field.
Settings patched(Settings settings, const SettingsPatch& patch);

// "None", "Some(Client)", "Some(Host)".
std::string fmt_mode_debug(const std::optional<Mode>& mode);

}  // namespace tavilon
