/*
 * Converts Settings to and from JSON along two paths. The stored text is read by a streaming SAX
 * reader that fills a Settings as events arrive and falls back to all defaults at the first
 * problem; it is written by a JsonWriter in kKeys order. A separate nlohmann::json path checks a
 * parsed value member by member and returns an error message shaped like "invalid type: …,
 * expected …" instead of defaults. The kKeys table, the Field enumeration and the Settings members
 * must stay in the same order, because the array form finds fields by position.
 */
#include "app/settings.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "app/json_writer.h"

namespace tavilon {
namespace {

using nlohmann::json;

// Indexed by Field. A key's position here is also its position in the array form, so inserting a
// key shifts every later element.
constexpr std::array<const char*, kSettingsFieldCount> kKeys = {
    "mode",        "gatewayId",     "gatewayName",  "wantConnected", "wantHosting",
    "autoConnect", "autoReconnect", "allowLan",     "notifications", "keepAwake",
    "unattended",  "onGatewayLost", "checkPublicIp"};

// Each value is the index of its key in kKeys; settings_field_index returns these numbers, or
// kIgnoredField for an unknown key.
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

// Returns a null pointer for the two optional strings and the two enumerations, so callers reach
// the bool case only after handling those.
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
  // Any field other than kMode is treated as kOnGatewayLost; an unknown name leaves the target as
  // it was.
  if (field == kMode) {
    const auto mode = mode_named(name);
    if (mode) s.mode = mode;
    return mode.has_value();
  }
  const auto value = on_gateway_lost_named(name);
  if (value) s.on_gateway_lost = *value;
  return value.has_value();
}

// Streams the stored text straight into a Settings, refusing the whole text at the first
// thing that does not fit. Unknown members are read over but must be well-formed.
class SettingsReader : public nlohmann::json_sax<json> {
 public:
  // open counts every container, so the 129th nested object or array fails the parse.
  static constexpr int kMaxDepth = 128;

  // The result; parse_settings reads it only after the whole parse has succeeded.
  Settings settings;

  // Every scalar event is wrapped in a json value so that scalar and apply can test its type in
  // one place.
  bool null() override { return scalar(json()); }
  bool boolean(bool value) override { return scalar(json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(json(value)); }
  bool string(string_t& value) override { return scalar(json(value)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Keys inside a skipped value are not recorded, so a name may repeat there.
  bool key(string_t& name) override {
    if (nested_ == Nested::kSkip) return true;
    if (nested_ == Nested::kEnum) {
      // The one-key form of an enumeration: {"host":null}.
      if (++enum_members_ > 1) return false;
      return set_variant(pending_, field_, name);
    }
    // Any repeated root key, known or unknown, refuses the whole text:
    // {"allowLan":true,"allowLan":false} yields defaults.
    if (!keys_.insert(name).second) return false;
    // In the object form, the key alone picks the field that the following value goes to.
    field_ = settings_field_index(name);
    return true;
  }

  // Returning false stops sax_parse, which then reports failure, and parse_settings falls back to
  // defaults.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Nested { kNone, kSkip, kEnum };

  // An element of the array form names its field by position.
  bool next_element() {
    if (!root_is_array_) return true;
    // The 14th element of an array has no field, so a longer array is refused. A shorter array
    // leaves the remaining fields at their defaults.
    if (next_index_ >= kSettingsFieldCount) return false;
    field_ = next_index_++;
    return true;
  }

  bool scalar(const json& value) {
    // A bare scalar as the whole text, such as true, is not a settings record.
    if (depth_ == 0) return false;
    if (nested_ == Nested::kSkip) return true;
    if (nested_ == Nested::kEnum) {
      // In {"host":null}, the value must be null, must come after the single key and must appear
      // only once.
      if (!value.is_null() || enum_members_ != 1 || enum_value_seen_) return false;
      enum_value_seen_ = true;
      return true;
    }
    // In the array form, each scalar claims the next position before it is applied.
    if (!next_element()) return false;
    return apply(value);
  }

  bool apply(const json& value) {
    switch (field_) {
      // An unknown key accepts any scalar.
      case kIgnoredField:
        return true;
      case kMode:
        // A null mode clears it; onGatewayLost below has no null form and refuses null.
        if (value.is_null()) {
          settings.mode.reset();
          return true;
        }
        return value.is_string() &&
               set_variant(settings, kMode, value.get_ref<const std::string&>());
      case kOnGatewayLost:
        return value.is_string() &&
               set_variant(settings, kOnGatewayLost, value.get_ref<const std::string&>());
      case kGatewayId:
      case kGatewayName: {
        auto& target = field_ == kGatewayId ? settings.gateway_id : settings.gateway_name;
        if (value.is_null()) {
          target.reset();
          return true;
        }
        if (!value.is_string()) return false;
        target = value.get<std::string>();
        return true;
      }
      default:
        // Every remaining Field is a bool member, so numbers such as 0 or 1 are refused here.
        if (!value.is_boolean()) return false;
        *bool_field(settings, field_) = value.get<bool>();
        return true;
    }
  }

  bool open(bool object) {
    if (++depth_ > kMaxDepth) return false;
    // The root container only fixes the form; it is never matched to a field.
    if (depth_ == 1) {
      root_is_array_ = !object;
      return true;
    }
    // Containers inside a skipped value are read over. Inside an enumeration object, any container
    // refuses the text, e.g. {"mode":{"host":{}}}.
    if (nested_ != Nested::kNone) return nested_ == Nested::kSkip;
    if (!next_element()) return false;
    // Unknown keys may hold whole objects or arrays; these are skipped to their end.
    if (field_ == kIgnoredField) {
      nested_ = Nested::kSkip;
      return true;
    }
    // Only mode and onGatewayLost accept an object, in the one-key enumeration form. An array, or
    // an object for any other field, fails.
    if (object && (field_ == kMode || field_ == kOnGatewayLost)) {
      nested_ = Nested::kEnum;
      enum_members_ = 0;
      enum_value_seen_ = false;
      // The variant is written into this copy and copied back only when the object closes
      // correctly.
      pending_ = settings;
      return true;
    }
    return false;
  }

  bool close() {
    --depth_;
    // A depth of 1 after the decrement means a field's container has just ended. An enumeration
    // object must have held exactly one key with a null value, so {} is refused.
    if (depth_ == 1 && nested_ == Nested::kEnum) {
      if (enum_members_ != 1 || !enum_value_seen_) return false;
      settings = pending_;
    }
    // Leaving a skipped or enumeration value returns the reader to normal field handling.
    if (depth_ == 1) nested_ = Nested::kNone;
    return true;
  }

  // Zero before the root opens, one directly inside it.
  int depth_ = 0;
  bool root_is_array_ = false;
  // The next positional field in the array form; unused for an object root.
  int next_index_ = 0;
  // The field that the next value goes to; kIgnoredField until a known key or position sets it.
  int field_ = kIgnoredField;
  // Root keys already seen, for the duplicate check.
  std::set<std::string> keys_;
  Nested nested_ = Nested::kNone;
  // Keys seen so far in the current enumeration object, and whether its null value has arrived.
  int enum_members_ = 0;
  bool enum_value_seen_ = false;
  Settings pending_;
};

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
          // The doubled braces are fmt's escape for literal braces around the lowercase hex value.
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Accepts a variant name either as a string or in the one-key map form with a null value. On
// failure it returns text naming what was expected, e.g. "bridge" for Mode gives: unknown variant
// `bridge`, expected `client` or `host`.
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
    // A map with zero keys, or with two or more, fails before any name is looked up.
    if (value.size() != 1) return Error{"invalid value: map, expected map with a single key"};
    const auto member = value.items().begin();
    const auto v = named(member.key());
    if (!v) return unknown(member.key());
    // {"host":true} names a known variant but carries a value, so it is refused.
    if (!member.value().is_null()) {
      return Error{
          fmt::format("invalid type: {}, expected unit", describe_json_value(member.value()))};
    }
    return *v;
  }
  // For example, 5 gives: invalid type: integer `5`, expected string or map.
  return Error{fmt::format("invalid type: {}, expected string or map", describe_json_value(value))};
}

}  // namespace

// Any value other than kHost is written as client.
const char* mode_text(Mode mode) { return mode == Mode::kHost ? "host" : "client"; }

const char* on_gateway_lost_text(OnGatewayLost v) {
  return v == OnGatewayLost::kLocal ? "local" : "wait";
}

// Writes members in kKeys order, the same order the array form's positions use. An unset mode is
// written as null rather than omitted, so the key is always present.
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

// Any refusal returns default Settings rather than an error, including bad syntax, a wrong type, a
// duplicate key or an unknown variant. A damaged stored record therefore resets every choice.
Settings parse_settings(std::string_view text) {
  SettingsReader reader;
  // Strict mode refuses any text after the root value, and comments are not accepted.
  const bool ok = json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  return ok ? reader.settings : Settings{};
}

// Linear, exact search over kKeys, so a key that differs only in case is ignored.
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

// Builds the same members as serialize_settings, but on an nlohmann::json object, which keeps its
// keys sorted by name rather than in kKeys order.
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
  // Null means no mode has been chosen; it is a success, not an error.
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

// Unlike parse_settings, reports the first bad member as an error instead of falling back to
// defaults, and accepts only the object form.
Result<Settings> settings_from_json_value(const json& object) {
  Settings s;
  // A value that is not an object, such as an array, yields defaults without an error.
  if (!object.is_object()) return s;
  for (const auto& [key, value] : object.items()) {
    const int field = settings_field_index(key);
    switch (field) {
      // Unknown keys are ignored, whatever their value.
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
      // All remaining fields are bools, so a string such as "true" is refused.
      default: {
        const auto flag = bool_from_json_value(value);
        if (!flag) return Error{flag.error()};
        *bool_field(s, field) = *flag;
      }
    }
  }
  return s;
}

// Names a value's type, and for a scalar its value too, in the wording the error messages above
// use.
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
    // The types left over here are binary and discarded values.
    default:
      return "bytes";
  }
}

// Debug form of an optional mode: Some(Host), Some(Client), or None when unset.
std::string fmt_mode_debug(const std::optional<Mode>& mode) {
  if (!mode) return "None";
  return *mode == Mode::kHost ? "Some(Host)" : "Some(Client)";
}

}  // namespace tavilon
