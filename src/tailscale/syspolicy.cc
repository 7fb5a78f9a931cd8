#include "tailscale/syspolicy.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "json/record.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

using namespace std::string_view_literals;

// How long the tool may take to list the system's policies.
constexpr std::chrono::seconds kPolicyLimit{8};

constexpr FieldTable<1> kDocumentFields({"Settings"sv});
constexpr FieldTable<2> kPolicyFields({"Value"sv, "Origin"sv});
constexpr FieldTable<1> kOriginFields({"Name"sv});

// One policy's "Value": its text (a string as it is, anything else as compact JSON) and
// whether it is a JSON string or boolean, which the fields it drives look at.
struct PolicyValue {
  std::string text = "null";
  bool is_string = false;
  std::optional<bool> boolean;
  bool cut = false;  // longer than kMostPolicyValueBytes: its text is cut, it drives nothing
};

struct Policy {
  PolicyValue value;
  std::string origin;
};

// Where a read that stopped for a limit keeps the sentence it stopped with.
struct Refusal {
  std::string_view sentence;

  bool refuse(JsonReader& r, std::string_view why) {
    sentence = why;
    return r.fail(why);
  }
};

// An object's known keys go to `read_field` (each at most once); any other value is skipped
// and reads as having none of them.
template <size_t N, typename ReadField>
bool read_object(JsonReader& r, const FieldTable<N>& fields, ReadField&& read_field) {
  if (r.peek() != JsonReader::Kind::kObject) return r.skip_value();
  return read_record(r, fields, "an object", read_field);
}

// Where `json`, a JSON string as the writer makes it, may be cut to at most `most` bytes: after
// a whole character or escape, and before the closing quote, which a string cut short lacks.
size_t json_string_cut(std::string_view json, size_t most) {
  if (most == 0) return 0;
  size_t at = 1;                  // after the opening quote
  while (at + 1 < json.size()) {  // the last byte is the closing quote
    const auto c = static_cast<unsigned char>(json[at]);
    const size_t unit = c == '\\'   ? (json[at + 1] == 'u' ? 6 : 2)
                        : c >= 0xF0 ? 4
                        : c >= 0xE0 ? 3
                        : c >= 0xC0 ? 2
                                    : 1;
    if (at + unit > most) break;
    at += unit;
  }
  return at;
}

// A value's compact JSON, built only while it is within kMostPolicyValueBytes: past that the
// rest of the value is only checked, and the text is marked cut. A cut text ends where the most
// falls, inside a string without its closing quote.
struct CompactText {
  std::string text;
  bool cut = false;

  // Appends `piece`, as a JSON string when `quoted`, no more of it than fits the most.
  void add(std::string_view piece, bool quoted = false) {
    if (cut) return;
    const size_t room = kMostPolicyValueBytes - text.size();
    bool whole = true;
    std::string json;
    if (quoted) {
      // Escapes only lengthen a text: what lies past its first `room` bytes would not fit.
      const std::string_view start = utf8_prefix(piece, room + 1);
      whole = start.size() == piece.size();
      append_json_string(json, start);
      piece = json;
    }
    if (whole && piece.size() <= room) {
      text += piece;
      return;
    }
    text += piece.substr(0, quoted ? json_string_cut(piece, room) : room);
    cut = true;
  }
};

// Appends the value as compact JSON, numbers as they stand in the text. Nesting is bounded by
// the reader.
bool append_compact(JsonReader& r, CompactText& out) {
  if (out.cut) return r.skip_value();
  switch (r.peek()) {
    case JsonReader::Kind::kObject: {
      r.begin_object();
      out.add("{");
      std::string_view key;
      bool first = true;
      while (r.next_key(&key)) {
        if (!first) out.add(",");
        first = false;
        out.add(key, true);
        out.add(":");
        if (!append_compact(r, out)) return false;
      }
      out.add("}");
      return r.ok();
    }
    case JsonReader::Kind::kArray: {
      r.begin_array();
      out.add("[");
      bool first = true;
      while (r.next_element()) {
        if (!first) out.add(",");
        first = false;
        if (!append_compact(r, out)) return false;
      }
      out.add("]");
      return r.ok();
    }
    case JsonReader::Kind::kString: {
      std::string text;
      if (!r.read_string(&text)) return false;
      out.add(text, true);
      return true;
    }
    case JsonReader::Kind::kNumber: {
      std::string_view text;
      if (!r.read_number_text(&text)) return false;
      out.add(text);
      return true;
    }
    case JsonReader::Kind::kBool: {
      bool b = false;
      if (!r.read_bool(&b)) return false;
      out.add(b ? "true" : "false");
      return true;
    }
    case JsonReader::Kind::kNull:
      out.add("null");
      return r.read_null();
    case JsonReader::Kind::kNone:
      break;
  }
  return r.skip_value();  // fails with the reader's message
}

bool read_policy_value(JsonReader& r, PolicyValue* out) {
  switch (r.peek()) {
    case JsonReader::Kind::kString:
      out->is_string = true;
      if (!r.read_string(&out->text)) return false;
      out->cut = out->text.size() > kMostPolicyValueBytes;
      break;
    case JsonReader::Kind::kBool: {
      bool b = false;
      if (!r.read_bool(&b)) return false;
      out->boolean = b;
      out->text = b ? "true" : "false";
      return true;
    }
    default: {
      CompactText compact;
      if (!append_compact(r, compact)) return false;
      out->text = std::move(compact.text);
      out->cut = compact.cut;
    }
  }
  if (out->cut) out->text = std::string(utf8_prefix(out->text, kMostPolicyValueBytes)) + "…";
  return true;
}

bool read_policy(JsonReader& r, Policy* out, Refusal& refusal) {
  return read_object(r, kPolicyFields, [&](int i) {
    if (i == 0) return read_policy_value(r, &out->value);
    return read_object(r, kOriginFields, [&](int) {
      if (r.peek() != JsonReader::Kind::kString) return r.skip_value();
      if (!r.read_string(&out->origin)) return false;
      return out->origin.size() <= kMostPolicyNameBytes || refusal.refuse(r, kPolicyNameTooLong);
    });
  });
}

// The members of "Settings" by name: the map keeps them in byte order, a later one of the
// same name in place of the earlier.
bool read_settings(JsonReader& r, std::map<std::string, Policy>* out, Refusal& refusal) {
  if (r.peek() != JsonReader::Kind::kObject) return r.skip_value();
  r.begin_object();
  std::string_view key;
  size_t members = 0;
  while (r.next_key(&key)) {
    if (++members > kMostPolicies) return refusal.refuse(r, kTooManyPolicies);
    if (key.size() > kMostPolicyNameBytes) return refusal.refuse(r, kPolicyNameTooLong);
    std::string name(key);
    Policy policy;
    if (!read_policy(r, &policy, refusal)) return false;
    (*out)[std::move(name)] = std::move(policy);
  }
  return r.ok();
}

void apply_policy(const std::string& name, const PolicyValue& value, Policies& p) {
  if (value.cut) return;
  const std::string& text = value.text;
  if (name == "ExitNodeID" || name == "ExitNodeIP") {
    if (!text.empty() && text != "null") p.exit_node_forced = text;
  } else if (name == "ExitNode.AllowOverride") {
    p.exit_node_override_allowed = value.boolean.value_or(false);
  } else if (name == "AdvertiseExitNode") {
    p.hosting_blocked = text == "never" || value.boolean == false;
  } else if (name == "ExitNodesPicker") {
    p.exit_node_picker_hidden = text == "hide";
  } else if (name == "ManagedByOrganizationName") {
    if (!text.empty()) p.managed_by = text;
  }
}

}  // namespace

Result<Policies> policies_from_output(std::string_view stdout_text) {
  const size_t brace = stdout_text.find('{');
  if (brace == std::string_view::npos) return Error{"no policy output"};
  JsonReader r(stdout_text.substr(brace));
  std::map<std::string, Policy> settings;
  Refusal refusal;
  const bool read =
      read_object(r, kDocumentFields, [&](int) { return read_settings(r, &settings, refusal); });
  if (!refusal.sentence.empty()) return Error{std::string(refusal.sentence)};
  if (!read || !r.expect_end()) return Error{r.error()};
  Policies policies;
  // In byte order of the names, so ExitNodeIP is applied after ExitNodeID and wins when both
  // are set.
  for (auto& [name, policy] : settings) {
    apply_policy(name, policy.value, policies);
    policies.entries.push_back(
        PolicyEntry{name, std::move(policy.value.text), std::move(policy.origin)});
  }
  std::stable_sort(policies.entries.begin(), policies.entries.end(),
                   [](const PolicyEntry& a, const PolicyEntry& b) { return a.name < b.name; });
  return policies;
}

Result<Policies> cli_syspolicy(const std::filesystem::path& tool) {
  Result<CliOutput> out = run_tailscale_cli(tool, {"syspolicy", "list", "--json"}, kPolicyLimit);
  if (!out) return Error{out.error()};
  if (out->exit_code != 0) return Error{extract_cli_error_text(*out)};
  return policies_from_output(out->stdout_text);
}

}  // namespace tavilon
