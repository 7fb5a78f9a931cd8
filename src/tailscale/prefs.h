// The client's version and preferences, each read by running the tool afresh.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"
#include "tailscale/runner.h"

namespace tavilon {

// The preferences as `tailscale get --json` names them (`advertise-exit-node` is
// advertise_exit_node, and so on). Field order is the order of the array form.
struct Prefs {
  bool advertise_exit_node = false;
  std::string exit_node;  // empty when none
  bool exit_node_allow_lan_access = false;
  bool accept_dns = false;
  bool shields_up = false;
  std::optional<bool> unattended;  // none when the client did not say
  std::string operator_user;       // the one account besides root whose changes it takes

  bool operator==(const Prefs&) const = default;
};

// The longest operator name read: a login name, which Linux keeps under 256 bytes. The exit
// node, an ID or an address, is held to the status's kMostIdentifierBytes. A longer one does
// not read: neither a cut one nor none may stand in for the name the program compares.
inline constexpr size_t kMostLoginBytes = 256;

// Tailscale's daemon takes changes (set, up, down, logout) only from root and its operator.
bool may_change_tailscale(const Prefs& prefs, std::string_view login, bool root);

// The first line of a `version` run's standard output, trimmed; the extracted error text
// when it exited with a code other than 0.
Result<std::string> version_from_output(const CliOutput& out);

// Runs `tailscale version` (8 s).
Result<std::string> cli_version(const std::filesystem::path& tool);

// The strict reading of `get --json` output: one object (or array form) and nothing but
// white space after it. Fails with the JSON reader's message, or past kMostLoginBytes or
// kMostIdentifierBytes.
Result<Prefs> parse_prefs(std::string_view json);

// Prefs derived from `debug prefs` output: the object from its first "{"; "no prefs" when
// there is none, the JSON reader's message when it does not read or a name is longer than
// parse_prefs reads.
Result<Prefs> prefs_from_debug_output(std::string_view stdout_text);

// Runs `tailscale get --json` (8 s) and, when that fails or does not read, falls back to
// `tailscale debug prefs` (8 s). A run that cannot start or times out fails at once.
Result<Prefs> cli_prefs(const std::filesystem::path& tool);

}  // namespace tavilon
