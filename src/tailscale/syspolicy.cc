#include "tailscale/syspolicy.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

using Json = nlohmann::json;

// A policy's value as text: a string as it is, anything else as compact JSON.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void apply_policy(const std::string& name, const Json& value, const std::string& text,
                  Policies& p) {
  if (name == "ExitNodeID" || name == "ExitNodeIP") {
    if (!text.empty() && text != "null") p.exit_node_forced = text;
  } else if (name == "ExitNode.AllowOverride") {
    p.exit_node_override_allowed = value.is_boolean() && value.get<bool>();
  } else if (name == "AdvertiseExitNode") {
    p.hosting_blocked = text == "never" || (value.is_boolean() && !value.get<bool>());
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
  const std::string_view json = stdout_text.substr(brace);
  // Checked by our own reader first: its messages, and its nesting limit.
  JsonReader check(json);
  if (!check.skip_value() || !check.expect_end()) return Error{check.error()};
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    // Well-formed, yet beyond what the document can hold (a number like 1e400).
    return Error{e.what()};
  }
  Policies policies;
  if (!doc.is_object()) return policies;
  const auto settings = doc.find("Settings");
  if (settings == doc.end() || !settings->is_object()) return policies;
  // Members come in ascending byte order of their names, so ExitNodeIP is applied after
  // ExitNodeID and wins when both are set.
  for (const auto& [name, v] : settings->items()) {
    const Json null_value;
    const Json& value = v.is_object() && v.contains("Value") ? v["Value"] : null_value;
    const std::string text = value_text(value);
    std::string origin;
    if (v.is_object()) {
      const auto o = v.find("Origin");
      if (o != v.end() && o->is_object()) {
        const auto n = o->find("Name");
        if (n != o->end() && n->is_string()) origin = n->get<std::string>();
      }
    }
    apply_policy(name, value, text, policies);
    policies.entries.push_back(PolicyEntry{name, text, std::move(origin)});
  }
  std::stable_sort(policies.entries.begin(), policies.entries.end(),
                   [](const PolicyEntry& a, const PolicyEntry& b) { return a.name < b.name; });
  return policies;
}

Result<Policies> cli_syspolicy(const std::filesystem::path& tool) {
  Result<CliOutput> out =
      run_tailscale_cli(tool, {"syspolicy", "list", "--json"}, std::chrono::seconds(8));
  if (!out) return Error{out.error()};
  if (out->exit_code != 0) return Error{extract_cli_error_text(*out)};
  return policies_from_output(out->stdout_text);
}

}  // namespace tavilon
