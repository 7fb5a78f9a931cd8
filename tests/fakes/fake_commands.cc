// The fake's subcommands: what each prints and changes.
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake.h"

namespace tavilon::fake {
namespace {

// A 16-byte buffer holds either address family. Text such as "nas" fails both parses and goes down
// the name path.
bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Resolves --exit-node's value to what "exit_node" stores, or fails with the tool's message.
std::optional<std::string> resolve_exit_node(const Json& state, const std::string& arg,
                                             std::string& error) {
  // A copy of the peers, or an empty array when "peers" is missing or is not an array, so the
  // loops below need no checks.
  const Json peers =
      state.contains("peers") && state["peers"].is_array() ? state["peers"] : Json::array();
  const bool running = backend_state(state) == "Running";
  // For an address, the first peer holding it gives its "ID", or the address itself when the peer
  // has no ID. Only while the backend is Running must that peer offer an exit node, and only then
  // is an unknown address refused; otherwise it is stored as typed.
  if (is_ip_literal(arg)) {
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!has_ip(node_ips(peers[i], false, static_cast<int>(i)), arg)) continue;
      if (running && !offers_exit_node(peers[i])) {
        error = "node " + arg + " is not advertising an exit node";
        return std::nullopt;
      }
      return text_of(peers[i], "ID", arg);
    }
    if (running) {
      error = "no node found in netmap with IP " + arg;
      return std::nullopt;
    }
    return arg;
  }
  // Names match the peers' first DNS labels ignoring ASCII case, and exactly one peer may match.
  // Unlike an address, a named peer must offer an exit node whatever the backend state.
  std::vector<size_t> matches;
  for (size_t i = 0; i < peers.size(); ++i)
    if (lower(node_base_name(state, peers[i], false, static_cast<int>(i))) == lower(arg))
      matches.push_back(i);
  if (matches.empty()) {
    error = "invalid value \"" + arg + "\" for --exit-node; must be IP or unique node name";
    return std::nullopt;
  }
  if (matches.size() > 1) {
    error = "ambiguous exit node name \"" + arg + "\"";
    return std::nullopt;
  }
  const Json& peer = peers[matches.front()];
  if (!offers_exit_node(peer)) {
    error = "node \"" + arg + "\" is not advertising an exit node";
    return std::nullopt;
  }
  return text_of(peer, "ID", arg);
}

// Empty items are skipped, so "a,,b" gives ["a","b"] and "a," gives ["a"]; empty text gives [].
// For "a,,b": item "a" at 0, "" at 2 skipped, then "b" runs to the end because find returns npos.
Json split_list(const std::string& text) {
  Json out = Json::array();
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Both default routes are removed before being re-added, so turning exit advertising on twice
// never duplicates them. Other routes keep their order, and the default routes go last.
void set_exit_routes(Json& prefs, bool on) {
  Json routes = prefs["advertise-routes"].is_array() ? prefs["advertise-routes"] : Json::array();
  Json kept = Json::array();
  for (const auto& r : routes)
    if (r != "0.0.0.0/0" && r != "::/0") kept.push_back(r);
  if (on) {
    kept.push_back("0.0.0.0/0");
    kept.push_back("::/0");
  }
  prefs["advertise-routes"] = kept;
  prefs["advertise-exit-node"] = on;
}

// Applies the preference flags of `p` to `state`; false with `error` set when refused.
bool apply_pref_flags(const Parsed& p, Json& state, std::string& error) {
  // The flags are applied to a copy of the preferences and a local exit node. State is written
  // only at the end, so a refused flag leaves it untouched.
  Json prefs =
      state.contains("prefs") && state["prefs"].is_object() ? state["prefs"] : Json::object();
  std::string exit_node = text_of(state, "exit_node", "");
  for (const auto& f : p.flags) {
    // Flags outside the preference table, such as json, timeout or reset, are skipped here.
    if (!pref_flags().contains(f.name)) continue;
    const Kind kind = pref_flags().find(f.name)->second;
    // Flags are applied in order, so the last --exit-node wins. An empty value clears the choice
    // without resolving anything.
    if (f.name == "exit-node") {
      if (f.value.empty()) {
        exit_node.clear();
        continue;
      }
      const auto resolved = resolve_exit_node(state, f.value, error);
      if (!resolved) return false;
      exit_node = *resolved;
    } else if (f.name == "advertise-exit-node") {
      set_exit_routes(prefs, f.value == "true");
    } else if (f.name == "advertise-routes") {
      // Replacing the route list would drop the default routes. So if exit advertising was on,
      // read with defaults filled in, they are added back.
      const bool exit = bool_of(stored_prefs(Json{{"prefs", prefs}}), "advertise-exit-node", false);
      prefs["advertise-routes"] = split_list(f.value);
      if (exit) set_exit_routes(prefs, true);
    } else if (f.name == "advertise-tags") {
      prefs["advertise-tags"] = split_list(f.value);
    } else if (kind == Kind::kBool) {
      prefs[f.name] = f.value == "true";
    } else {
      prefs[f.name] = f.value;
    }
  }
  // Advertising is judged from the new preferences with the exit node blank in the view. The new
  // choice, held in the local, is checked separately against it.
  Json after = state;
  after["prefs"] = prefs;
  after["exit_node"] = "";
  const bool advertise = bool_of(kebab_prefs(after), "advertise-exit-node", false);
  if (advertise && !exit_node.empty()) {
    error = "Cannot advertise an exit node and use an exit node at the same time.";
    return false;
  }
  state["prefs"] = prefs;
  state["exit_node"] = exit_node;
  return true;
}

// The flags that restate every preference that differs from its default.
std::vector<std::pair<std::string, std::string>> non_default_flags(const Json& state) {
  // Returns (setting name, flag text) pairs in a fixed order. A boolean differs when it is the
  // opposite of its default. A true default is restated as "--accept-dns=false", and a false
  // default as a bare "--ssh".
  const Json prefs = kebab_prefs(state);
  std::vector<std::pair<std::string, std::string>> out;
  auto add_bool = [&](const char* name, bool fallback) {
    if (bool_of(prefs, name, fallback) != fallback)
      out.emplace_back(name, std::string("--") + name + (fallback ? "=false" : ""));
  };
  // An empty or non-string value counts as default and is left out.
  auto add_text = [&](const char* name) {
    const std::string v = prefs[name].is_string() ? prefs[name].get<std::string>() : "";
    if (!v.empty()) out.emplace_back(name, std::string("--") + name + "=" + v);
  };
  // Non-string items are skipped. For advertise-routes the default routes are dropped, since
  // --advertise-exit-node already restates them.
  auto add_list = [&](const char* name, bool drop_exit_routes) {
    std::string joined;
    if (prefs[name].is_array())
      for (const auto& r : prefs[name]) {
        if (!r.is_string()) continue;
        if (drop_exit_routes && (r == "0.0.0.0/0" || r == "::/0")) continue;
        joined += (joined.empty() ? "" : ",") + r.get<std::string>();
      }
    if (!joined.empty()) out.emplace_back(name, std::string("--") + name + "=" + joined);
  };
  add_bool("accept-dns", true);
  add_bool("accept-routes", false);
  add_bool("advertise-exit-node", false);
  add_list("advertise-routes", true);
  add_list("advertise-tags", false);
  add_text("exit-node");
  add_bool("exit-node-allow-lan-access", false);
  add_text("hostname");
  add_text("operator");
  add_bool("shields-up", false);
  add_bool("ssh", false);
  add_bool("unattended", false);
  return out;
}

// Appended when --timeout was given and the backend did not reach Running.
constexpr char kRunningTimeout[] =
    "timeout waiting for Tailscale service to enter a Running state; check health with "
    "\"tailscale status\"\n";

// The sign-in text points at the state's login_url, falling back to a built-in URL.
std::string sign_in_text(const Json& state) {
  return "\nTo authenticate, visit:\n\n\t" +
         text_of(state, "login_url", "https://login.tailscale.test/a/0123456789ab") + "\n\n";
}

// Prints the sign-in text and moves the state on as a sign-in does.
void begin_sign_in(Json& state, Outcome& o) {
  // The "login_stream" key chooses stdout or stderr, stderr by default. "login_completes" decides
  // whether the backend goes Running with no auth_url, or stays NeedsLogin with auth_url set to
  // the login URL.
  const std::string text = sign_in_text(state);
  (text_of(state, "login_stream", "stderr") == "stdout" ? o.out : o.err) += text;
  if (bool_of(state, "login_completes", false)) {
    state["backend_state"] = "Running";
    state["auth_url"] = "";
  } else {
    state["backend_state"] = "NeedsLogin";
    state["auth_url"] = text_of(state, "login_url", "https://login.tailscale.test/a/0123456789ab");
  }
  o.changed = true;
}

Outcome cmd_status(const Parsed& p, Json& state) {
  Outcome o;
  const Json status = build_status(state);
  const Flag* json = find_flag(p, "json");
  // The replace handler substitutes bad UTF-8 instead of throwing.
  if (json && json->value == "true") {
    o.out = status.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    return o;
  }
  const std::string backend = backend_state(state);
  // Stopped and signed-out states both exit 1. A signed-out state also prints the pending auth_url
  // when there is one.
  if (backend == "Stopped") {
    o.out = "Tailscale is stopped.\n";
    o.exit_code = 1;
    return o;
  }
  if (!signed_in(state)) {
    o.out = "Logged out.\n";
    const std::string url = text_of(state, "auth_url", "");
    if (!url.empty()) o.out += "\nLog in at: " + url + "\n";
    o.exit_code = 1;
    return o;
  }
  // One line per node: the first Tailscale IP or "-", then the first DNS label, a fixed user, the
  // OS and a status word. An offline peer that offers an exit node reads "offline; offers exit
  // node". The node in use as exit node reads "active; exit node" whether online or not.
  auto line = [&](const Json& node) {
    const auto ips = node.find("TailscaleIPs");
    const std::string ip =
        ips != node.end() && ips->is_array() && !ips->empty() && (*ips)[0].is_string()
            ? (*ips)[0].get<std::string>()
            : std::string("-");
    const std::string dns = text_of(node, "DNSName", "");
    std::string status_word = bool_of(node, "Online", false) ? "-" : "offline";
    if (bool_of(node, "ExitNode", false))
      status_word = "active; exit node";
    else if (offers_exit_node(node))
      status_word += "; offers exit node";
    o.out += ip + "  " + dns.substr(0, dns.find('.')) + "  alice@  " + text_of(node, "OS", "") +
             "  " + status_word + "\n";
  };
  if (status["Self"].is_object()) line(status["Self"]);
  if (status["Peer"].is_object())
    for (const auto& [key, peer] : status["Peer"].items()) line(peer);
  return o;
}

Outcome cmd_version(const Parsed& p, const Json& state) {
  Outcome o;
  // Without --json, the text form prints the version followed by fixed commit and Go lines.
  const std::string version = text_of(state, "version", "1.76.6");
  const Flag* json = find_flag(p, "json");
  if (json && json->value == "true") {
    o.out = Json{{"majorMinorPatch", version},
                 {"short", version},
                 {"long", text_of(state, "version_long", "1.76.6-t8a1b2c3d4-g5e6f7a8b9")},
                 {"gitCommit", "8a1b2c3d4e5f60718293a4b5c6d7e8f901234567"}}
                .dump(2) +
            "\n";
    return o;
  }
  o.out = version +
          "\n  tailscale commit: 8a1b2c3d4e5f60718293a4b5c6d7e8f901234567"
          "\n  other commit: 5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f"
          "\n  go version: go1.23.1\n";
  return o;
}

Outcome cmd_get(const Parsed& p, const Json& state) {
  Outcome o;
  const Json prefs = kebab_prefs(state);
  const Flag* json = find_flag(p, "json");
  if (json && json->value == "true") {
    o.out = prefs.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    return o;
  }
  // Without --json, exactly one setting name is needed. A string is printed bare, and any other
  // value as JSON text, so true prints "true".
  if (p.positional.size() != 1) return usage_error("get", "usage: tailscale get <setting>");
  const auto it = prefs.find(p.positional[0]);
  if (it == prefs.end()) {
    o.err = "unknown setting \"" + p.positional[0] + "\"\n";
    o.exit_code = 1;
    return o;
  }
  o.out = (it->is_string() ? it->get<std::string>() : it->dump()) + "\n";
  return o;
}

Outcome cmd_syspolicy(const Parsed& p, const Json& state) {
  Outcome o;
  // With no "syspolicy" in the state, the policy is a device-scoped one with no settings, so the
  // text table prints only its header.
  const Json policy = state.contains("syspolicy")
                          ? state["syspolicy"]
                          : Json{{"Summary", {{"Scope", "Device"}}}, {"Settings", Json::object()}};
  const Flag* json = find_flag(p, "json");
  if (json && json->value == "true") {
    o.out = policy.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    return o;
  }
  o.out = "Name  Origin  Value\n";
  if (policy.contains("Settings") && policy["Settings"].is_object())
    for (const auto& [name, setting] : policy["Settings"].items())
      o.out += name + "  " + setting.dump() + "\n";
  return o;
}

Outcome cmd_netcheck(const Parsed& p, const Json& state) {
  Outcome o;
  const Json report =
      state.contains("netcheck")
          ? state["netcheck"]
          : Json{{"UDP", true},
                 {"IPv4", true},
                 {"GlobalV4", "198.51.100.200:41641"},
                 {"IPv6", false},
                 {"GlobalV6", ""},
                 {"OSHasIPv6", true},
                 {"MappingVariesByDestIP", false},
                 {"HairPinning", nullptr},
                 {"UPnP", false},
                 {"PMP", false},
                 {"PCP", false},
                 {"PreferredDERP", 4},
                 {"RegionLatency", {{"1", 95000000}, {"4", 21000000}, {"6", 48000000}}},
                 {"RegionV4Latency", {{"1", 95000000}, {"4", 21000000}, {"6", 48000000}}},
                 {"RegionV6Latency", Json::object()},
                 {"CaptivePortal", false}};
  const Flag* format = find_flag(p, "format");
  // Both JSON formats print the report on a single line (indent -1). Any other non-empty format is
  // a usage error, and an empty one falls through to the short text report.
  if (format && (format->value == "json" || format->value == "json-line")) {
    o.out = report.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    return o;
  }
  if (format && !format->value.empty())
    return usage_error("netcheck", "unknown output format \"" + format->value + "\"");
  o.out = "\nReport:\n\t* UDP: " + std::string(bool_of(report, "UDP", false) ? "true" : "false") +
          "\n\t* IPv4: " + text_of(report, "GlobalV4", "(no addr found)") + "\n";
  return o;
}

Outcome cmd_ping(const Parsed& p, const Json& state) {
  Outcome o;
  if (p.positional.size() != 1) return usage_error("ping", "usage: ping <hostname-or-IP>");
  const std::string target = p.positional[0];
  int count = 10;
  // --c is clamped to 1..100, so a non-number, which atoi reads as 0, sends one ping.
  // --until-direct is on unless given as false.
  if (const Flag* c = find_flag(p, "c")) count = std::clamp(std::atoi(c->value.c_str()), 1, 100);
  const Flag* until = find_flag(p, "until-direct");
  const bool until_direct = !until || until->value == "true";

  const Json* peer = nullptr;
  int index = 0;
  std::string ip;
  if (state.contains("peers") && state["peers"].is_array()) {
    // A peer matches by one of its addresses or by its first DNS label ignoring case. ip is the
    // target when it is the peer's address, else the peer's first address. index counts up only
    // until the match, so it is the peer's place in "peers".
    for (const auto& candidate : state["peers"]) {
      const auto ips = node_ips(candidate, false, index);
      if (has_ip(ips, target) ||
          lower(node_base_name(state, candidate, false, index)) == lower(target)) {
        peer = &candidate;
        ip = has_ip(ips, target) ? target : (ips.empty() ? target : ips.front());
        break;
      }
      ++index;
    }
  }
  // An unknown name cannot be looked up. An unknown but literal address goes on to time out like
  // an offline peer.
  if (!peer && !is_ip_literal(target)) {
    o.err = "lookup \"" + target + "\": no such host\n";
    o.exit_code = 1;
    return o;
  }
  // A peer without "Online" counts as online. Every timeout line names ip, or the target when no
  // peer matched.
  if (!peer || !bool_of(*peer, "Online", true) || backend_state(state) != "Running") {
    for (int i = 0; i < count; ++i)
      o.out += "ping \"" + (ip.empty() ? target : ip) + "\" timed out\n";
    o.err = "no reply\n";
    o.exit_code = 1;
    return o;
  }
  const Json filled = filled_node(state, *peer, false, index);
  const Json ping = peer->contains("fake_ping") ? (*peer)["fake_ping"] : Json::object();
  const std::string cur_addr = text_of(filled, "CurAddr", "");
  // The path comes from the peer's "fake_ping" when given. Otherwise it is its CurAddr, or
  // "DERP(relay)" with "fra" as the fallback relay when there is none.
  const std::string via = text_of(
      ping, "via", cur_addr.empty() ? "DERP(" + text_of(filled, "Relay", "fra") + ")" : cur_addr);
  const std::string latency = text_of(ping, "latency", "12ms");
  const std::string name = node_base_name(state, *peer, false, index);
  for (int i = 0; i < count; ++i)
    o.out += "pong from " + name + " (" + ip + ") via " + via + " in " + latency + "\n";
  // A path through DERP or a peer relay is not direct. With --until-direct it still prints every
  // pong but exits 1.
  const bool direct = via.rfind("DERP(", 0) != 0 && via.rfind("peer-relay", 0) != 0;
  if (until_direct && !direct) {
    o.err = "direct connection not established\n";
    o.exit_code = 1;
  }
  return o;
}

// Takes no positional arguments. The outcome is marked changed whenever the flags apply, even when
// no value actually differs.
Outcome cmd_set(const Parsed& p, Json& state) {
  Outcome o;
  if (!p.positional.empty())
    return usage_error("set", "too many non-flag arguments: \"" + p.positional[0] + "\"");
  std::string error;
  if (!apply_pref_flags(p, state, error)) {
    o.err = error + "\n";
    o.exit_code = 1;
    return o;
  }
  o.changed = true;
  return o;
}

Outcome cmd_up(const Parsed& p, Json& state, const Json& knobs) {
  Outcome o;
  if (!p.positional.empty())
    return usage_error("up", "too many non-flag arguments: \"" + p.positional[0] + "\"");
  const Flag* reset = find_flag(p, "reset");
  const bool resetting = reset && reset->value == "true";
  // --reset drops every stored preference and the exit node before the flags are applied, skipping
  // the check below.
  if (resetting) {
    state["prefs"] = Json::object();
    state["exit_node"] = "";
  } else {
    std::set<std::string> mentioned;
    for (const auto& f : p.flags)
      if (pref_flags().contains(f.name)) mentioned.insert(f.name);
    // The check runs only when a preference flag is given or the "require_all_flags" knob is on.
    // Each non-default setting not mentioned is listed.
    if (!mentioned.empty() || bool_of(knobs, "require_all_flags", false)) {
      std::vector<std::string> missing;
      for (const auto& [name, flag] : non_default_flags(state))
        if (!mentioned.contains(name)) missing.push_back(flag);
      if (!missing.empty()) {
        // The suggested line restates the missing settings, then the flags as given, with true
        // booleans written bare. A state with accept-routes on and `up --ssh` gives "tailscale up
        // --accept-routes --ssh".
        std::string line = "tailscale up";
        for (const auto& flag : missing) line += " " + shell_quote(flag);
        for (const auto& f : p.flags) {
          const Kind kind = flags_of("up").find(f.name)->second;
          line += " " + shell_quote("--" + f.name +
                                    (kind == Kind::kBool && f.value == "true" ? std::string()
                                                                              : "=" + f.value));
        }
        o.err =
            "Error: changing settings via 'tailscale up' requires mentioning all\n"
            "non-default flags. To proceed, either re-run your command with --reset or\n"
            "use the command below to explicitly mention the current value of\n"
            "all non-default settings:\n\n\t" +
            line + "\n";
        o.exit_code = 1;
        return o;
      }
    }
  }
  std::string error;
  if (!apply_pref_flags(p, state, error)) {
    o.err = error + "\n";
    o.exit_code = 1;
    return o;
  }
  o.changed = true;
  const Flag* reauth = find_flag(p, "force-reauth");
  // Sign-in happens when signed out or with --force-reauth. The timeout error is added only when
  // --timeout was given and the sign-in left the backend short of Running.
  if (!signed_in(state) || (reauth && reauth->value == "true")) {
    begin_sign_in(state, o);
    if (backend_state(state) != "Running" && find_flag(p, "timeout")) {
      o.err += kRunningTimeout;
      o.exit_code = 1;
    }
    return o;
  }
  // NeedsMachineAuth keeps its state and exits 0 unless --timeout was given.
  if (backend_state(state) == "NeedsMachineAuth") {
    // Only an administrator can move the client on from here.
    o.err =
        "\nTo authorize your machine, visit (as admin):\n\n\thttps://login.tailscale.test/admin/"
        "machines\n\n";
    if (find_flag(p, "timeout")) {
      o.err += kRunningTimeout;
      o.exit_code = 1;
    }
    return o;
  }
  state["backend_state"] = "Running";
  return o;
}

Outcome cmd_login(const Parsed& p, Json& state) {
  if (!p.positional.empty())
    return usage_error("login", "too many non-flag arguments: \"" + p.positional[0] + "\"");
  Outcome o;
  begin_sign_in(state, o);
  return o;
}

// Who runs this call, as the daemon would see it: FAKE_TAILSCALE_CALLER, else the effective
// user ("root" for uid 0).
std::string caller() {
  // A non-empty FAKE_TAILSCALE_CALLER overrides the real user. A uid with no passwd entry is named
  // by its number.
  if (const char* named = std::getenv("FAKE_TAILSCALE_CALLER"); named && *named) return named;
  if (::geteuid() == 0) return "root";
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_name : std::to_string(::geteuid());
}

// Whether the daemon takes changes from the caller: root and the operator named in the
// preferences.
bool takes_changes_from_caller(const Json& state) {
  // Root is always accepted. Anyone else must equal the operator, and an empty operator accepts no
  // one.
  const std::string who = caller();
  const std::string operator_user =
      state.contains("prefs") ? text_of(state["prefs"], "operator", "") : std::string();
  return who == "root" || (!operator_user.empty() && operator_user == who);
}

// `login` as current releases do it: first a switch to a new, empty profile, which names no
// operator of its own, then the new profile's preferences are checked against the caller.
Outcome cmd_login_new_profile(const Parsed& p, Json& state) {
  if (!p.positional.empty())
    return usage_error("login", "too many non-flag arguments: \"" + p.positional[0] + "\"");
  Outcome o;
  const Flag* op = find_flag(p, "operator");
  const bool root = caller() == "root";
  // The new profile's preferences hold only an operator. Only root can set one through --operator,
  // so for any other caller it is empty. The profile switch happens before the check, so it is
  // kept even on denial.
  state["prefs"] = Json{{"operator", root && op ? op->value : ""}};
  state["exit_node"] = "";
  state["backend_state"] = "NeedsLogin";
  state["auth_url"] = "";
  o.changed = true;
  // A non-root caller is always refused here, because the new profile names no operator.
  if (!root) {
    o.err = "Access denied: checkprefs access denied\n";
    o.exit_code = 1;
    return o;
  }
  begin_sign_in(state, o);
  return o;
}

// Signing out clears the exit node and the pending auth URL, and turns off exit-route advertising.
// All other preferences are kept.
Outcome cmd_logout(const Parsed& p, Json& state) {
  if (!p.positional.empty())
    return usage_error("logout", "too many non-flag arguments: \"" + p.positional[0] + "\"");
  Outcome o;
  state["backend_state"] = "NeedsLogin";
  state["auth_url"] = "";
  state["exit_node"] = "";
  Json prefs =
      state.contains("prefs") && state["prefs"].is_object() ? state["prefs"] : Json::object();
  set_exit_routes(prefs, false);
  state["prefs"] = prefs;
  o.changed = true;
  return o;
}

}  // namespace

Outcome run_command(const std::vector<std::string>& args, Json& state, const Json& knobs) {
  // Every subcommand except "debug" and "syspolicy" must be in this set. Anything outside it is a
  // usage error before any flag parsing.
  static const std::set<std::string> kSimple = {"status", "version", "get",   "netcheck", "ping",
                                                "set",    "up",      "login", "logout"};
  if (args.empty()) return usage_error("<subcommand>", "tailscale: a subcommand is required");
  std::string command = args[0];
  size_t from = 1;
  // "debug" accepts only "prefs" and "syspolicy" accepts only "list". The two words then become
  // the command key, and flags are read from the third argument on.
  if (command == "debug" || command == "syspolicy") {
    const std::string sub = args.size() > 1 ? args[1] : "";
    if ((command == "debug" && sub != "prefs") || (command == "syspolicy" && sub != "list"))
      return usage_error(command, "unknown subcommand: " + (sub.empty() ? "(none)" : sub));
    command += " " + sub;
    from = 2;
  } else if (!kSimple.contains(command)) {
    return usage_error(command, "unknown subcommand: " + command);
  }
  const Parsed p = parse_flags(args, from, flags_of(command));
  if (!p.error.empty()) return usage_error(command, p.error);

  // Read-only commands return here, before the access check, so a denied caller can still read
  // status, version and preferences.
  if (command == "status") return cmd_status(p, state);
  if (command == "version") return cmd_version(p, state);
  if (command == "get") return cmd_get(p, state);
  if (command == "debug prefs") {
    Outcome o;
    o.out = debug_prefs(state).dump(1, '\t', false, Json::error_handler_t::replace) + "\n";
    return o;
  }
  if (command == "syspolicy list") return cmd_syspolicy(p, state);
  if (command == "netcheck") return cmd_netcheck(p, state);
  if (command == "ping") return cmd_ping(p, state);
  // Only changes are left. The daemon refuses an account that is neither root nor its
  // operator: always with the knob, by who calls with "operator_only".
  if (bool_of(knobs, "access_denied", false) ||
      (bool_of(state, "operator_only", false) && !takes_changes_from_caller(state))) {
    Outcome o;
    // The message names the refused subcommand, as in "sudo tailscale set".
    o.err = "Access denied: prefs write access denied\n\nUse 'sudo tailscale " + command +
            "'.\nTo not require root, use 'sudo tailscale set --operator=$USER' once.\n";
    o.exit_code = 1;
    return o;
  }
  if (command == "set") return cmd_set(p, state);
  if (command == "up") return cmd_up(p, state, knobs);
  // The "new_profile" knob picks the newer login that switches profiles first.
  if (command == "login" && bool_of(knobs, "new_profile", false))
    return cmd_login_new_profile(p, state);
  if (command == "login") return cmd_login(p, state);
  // Only "logout" can reach this line, since every other command in the set has already returned.
  return cmd_logout(p, state);
}

}  // namespace tavilon::fake
