#include "records/settings.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "json/record.h"
#include "json/writer.h"

namespace tavilon {
namespace {

using nlohmann::json;

constexpr std::array<const char*, kSettingsFieldCount> kKeys = {
    "mode",        "gatewayId",     "gatewayName",  "wantConnected", "wantHosting",
    "autoConnect", "autoReconnect", "allowLan",     "notifications", "keepAwake",
    "unattended",  "onGatewayLost", "checkPublicIp"};

enum Field {
  kMode = 0,
  kGatewayId,
  kGatewayName,
  kWantConnected,
  kWantHosting,
  kAutoConnect,
  kAutoReconnect,
  kAllowLan,
  kNotifications,
  kKeepAwake,
  kUnattended,
  kOnGatewayLost,
  kCheckPublicIp,
};

bool* bool_field(Settings& s, int field) {
  switch (field) {
    case kWantConnected:
      return &s.want_connected;
    case kWantHosting:
      return &s.want_hosting;
    case kAutoConnect:
      return &s.auto_connect;
    case kAutoReconnect:
      return &s.auto_reconnect;
    case kAllowLan:
      return &s.allow_lan;
    case kNotifications:
      return &s.notifications;
    case kKeepAwake:
      return &s.keep_awake;
    case kUnattended:
      return &s.unattended;
    case kCheckPublicIp:
      return &s.check_public_ip;
    default:
      return nullptr;
  }
}

std::optional<Mode> mode_named(std::string_view name) {
  if (name == "client") return Mode::kClient;
  if (name == "host") return Mode::kHost;
  return std::nullopt;
}

std::optional<OnGatewayLost> on_gateway_lost_named(std::string_view name) {
  if (name == "wait") return OnGatewayLost::kWait;
  if (name == "local") return OnGatewayLost::kLocal;
  return std::nullopt;
}

// Sets one enumeration field from a variant name; false when the name is not one of its.
bool set_variant(Settings& s, int field, std::string_view name) {
  if (field == kMode) {
    const auto mode = mode_named(name);
    if (mode) s.mode = mode;
    return mode.has_value();
  }
  const auto value = on_gateway_lost_named(name);
  if (value) s.on_gateway_lost = *value;
  return value.has_value();
}

constexpr auto kFieldTable = [] {
  std::array<std::string_view, kSettingsFieldCount> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kKeys[i];
  return FieldTable<kSettingsFieldCount>(names);
}();

// An enumeration field: its variant's name, or the one-key object form {"host":null}.
bool read_variant(JsonReader& r, Settings& s, int field) {
  if (r.peek() != JsonReader::Kind::kObject) {
    std::string name;
    return r.read_string(&name) && (set_variant(s, field, name) || r.fail("unknown variant"));
  }
  r.begin_object();
  std::string_view name;
  if (!r.next_key(&name)) return r.fail("invalid value: map, expected map with a single key");
  if (!set_variant(s, field, name)) return r.fail("unknown variant");
  if (!r.read_null()) return false;
  if (r.next_key(&name)) return r.fail("invalid value: map, expected map with a single key");
  return r.ok();
}

bool read_settings_field(JsonReader& r, Settings& s, int field) {
  switch (field) {
    case kMode:
      if (r.peek() == JsonReader::Kind::kNull) {
        s.mode.reset();
        return r.read_null();
      }
      return read_variant(r, s, field);
    case kOnGatewayLost:
      return read_variant(r, s, field);
    case kGatewayId:
      return read_optional_string(r, &s.gateway_id);
    case kGatewayName:
      return read_optional_string(r, &s.gateway_name);
    default:
      return r.read_bool(bool_field(s, field));
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

template <typename T>
Result<T> enum_from_json_value(const json& value, std::optional<T> (*named)(std::string_view),
                               const char* expected) {
  const auto unknown = [&](const std::string& name) {
    return Error{fmt::format("unknown variant `{}`, expected {}", name, expected)};
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (const auto v = named(name)) return *v;
    return unknown(name);
  }
  if (value.is_object()) {
    if (value.size() != 1) return Error{"invalid value: map, expected map with a single key"};
    const auto member = value.items().begin();
    const auto v = named(member.key());
    if (!v) return unknown(member.key());
    if (!member.value().is_null()) {
      return Error{
          fmt::format("invalid type: {}, expected unit", describe_json_value(member.value()))};
    }
    return *v;
  }
  return Error{fmt::format("invalid type: {}, expected string or map", describe_json_value(value))};
}

}  // namespace

const char* mode_text(Mode mode) { return mode == Mode::kHost ? "host" : "client"; }

const char* on_gateway_lost_text(OnGatewayLost v) {
  return v == OnGatewayLost::kLocal ? "local" : "wait";
}

void serialize_settings(const Settings& s, std::string& out) {
  JsonWriter w(out);
  w.begin_object();
  w.key(kKeys[kMode]);
  if (s.mode) {
    w.string_value(mode_text(*s.mode));
  } else {
    w.null_value();
  }
  w.field(kKeys[kGatewayId], s.gateway_id);
  w.field(kKeys[kGatewayName], s.gateway_name);
  w.field(kKeys[kWantConnected], s.want_connected);
  w.field(kKeys[kWantHosting], s.want_hosting);
  w.field(kKeys[kAutoConnect], s.auto_connect);
  w.field(kKeys[kAutoReconnect], s.auto_reconnect);
  w.field(kKeys[kAllowLan], s.allow_lan);
  w.field(kKeys[kNotifications], s.notifications);
  w.field(kKeys[kKeepAwake], s.keep_awake);
  w.field(kKeys[kUnattended], s.unattended);
  w.field(kKeys[kOnGatewayLost], on_gateway_lost_text(s.on_gateway_lost));
  w.field(kKeys[kCheckPublicIp], s.check_public_ip);
  w.end_object();
}

std::string settings_json(const Settings& settings) {
  std::string out;
  serialize_settings(settings, out);
  return out;
}

Settings parse_settings(std::string_view text) {
  JsonReader r(text);
  Settings s;
  // The row is the program's own: a key it never writes may not repeat either.
  std::unordered_set<std::string> unknown_keys;
  const bool ok = read_record(
      r, kFieldTable, "struct Settings",
      [&](int field) { return read_settings_field(r, s, field); },
      [&](std::string_view key) { return unknown_keys.emplace(key).second; });
  return ok && r.expect_end() ? s : Settings{};
}

int settings_field_index(std::string_view key) {
  for (int i = 0; i < kSettingsFieldCount; ++i) {
    if (key == kKeys[i]) return i;
  }
  return kIgnoredField;
}

void put_json_optional_string(json& object, const char* key,
                              const std::optional<std::string>& value) {
  object[key] = value ? json(*value) : json();
}

void put_json_bool(json& object, const char* key, bool value) { object[key] = value; }

void put_json_on_gateway_lost(json& object, const char* key, OnGatewayLost value) {
  object[key] = on_gateway_lost_text(value);
}

void put_json_mode(json& object, const char* key, const std::optional<Mode>& value) {
  object[key] = value ? json(mode_text(*value)) : json();
}

json settings_to_json_value(const Settings& s) {
  json object = json::object();
  put_json_mode(object, kKeys[kMode], s.mode);
  put_json_optional_string(object, kKeys[kGatewayId], s.gateway_id);
  put_json_optional_string(object, kKeys[kGatewayName], s.gateway_name);
  put_json_bool(object, kKeys[kWantConnected], s.want_connected);
  put_json_bool(object, kKeys[kWantHosting], s.want_hosting);
  put_json_bool(object, kKeys[kAutoConnect], s.auto_connect);
  put_json_bool(object, kKeys[kAutoReconnect], s.auto_reconnect);
  put_json_bool(object, kKeys[kAllowLan], s.allow_lan);
  put_json_bool(object, kKeys[kNotifications], s.notifications);
  put_json_bool(object, kKeys[kKeepAwake], s.keep_awake);
  put_json_bool(object, kKeys[kUnattended], s.unattended);
  put_json_on_gateway_lost(object, kKeys[kOnGatewayLost], s.on_gateway_lost);
  put_json_bool(object, kKeys[kCheckPublicIp], s.check_public_ip);
  return object;
}

Result<std::optional<Mode>> mode_from_json_value(const json& value) {
  if (value.is_null()) return std::optional<Mode>();
  auto mode = enum_from_json_value<Mode>(value, mode_named, "`client` or `host`");
  if (!mode) return Error{mode.error()};
  return std::optional<Mode>(*mode);
}

Result<OnGatewayLost> on_gateway_lost_from_json_value(const json& value) {
  return enum_from_json_value<OnGatewayLost>(value, on_gateway_lost_named, "`wait` or `local`");
}

Result<bool> bool_from_json_value(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return Error{fmt::format("invalid type: {}, expected a boolean", describe_json_value(value))};
}

Result<std::optional<std::string>> optional_string_from_json_value(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return Error{fmt::format("invalid type: {}, expected a string", describe_json_value(value))};
}

Result<Settings> settings_from_json_value(const json& object) {
  Settings s;
  if (!object.is_object()) return s;
  for (const auto& [key, value] : object.items()) {
    const int field = settings_field_index(key);
    switch (field) {
      case kIgnoredField:
        break;
      case kMode: {
        auto mode = mode_from_json_value(value);
        if (!mode) return Error{mode.error()};
        s.mode = *mode;
        break;
      }
      case kOnGatewayLost: {
        const auto lost = on_gateway_lost_from_json_value(value);
        if (!lost) return Error{lost.error()};
        s.on_gateway_lost = *lost;
        break;
      }
      case kGatewayId:
      case kGatewayName: {
        auto text = optional_string_from_json_value(value);
        if (!text) return Error{text.error()};
        (field == kGatewayId ? s.gateway_id : s.gateway_name) = std::move(*text);
        break;
      }
      default: {
        const auto flag = bool_from_json_value(value);
        if (!flag) return Error{flag.error()};
        *bool_field(s, field) = *flag;
      }
    }
  }
  return s;
}

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", plain_double_text(value.get<double>()));
    case json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string fmt_mode_debug(const std::optional<Mode>& mode) {
  if (!mode) return "None";
  return *mode == Mode::kHost ? "Some(Host)" : "Some(Client)";
}

}  // namespace tavilon
