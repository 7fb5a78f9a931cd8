#include "records/settings.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <map>
#include <unordered_set>

#include "json/record.h"
#include "json/writer.h"

namespace tavilon {
namespace {

using nlohmann::json;

// The call among several lambdas that takes the member's type: one per kind of setting.
template <typename... Kinds>
struct ByKind : Kinds... {
  using Kinds::operator()...;
};
template <typename... Kinds>
ByKind(Kinds...) -> ByKind<Kinds...>;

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

constexpr auto kFieldTable = [] {
  std::array<std::string_view, kSettingsFieldCount> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kSettingRows[i].key;
  return FieldTable<kSettingsFieldCount>(names);
}();

// An enumeration field: its variant's name, or the one-key object form {"host":null}.
template <typename T>
bool read_variant(JsonReader& r, std::optional<T> (*named)(std::string_view), T* out) {
  const auto take = [&](std::string_view name) {
    const std::optional<T> value = named(name);
    if (value) *out = *value;
    return value.has_value() || r.fail("unknown variant");
  };
  if (r.peek() != JsonReader::Kind::kObject) {
    std::string name;
    return r.read_string(&name) && take(name);
  }
  r.begin_object();
  std::string_view name;
  if (!r.next_key(&name)) return r.fail("invalid value: map, expected map with a single key");
  if (!take(name) || !r.read_null()) return false;
  if (r.next_key(&name)) return r.fail("invalid value: map, expected map with a single key");
  return r.ok();
}

bool read_settings_field(JsonReader& r, Settings& s, const SettingRow& row) {
  return std::visit(
      ByKind{
          [&](std::optional<Mode> Settings::*m) {
            if (r.peek() == JsonReader::Kind::kNull) {
              (s.*m).reset();
              return r.read_null();
            }
            Mode mode{};
            if (!read_variant(r, mode_named, &mode)) return false;
            s.*m = mode;
            return true;
          },
          [&](std::optional<std::string> Settings::*m) { return read_optional_string(r, &(s.*m)); },
          [&](bool Settings::*m) { return r.read_bool(&(s.*m)); },
          [&](OnGatewayLost Settings::*m) {
            return read_variant(r, on_gateway_lost_named, &(s.*m));
          },
      },
      row.member);
}

// Moves a value read into `out`; the error text when there is none.
template <typename T>
std::optional<std::string> take(Result<T> read, T& out) {
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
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

// An enumeration given as JSON text: its variant's name, or the one-key object form whose value
// is null. A key given twice in that form keeps its last value.
template <typename T>
Result<T> read_enum_json(std::string_view text, std::optional<T> (*named)(std::string_view),
                         const char* expected) {
  const auto unknown = [&](std::string_view name) {
    return Error{fmt::format("unknown variant `{}`, expected {}", name, expected)};
  };
  JsonReader r(text);
  switch (r.peek()) {
    case JsonReader::Kind::kString: {
      std::string name;
      if (!r.read_string(&name)) return Error{r.error()};
      if (const auto v = named(name)) return *v;
      return unknown(name);
    }
    case JsonReader::Kind::kObject: {
      std::map<std::string, std::string_view, std::less<>> members;
      r.begin_object();
      std::string_view key;
      while (r.next_key(&key)) {
        std::string name(key);
        std::string_view value;
        if (!r.read_raw(&value)) break;
        members[std::move(name)] = value;
      }
      if (!r.ok()) return Error{r.error()};
      if (members.size() != 1) return Error{"invalid value: map, expected map with a single key"};
      const auto& [name, value] = *members.begin();
      const auto v = named(name);
      if (!v) return unknown(name);
      JsonReader member(value);
      if (member.peek() != JsonReader::Kind::kNull) {
        return Error{fmt::format("invalid type: {}, expected unit", member.describe_next())};
      }
      return *v;
    }
    default:
      return Error{fmt::format("invalid type: {}, expected string or map", r.describe_next())};
  }
}

}  // namespace

Result<std::optional<Mode>> read_mode_json(std::string_view text) {
  if (JsonReader(text).peek() == JsonReader::Kind::kNull) return std::optional<Mode>();
  auto mode = read_enum_json<Mode>(text, mode_named, "`client` or `host`");
  if (!mode) return Error{mode.error()};
  return std::optional<Mode>(*mode);
}

const char* mode_text(Mode mode) { return mode == Mode::kHost ? "host" : "client"; }

const char* on_gateway_lost_text(OnGatewayLost v) {
  return v == OnGatewayLost::kLocal ? "local" : "wait";
}

void serialize_settings(const Settings& s, std::string& out) {
  JsonWriter w(out);
  w.begin_object();
  for (const SettingRow& row : kSettingRows) {
    w.key(row.key);
    std::visit(ByKind{
                   [&](std::optional<Mode> Settings::*m) {
                     if (s.*m) {
                       w.string_value(mode_text(*(s.*m)));
                     } else {
                       w.null_value();
                     }
                   },
                   [&](std::optional<std::string> Settings::*m) { w.optional_string_value(s.*m); },
                   [&](bool Settings::*m) { w.bool_value(s.*m); },
                   [&](OnGatewayLost Settings::*m) { w.string_value(on_gateway_lost_text(s.*m)); },
               },
               row.member);
  }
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
      [&](int field) { return read_settings_field(r, s, kSettingRows[field]); },
      [&](std::string_view key) { return unknown_keys.emplace(key).second; });
  return ok && r.expect_end() ? s : Settings{};
}

int settings_field_index(std::string_view key) {
  const int field = kFieldTable.find(key);
  return field < 0 ? kIgnoredField : field;
}

Settings merge_changes(SettingOwner writer, Settings fresh, const Settings& before,
                       const Settings& after) {
  for (const SettingRow& row : kSettingRows) {
    if (!may_change(row.owner, writer)) continue;
    std::visit(
        [&](auto m) {
          if (after.*m != before.*m) fresh.*m = after.*m;
        },
        row.member);
  }
  return fresh;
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
  for (const SettingRow& row : kSettingRows) {
    const std::string key(row.key);
    std::visit(
        ByKind{
            [&](std::optional<Mode> Settings::*m) { put_json_mode(object, key.c_str(), s.*m); },
            [&](std::optional<std::string> Settings::*m) {
              put_json_optional_string(object, key.c_str(), s.*m);
            },
            [&](bool Settings::*m) { put_json_bool(object, key.c_str(), s.*m); },
            [&](OnGatewayLost Settings::*m) {
              put_json_on_gateway_lost(object, key.c_str(), s.*m);
            },
        },
        row.member);
  }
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
  for (const auto& item : object.items()) {
    const int field = settings_field_index(item.key());
    if (field == kIgnoredField) continue;
    const json& value = item.value();
    // The value read into the member, or the error text.
    const std::optional<std::string> error =
        std::visit(ByKind{
                       [&](std::optional<Mode> Settings::*m) {
                         return take(mode_from_json_value(value), s.*m);
                       },
                       [&](std::optional<std::string> Settings::*m) {
                         return take(optional_string_from_json_value(value), s.*m);
                       },
                       [&](bool Settings::*m) { return take(bool_from_json_value(value), s.*m); },
                       [&](OnGatewayLost Settings::*m) {
                         return take(on_gateway_lost_from_json_value(value), s.*m);
                       },
                   },
                   kSettingRows[field].member);
    if (error) return Error{*error};
  }
  return s;
}

std::string describe_json_value(const json& value) {
  const std::string text = value.dump();
  return JsonReader(text).describe_next();
}

std::string fmt_mode_debug(const std::optional<Mode>& mode) {
  if (!mode) return "None";
  return *mode == Mode::kHost ? "Some(Host)" : "Some(Client)";
}

}  // namespace tavilon
