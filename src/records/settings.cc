/*
 * Reads and writes the Settings record as JSON, driven row by row by kSettingRows. Each row's
 * member pointer is a variant, and the alternative it holds picks how that field is read, written,
 * compared and merged. Stored rows are read leniently by read_stored_settings, which keeps any
 * member it cannot take so that stored_settings_text can write it back unchanged. The page's patch
 * is read strictly by read_settings_patch, filtered by owner, and applied by patched.
 * write_settings_object serves both the compact form and the write-back form, and merge_changes
 * lays one writer's edits onto a fresh read.
 */
#include "records/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include "json/record.h"
#include "json/writer.h"

namespace tavilon {
namespace {

// The call among several lambdas that takes the member's type: one per kind of setting.
template <typename... Kinds>
struct ByKind : Kinds... {
  using Kinds::operator()...;
};
// The deduction guide lets ByKind{...} be written with its lambdas alone, without naming their
// types.
template <typename... Kinds>
ByKind(Kinds...) -> ByKind<Kinds...>;

// Matching is exact: "Host" or "HOST" gives nullopt.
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

// Built at compile time from the row keys in row order, so the index found for a key is that row's
// position in kSettingRows and in Settings.
constexpr auto kFieldTable = [] {
  std::array<std::string_view, kSettingsFieldCount> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kSettingRows[i].key;
  return FieldTable<kSettingsFieldCount>(names);
}();

// An enumeration field: its variant's name, or the one-key object form {"host":null}.
template <typename T>
bool read_variant(JsonReader& r, std::optional<T> (*named)(std::string_view), T* out) {
  // An unknown name leaves *out as it was and reports "unknown variant" through r.fail.
  const auto take = [&](std::string_view name) {
    const std::optional<T> value = named(name);
    if (value) *out = *value;
    return value.has_value() || r.fail("unknown variant");
  };
  // Anything that is not an object goes to read_string, which turns away numbers, booleans, arrays
  // and null.
  if (r.peek() != JsonReader::Kind::kObject) {
    std::string name;
    return r.read_string(&name) && take(name);
  }
  r.begin_object();
  std::string_view name;
  // An empty object {} fails here.
  if (!r.next_key(&name)) return r.fail("invalid value: map, expected map with a single key");
  // The single key's value must be null: {"host":1} fails in read_null.
  if (!take(name) || !r.read_null()) return false;
  // A second key is turned away, e.g. {"host":null,"client":null}, even though the first key was
  // already taken.
  if (r.next_key(&name)) return r.fail("invalid value: map, expected map with a single key");
  return r.ok();
}

// Reads one field at the reader's position into s by the member's kind. A false return can leave
// the field half written, which is why read_field_text hands it a copy.
bool read_settings_field(JsonReader& r, Settings& s, const SettingRow& row) {
  return std::visit(
      ByKind{
          [&](std::optional<Mode> Settings::*m) {
            // Only the mode field takes null, which clears it; on gateway lost has no empty state.
            if (r.peek() == JsonReader::Kind::kNull) {
              (s.*m).reset();
              return r.read_null();
            }
            // Read into a local first, so s.*m changes only when the whole value was read.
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

// An enumeration given as JSON text: its variant's name, or the one-key object form whose value
// is null. A key given twice in that form keeps its last value.
template <typename T>
Result<T> read_enum_json(std::string_view text, std::optional<T> (*named)(std::string_view),
                         const char* expected) {
  // E.g. "unknown variant `Host`, expected `client` or `host`".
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
      // read_members gives each member's raw text. The map keeps one entry per key, its last
      // value, so {"host":null,"host":null} counts as one member and passes.
      std::map<std::string, std::string_view, std::less<>> members;
      if (!r.read_members(&members)) return Error{r.error()};
      if (members.size() != 1) return Error{"invalid value: map, expected map with a single key"};
      const auto& [name, value] = *members.begin();
      const auto v = named(name);
      if (!v) return unknown(name);
      JsonReader member(value);
      // The single value must be JSON null, e.g. {"host":{}} fails here with the reader's
      // description of what it found.
      if (member.peek() != JsonReader::Kind::kNull) {
        return Error{fmt::format("invalid type: {}, expected unit", member.describe_next())};
      }
      return *v;
    }
    // Numbers, booleans, arrays and null land here. read_mode_json takes null for the mode before
    // calling this.
    default:
      return Error{fmt::format("invalid type: {}, expected string or map", r.describe_next())};
  }
}

// One patch value of the member's type from its JSON text, or the error text.
Result<SettingValue> read_setting_value(const SettingMember& member, std::string_view text) {
  JsonReader r(text);
  const auto mismatch = [&](const char* expected) {
    return Error{fmt::format("invalid type: {}, expected {}", r.describe_next(), expected)};
  };
  return std::visit(ByKind{
                        [&](std::optional<Mode> Settings::*) -> Result<SettingValue> {
                          // Delegates to read_mode_json so null clears the mode and the error
                          // texts match the ones that function shows.
                          auto mode = read_mode_json(text);
                          if (!mode) return Error{mode.error()};
                          return SettingValue(*mode);
                        },
                        [&](std::optional<std::string> Settings::*) -> Result<SettingValue> {
                          std::optional<std::string> value;
                          // null gives an empty optional, which clears the stored string when
                          // patched.
                          if (r.peek() == JsonReader::Kind::kNull) return SettingValue(value);
                          if (r.peek() != JsonReader::Kind::kString) return mismatch("a string");
                          if (!r.read_string(&value.emplace())) return Error{r.error()};
                          return SettingValue(std::move(value));
                        },
                        [&](bool Settings::*) -> Result<SettingValue> {
                          bool value = false;
                          // No coercion: "true" or 1 is a type error, not a boolean.
                          if (r.peek() != JsonReader::Kind::kBool) return mismatch("a boolean");
                          if (!r.read_bool(&value)) return Error{r.error()};
                          return SettingValue(value);
                        },
                        [&](OnGatewayLost Settings::*) -> Result<SettingValue> {
                          // Unlike the mode, there is no null form here, so null fails with
                          // "invalid type".
                          auto value =
                              read_enum_json(text, on_gateway_lost_named, "`wait` or `local`");
                          if (!value) return Error{value.error()};
                          return SettingValue(*value);
                        },
                    },
                    member);
}

}  // namespace

// Checks the index before use, so an unknown key answers false instead of indexing with -1.
bool SettingsPatch::sets(std::string_view key) const {
  const int field = settings_field_index(key);
  return field != kIgnoredField && values[field].has_value();
}

Result<SettingsPatch> read_settings_patch(std::string_view text) {
  SettingsPatch patch;
  JsonReader r(text);
  if (r.peek() != JsonReader::Kind::kObject) {
    // A non-object must still be one whole JSON value: "[1]" yields an empty patch, while "[1" or
    // "1 2" is an error.
    if (!r.skip_value() || !r.expect_end()) return Error{r.error()};
    return patch;
  }
  // Keys in ascending byte order, each with its last value.
  std::map<std::string, std::string_view, std::less<>> members;
  // Text after the closing brace is an error too.
  if (!r.read_members(&members) || !r.expect_end()) return Error{r.error()};
  for (const auto& [name, value] : members) {
    const int field = settings_field_index(name);
    if (field == kIgnoredField) continue;
    const SettingRow& row = kSettingRows[field];
    // Engine-owned keys are dropped before their value is read, so {"mode":5} gives an empty
    // patch, not an error.
    if (!may_change(row.owner, SettingOwner::kPage)) continue;
    // The map iterates keys in ascending byte order, so the error returned is the first failing
    // key in that order.
    auto read = read_setting_value(row.member, value);
    if (!read) return Error{read.error()};
    patch.values[field] = std::move(*read);
  }
  return patch;
}

Settings patched(Settings settings, const SettingsPatch& patch) {
  for (size_t i = 0; i < kSettingRows.size(); ++i) {
    if (!patch.values[i]) continue;
    // std::get<T> throws std::bad_variant_access if a slot holds another kind. read_settings_patch
    // fills each slot with its own member's kind.
    std::visit([&]<typename T>(T Settings::*m) { settings.*m = std::get<T>(*patch.values[i]); },
               kSettingRows[i].member);
  }
  return settings;
}

Result<std::optional<Mode>> read_mode_json(std::string_view text) {
  // null is checked first because read_enum_json turns it away as the wrong type.
  if (JsonReader(text).peek() == JsonReader::Kind::kNull) return std::optional<Mode>();
  auto mode = read_enum_json<Mode>(text, mode_named, "`client` or `host`");
  if (!mode) return Error{mode.error()};
  return std::optional<Mode>(*mode);
}

// Any value other than kHost writes "client".
const char* mode_text(Mode mode) { return mode == Mode::kHost ? "host" : "client"; }

const char* on_gateway_lost_text(OnGatewayLost v) {
  return v == OnGatewayLost::kLocal ? "local" : "wait";
}

namespace {

// The kept member of `key`, or none.
const std::string* kept_text(const StoredSettings& read, std::string_view key) {
  // Linear scan, first match wins; the kept list holds only the few members a read could not take.
  for (const auto& [name, text] : read.kept) {
    if (name == key) return &text;
  }
  return nullptr;
}

// Writes every field, each with its kept text where `read` has one and the field is as read;
// then the kept members of keys this version does not know.
void write_settings_object(JsonWriter& w, const Settings& s, const StoredSettings* read) {
  w.begin_object();
  for (const SettingRow& row : kSettingRows) {
    w.key(row.key);
    // A known key has kept text only when its stored value was unreadable or given twice.
    const std::string* kept = read ? kept_text(*read, row.key) : nullptr;
    // The field still equals what the read gave it, the default it took, so the original text is
    // written back. E.g. stored "allowLan":"no" reads as true and is kept as "no"; while the field
    // is true, "no" is written again. Once it is set to false, false is written and the kept text
    // is dropped.
    if (kept && std::visit([&](auto m) { return s.*m == read->settings.*m; }, row.member)) {
      w.raw_value(*kept);
      continue;
    }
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
  // Unknown keys follow every known field, in the order they were first met.
  if (read) {
    for (const auto& [key, text] : read->kept) {
      // Known keys' kept texts were already used or dropped in the loop above.
      if (settings_field_index(key) != kIgnoredField) continue;
      w.key(key);
      w.raw_value(text);
    }
  }
  w.end_object();
}

// One field's value from its JSON text, alone: false leaves the field as it was.
bool read_field_text(std::string_view text, Settings& s, const SettingRow& row) {
  // Works on a copy so a failed read leaves s exactly as it was.
  JsonReader r(text);
  Settings read = s;
  // The text is one member's raw value, so anything after that value makes it unreadable.
  if (!read_settings_field(r, read, row) || !r.expect_end()) return false;
  s = std::move(read);
  return true;
}

// A member of the row: read into its field, or kept as it stands. `seen` marks the known
// fields met so far.
void take_member(StoredSettings& out, std::string_view key, std::string_view text, uint64_t& seen) {
  const int field = settings_field_index(key);
  if (field == kIgnoredField) {
    // For an unknown key only its first occurrence is kept; later ones are passed over.
    if (!kept_text(out, key)) out.kept.emplace_back(std::string(key), std::string(text));
    return;
  }
  // Field numbers run 0 to 12, so one bit each fits in 64 bits.
  const uint64_t bit = uint64_t{1} << field;
  if (seen & bit) {
    // Given twice: neither value is the one. The field takes its default, and the last value,
    // the one other readers of JSON take, is written back until the setting is changed.
    std::visit([&](auto m) { out.settings.*m = Settings{}.*m; }, kSettingRows[field].member);
    // The key is listed once in unread, however many times it repeats.
    if (std::find(out.unread.begin(), out.unread.end(), key) == out.unread.end()) {
      out.unread.emplace_back(key);
    }
    const auto kept = std::find_if(out.kept.begin(), out.kept.end(),
                                   [&](const auto& member) { return member.first == key; });
    if (kept != out.kept.end()) {
      // A later occurrence replaces the kept text, so the last value is the one written back.
      kept->second = std::string(text);
    } else {
      out.kept.emplace_back(std::string(key), std::string(text));
    }
    return;
  }
  seen |= bit;
  if (read_field_text(text, out.settings, kSettingRows[field])) return;
  // The field keeps the default out.settings started with. E.g. "allowLan":"no" leaves allowLan
  // true, lists "allowLan" in unread, and keeps ("allowLan", "\"no\"").
  out.unread.emplace_back(key);
  out.kept.emplace_back(std::string(key), std::string(text));
}

}  // namespace

// Plain form: no kept members, every field written from s.
void serialize_settings(const Settings& s, std::string& out) {
  JsonWriter w(out);
  write_settings_object(w, s, nullptr);
}

std::string stored_settings_text(const Settings& settings, const StoredSettings& read) {
  std::string out;
  JsonWriter w(out);
  write_settings_object(w, settings, &read);
  return out;
}

std::string settings_json(const Settings& settings) {
  std::string out;
  serialize_settings(settings, out);
  return out;
}

// Never fails. Damage shows in the damaged flag, and every field not read keeps its default.
StoredSettings read_stored_settings(std::string_view text) {
  StoredSettings out;
  JsonReader r(text);
  uint64_t seen = 0;
  std::string_view key;
  std::string_view value;
  bool whole = false;
  switch (r.peek()) {
    case JsonReader::Kind::kObject:
      r.begin_object();
      while (r.next_key(&key) && r.read_raw(&value)) take_member(out, key, value, seen);
      whole = r.ok();
      break;
    case JsonReader::Kind::kArray: {
      // The fields in order; one past the last has no key to be kept under.
      r.begin_array();
      size_t i = 0;
      bool more = false;
      // next_element is tested first so that more records whether another element exists even once
      // all 13 fields are taken. E.g. 14 elements: the first 13 are read, the loop stops with more
      // true, and the text counts as damaged.
      while ((more = r.next_element()) && i < kSettingRows.size() && r.read_raw(&value)) {
        take_member(out, kSettingRows[i++].key, value, seen);
      }
      whole = r.ok() && !more;
      break;
    }
    // A string, number, null or empty text at the top gives all defaults and damaged set.
    default:
      break;
  }
  // Text after the value marks the row damaged too; expect_end is only reached when the value
  // itself read whole.
  out.damaged = !whole || !r.expect_end();
  return out;
}

// Drops the kept members, unread keys and damaged flag.
Settings parse_settings(std::string_view text) { return read_stored_settings(text).settings; }

int settings_field_index(std::string_view key) {
  const int field = kFieldTable.find(key);
  // Any negative answer from the table becomes kIgnoredField.
  return field < 0 ? kIgnoredField : field;
}

Settings merge_changes(SettingOwner writer, Settings fresh, const Settings& before,
                       const Settings& after) {
  for (const SettingRow& row : kSettingRows) {
    // Fields the writer does not own keep fresh's value whatever after holds.
    if (!may_change(row.owner, writer)) continue;
    std::visit(
        [&](auto m) {
          // E.g. the page turned autoConnect from true to false while the engine wrote a new mode
          // into fresh: the result has the engine's mode and autoConnect false.
          if (after.*m != before.*m) fresh.*m = after.*m;
        },
        row.member);
  }
  return fresh;
}

std::string fmt_mode_debug(const std::optional<Mode>& mode) {
  if (!mode) return "None";
  // Any value other than kHost shows as Some(Client).
  return *mode == Mode::kHost ? "Some(Host)" : "Some(Client)";
}

}  // namespace tavilon
