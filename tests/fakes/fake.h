// Inside the fake tool: the state's views and the commands. See fake_tailscale.cc for the
// state format.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavilon::fake {

using Json = nlohmann::ordered_json;

// What one command printed and whether it changed the state.
struct Outcome {
  std::string out;
  std::string err;
  int exit_code = 0;
  bool changed = false;
};

// Flags as Go's flag package reads them.
enum class Kind { kBool, kString, kInt, kDuration };
using FlagTable = std::map<std::string, Kind, std::less<>>;

struct Flag {
  std::string name;
  std::string value;  // "true"/"false" for booleans
};

struct Parsed {
  std::vector<Flag> flags;
  std::vector<std::string> positional;
  std::string error;  // the flag package's complaint, empty when parsed
};

// The flags that change preferences (`set` and `up` share them).
const FlagTable& pref_flags();
// The flags of "status", "up", "debug prefs"...; the command must be known.
const FlagTable& flags_of(const std::string& command);
Parsed parse_flags(const std::vector<std::string>& args, size_t from, const FlagTable& table);
// The last occurrence of a flag, or nullptr.
const Flag* find_flag(const Parsed& p, std::string_view name);
// Exit 1 with the reason and a usage block on stderr.
Outcome usage_error(const std::string& command, const std::string& reason);

// Runs `args` (without the program name) against `state`, which it may change.
// `knobs` are the command's knobs (an object, maybe empty).
Outcome run_command(const std::vector<std::string>& args, Json& state, const Json& knobs);

// Views of the state.
std::string text_of(const Json& state, std::string_view key, std::string_view fallback);
bool bool_of(const Json& state, std::string_view key, bool fallback);
std::string backend_state(const Json& state);
bool signed_in(const Json& state);  // not "NeedsLogin" / "NoState"
std::string magic_dns_suffix(const Json& state);

// The status --json object.
Json build_status(const Json& state);
// `get --json` and `debug prefs`.
Json kebab_prefs(const Json& state);
Json debug_prefs(const Json& state);
// The preferences with defaults filled in, as stored (exit-node not derived).
Json stored_prefs(const Json& state);

// A node (self or peer) with every key filled in.
Json filled_node(const Json& state, const Json& given, bool is_self, int index);
// Whether the given peer object offers an exit node (ExitNodeOption or a default route).
bool offers_exit_node(const Json& peer);
// The peer in use as exit node, or nullptr.
const Json* exit_node_peer(const Json& state);
// Addresses of a peer as given or derived (index: its place in "peers").
std::vector<std::string> node_ips(const Json& given, bool is_self, int index);
// The first label of a node's DNS name (derived when not given).
std::string node_base_name(const Json& state, const Json& given, bool is_self, int index);
bool has_ip(const std::vector<std::string>& ips, std::string_view ip);

// `text` with its ASCII letters lowered.
std::string lower(std::string_view text);
// Argument words quoted for a shell line when needed.
std::string shell_quote(std::string_view word);

}  // namespace tavilon::fake
