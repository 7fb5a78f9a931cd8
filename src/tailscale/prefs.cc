/*
 * Reads the client's version and preferences by running the tool. Preferences come from `get
 * --json`, read strictly through a field table; when that run exits non-zero or does not parse,
 * `debug prefs` is run and its object read leniently, each known key overwriting its field so the
 * last copy wins. A name past its byte limit fails either reading.
 */
#include "tailscale/prefs.h"

#include <chrono>

#include "json/record.h"
#include "json/utf8.h"
#include "tailscale/status.h"

namespace tavilon {
namespace {

using namespace std::string_view_literals;

// How long the tool may take to print its version or its preferences.
constexpr std::chrono::seconds kReadLimit{8};

// read_record passes the index of the matched name, so this order must match the switch cases 0 to
// 6 in parse_prefs.
constexpr FieldTable<7> kPrefsFields({
    "advertise-exit-node"sv,
    "exit-node"sv,
    "exit-node-allow-lan-access"sv,
    "accept-dns"sv,
    "shields-up"sv,
    "unattended"sv,
    "operator"sv,
});

constexpr std::string_view kNameTooLong = "a name longer than any Tailscale's preferences hold";

// A string within `most` bytes.
bool read_name(JsonReader& r, size_t most, std::string* out) {
  if (!r.read_string(out)) return false;
  // A longer name is reported through the reader with kNameTooLong, not cut, so the comparison in
  // may_change_tailscale never sees a shortened login.
  return out->size() <= most || r.fail(kNameTooLong);
}

// The value when it is a boolean (consumed), else `otherwise` (the value skipped).
bool bool_or(JsonReader& r, bool otherwise, bool* out) {
  // The kind is looked at first, so a value of another kind is skipped whole instead of failing
  // the read.
  if (r.peek() == JsonReader::Kind::kBool) return r.read_bool(out);
  *out = otherwise;
  return r.skip_value();
}

}  // namespace

bool may_change_tailscale(const Prefs& prefs, std::string_view login, bool root) {
  // An empty operator matches no one, not even an empty login; root may always change.
  return root || (!prefs.operator_user.empty() && prefs.operator_user == login);
}

Result<std::string> version_from_output(const CliOutput& out) {
  if (out.exit_code != 0) return Error{extract_cli_error_text(out)};
  std::string_view line(out.stdout_text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return readable_excerpt(trim_unicode_space(line));
}

Result<std::string> cli_version(const std::filesystem::path& tool) {
  Result<CliOutput> out = run_tailscale_cli(tool, {"version"}, kReadLimit);
  if (!out) return Error{out.error()};
  return version_from_output(*out);
}

Result<Prefs> parse_prefs(std::string_view json) {
  JsonReader r(json);
  Prefs p;
  const bool ok = read_record(r, kPrefsFields, "struct Prefs", [&](int i) {
    switch (i) {
      case 0:
        return r.read_bool(&p.advertise_exit_node);
      case 1:
        return read_name(r, kMostIdentifierBytes, &p.exit_node);
      case 2:
        return r.read_bool(&p.exit_node_allow_lan_access);
      case 3:
        return r.read_bool(&p.accept_dns);
      case 4:
        return r.read_bool(&p.shields_up);
      case 5:
        return read_optional_bool(r, &p.unattended);
      default:
        // Index 6 is the operator: null clears it, and any other value must be a string.
        if (r.peek() == JsonReader::Kind::kNull) {
          p.operator_user.clear();
          return r.read_null();
        }
        return read_name(r, kMostLoginBytes, &p.operator_user);
    }
  });
  // expect_end fails on anything after the value besides white space.
  if (!ok || !r.expect_end()) return Error{r.error()};
  return p;
}

Result<Prefs> prefs_from_debug_output(std::string_view stdout_text) {
  // The output may carry text before the object, so reading starts at the first brace.
  const size_t brace = stdout_text.find('{');
  if (brace == std::string_view::npos) return Error{"no prefs"};
  JsonReader r(stdout_text.substr(brace));
  // A key that is missing or of another kind takes the default; a key given twice counts
  // by its last value, as in any reading of the object into a map.
  Prefs p;
  // DNS is accepted unless the object says otherwise, matching the default bool_or gives CorpDNS.
  p.accept_dns = true;
  r.begin_object();
  std::string_view key;
  while (r.next_key(&key)) {
    if (key == "AdvertiseRoutes") {
      // Reset on each occurrence, so a repeated key is judged by its last array alone.
      p.advertise_exit_node = false;
      if (r.peek() != JsonReader::Kind::kArray) {
        r.skip_value();
        continue;
      }
      r.begin_array();
      std::string route;
      while (r.next_element()) {
        if (r.peek() != JsonReader::Kind::kString) {
          r.skip_value();
        } else if (r.read_string(&route) && is_default_route(route)) {
          p.advertise_exit_node = true;
        }
      }
    } else if (key == "ExitNodeID") {
      p.exit_node.clear();
      if (r.peek() == JsonReader::Kind::kString) {
        // The result is not checked here; the loop goes on, and r.ok() is checked after it.
        read_name(r, kMostIdentifierBytes, &p.exit_node);
      } else {
        r.skip_value();
      }
    } else if (key == "ExitNodeAllowLANAccess") {
      bool_or(r, false, &p.exit_node_allow_lan_access);
    } else if (key == "CorpDNS") {
      bool_or(r, true, &p.accept_dns);
    } else if (key == "ShieldsUp") {
      bool_or(r, false, &p.shields_up);
    } else if (key == "OperatorUser") {
      p.operator_user.clear();
      if (r.peek() == JsonReader::Kind::kString) {
        read_name(r, kMostLoginBytes, &p.operator_user);
      } else {
        r.skip_value();
      }
    } else if (key == "ForceDaemon") {
      bool value = false;
      const bool is_bool = r.peek() == JsonReader::Kind::kBool;
      bool_or(r, false, &value);
      // A non-boolean ForceDaemon leaves unattended unknown rather than false.
      p.unattended = is_bool ? std::optional<bool>(value) : std::nullopt;
    } else {
      r.skip_value();
    }
  }
  if (!r.ok() || !r.expect_end()) return Error{r.error()};
  return p;
}

Result<Prefs> cli_prefs(const std::filesystem::path& tool) {
  Result<CliOutput> got = run_tailscale_cli(tool, {"get", "--json"}, kReadLimit);
  if (!got) return Error{got.error()};
  // A non-zero exit or unreadable output falls back to debug prefs; a run that could not start or
  // timed out has already returned.
  if (got->exit_code == 0) {
    Result<Prefs> prefs = parse_prefs(got->stdout_text);
    if (prefs) return prefs;
  }
  Result<CliOutput> debug = run_tailscale_cli(tool, {"debug", "prefs"}, kReadLimit);
  if (!debug) return Error{debug.error()};
  if (debug->exit_code != 0) return Error{extract_cli_error_text(*debug)};
  return prefs_from_debug_output(debug->stdout_text);
}

}  // namespace tavilon
