// The fake's status and preference outputs, built from the state with real-looking defaults.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "fake.h"

namespace tavilon::fake {
namespace {

// Timestamp text used wherever a node has no real time to report.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";
// Given to every filled node and used as the key of the default user, so nodes and the user map
// refer to each other.
constexpr int64_t kDefaultUserId = 123;

// A stable 64-hex-digit key text derived from a node's ID.
std::string key_hex(std::string_view seed) {
  // Each round folds the whole seed into the running hash, then the round number, and appends 16
  // hex digits. Four rounds reach 64 digits, and the same seed always gives the same text.
  uint64_t h = 1469598103934665603ULL;
  std::string out;
  for (int round = 0; out.size() < 64; ++round) {
    for (unsigned char c : seed) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ static_cast<uint64_t>(round)) * 1099511628211ULL;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    out += buf;
  }
  return out.substr(0, 64);
}

std::string prefix_of(const std::string& ip) {
  return ip + (ip.find(':') != std::string::npos ? "/128" : "/32");
}

Json as_prefixes(const std::vector<std::string>& ips) {
  Json out = Json::array();
  for (const auto& ip : ips) out.push_back(prefix_of(ip));
  return out;
}

// Prefers the first address containing a dot. Otherwise it falls back to the first entry, or to an
// empty string for an empty list.
std::string first_ipv4(const std::vector<std::string>& ips) {
  for (const auto& ip : ips)
    if (ip.find('.') != std::string::npos) return ip;
  return ips.empty() ? std::string() : ips.front();
}

// True when the advertise-exit-node pref is set, or when advertise-routes holds both default
// routes; either default route alone is not enough.
bool advertising(const Json& state) {
  const Json prefs = stored_prefs(state);
  if (bool_of(prefs, "advertise-exit-node", false)) return true;
  const Json& routes = prefs["advertise-routes"];
  if (!routes.is_array()) return false;
  bool v4 = false, v6 = false;
  for (const auto& r : routes) {
    if (r == "0.0.0.0/0") v4 = true;
    if (r == "::/0") v6 = true;
  }
  return v4 && v6;
}

// An empty exit_node means none is chosen. Otherwise the peer matches by its given ID or by any of
// its addresses, where an address may carry a prefix length.
bool exit_node_matches(const Json& state, const Json& peer, int index) {
  const std::string wanted = text_of(state, "exit_node", "");
  if (wanted.empty()) return false;
  if (text_of(peer, "ID", "") == wanted) return true;
  return has_ip(node_ips(peer, false, index), wanted);
}

// Copies the given keys over `out`, leaving the fake's own keys out.
void overlay(Json& out, const Json& given) {
  if (!given.is_object()) return;
  for (const auto& [key, value] : given.items()) {
    if (key.rfind("fake_", 0) == 0) continue;
    // Each given value replaces the computed one whole, nested objects included.
    out[key] = value;
  }
}

// Used when defaults are off: the given node is output as is, minus the fake's own keys.
Json strip_fake_keys(const Json& given) {
  Json out = Json::object();
  overlay(out, given);
  return out;
}

}  // namespace

// A missing key or a value that is not a string yields the fallback.
std::string text_of(const Json& state, std::string_view key, std::string_view fallback) {
  const auto it = state.find(std::string(key));
  if (it == state.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// Only a real boolean counts; the string "true" still yields the fallback.
bool bool_of(const Json& state, std::string_view key, bool fallback) {
  const auto it = state.find(std::string(key));
  if (it == state.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::string backend_state(const Json& state) { return text_of(state, "backend_state", "Running"); }

// Any other backend state counts as signed in, including names not listed anywhere here.
bool signed_in(const Json& state) {
  const std::string backend = backend_state(state);
  return backend != "NeedsLogin" && backend != "NoState";
}

std::string magic_dns_suffix(const Json& state) {
  return text_of(state, "magic_dns_suffix", "tailnet-fake.ts.net");
}

bool has_ip(const std::vector<std::string>& ips, std::string_view ip) {
  for (const auto& entry : ips) {
    if (entry == ip) return true;
    const auto slash = entry.find('/');
    if (slash != std::string::npos && std::string_view(entry).substr(0, slash) == ip) return true;
  }
  return false;
}

std::vector<std::string> node_ips(const Json& given, bool is_self, int index) {
  std::vector<std::string> out;
  const auto it = given.find("TailscaleIPs");
  if (it != given.end()) {
    if (it->is_array())
      for (const auto& ip : *it)
        if (ip.is_string()) out.push_back(ip.get<std::string>());
    return out;
  }
  const int n = is_self ? 1 : index + 2;
  out.push_back("100.64.0." + std::to_string(n));
  out.push_back("fd7a:115c:a1e0::" + std::to_string(n));
  return out;
}

// Keeps the text before the first dot, so "device-1.tailnet-fake.ts.net." gives "device-1". A
// given DNSName is used without lowercasing.
std::string node_base_name(const Json& state, const Json& given, bool is_self, int index) {
  std::string dns;
  if (given.contains("DNSName") && given["DNSName"].is_string()) {
    dns = given["DNSName"].get<std::string>();
  } else {
    dns = lower(filled_node(state, given, is_self, index)["DNSName"].get<std::string>());
  }
  return dns.substr(0, dns.find('.'));
}

// Unlike `advertising`, a single default route in AllowedIPs is enough here.
bool offers_exit_node(const Json& peer) {
  if (bool_of(peer, "ExitNodeOption", false)) return true;
  const auto it = peer.find("AllowedIPs");
  if (it == peer.end() || !it->is_array()) return false;
  for (const auto& r : *it)
    if (r == "0.0.0.0/0" || r == "::/0") return true;
  return false;
}

// Returns the first matching peer as a pointer into `state`, valid while `state` is unchanged. It
// passes each peer's index so that default addresses line up with `filled_node`.
const Json* exit_node_peer(const Json& state) {
  const auto it = state.find("peers");
  if (it == state.end() || !it->is_array()) return nullptr;
  int index = 0;
  for (const auto& peer : *it) {
    if (exit_node_matches(state, peer, index)) return &peer;
    ++index;
  }
  return nullptr;
}

// Defaults depend on the index: the peer at index 0 gets ID "nNode1CNTRL", host "device-1" and
// address suffix 2. A given value that is not an object counts as empty. Given keys are overlaid
// last, so they win over every derived field.
Json filled_node(const Json& state, const Json& given_in, bool is_self, int index) {
  const Json given = given_in.is_object() ? given_in : Json::object();
  const std::string id =
      text_of(given, "ID", is_self ? "nSelf1CNTRL" : "nNode" + std::to_string(index + 1) + "CNTRL");
  const std::string host =
      text_of(given, "HostName", is_self ? "workstation" : "device-" + std::to_string(index + 1));
  const std::vector<std::string> ips = node_ips(given, is_self, index);
  // Self is online only while the backend is Running; peers are online unless they say otherwise.
  const bool online = bool_of(given, "Online", is_self ? backend_state(state) == "Running" : true);
  const bool exit_option = bool_of(given, "ExitNodeOption", false);
  const std::string os = text_of(given, "OS", "linux");

  Json allowed = as_prefixes(ips);
  // An exit-node peer also allows both default routes.
  if (exit_option) {
    allowed.push_back("0.0.0.0/0");
    allowed.push_back("::/0");
  }
  Json peer_api = Json::array();
  // IPv6 hosts are bracketed so the port stays separable.
  for (const auto& ip : ips)
    peer_api.push_back(ip.find(':') != std::string::npos ? "http://[" + ip + "]:44375"
                                                         : "http://" + ip + ":44375");
  const int n = is_self ? 1 : index + 2;

  Json node = Json::object();
  node["ID"] = id;
  // Derived from the ID, so the key is stable between runs; `build_status` sorts peers by it.
  node["PublicKey"] = "nodekey:" + key_hex(id);
  node["HostName"] = host;
  node["DNSName"] = lower(host) + "." + magic_dns_suffix(state) + ".";
  node["OS"] = os;
  node["UserID"] = kDefaultUserId;
  node["TailscaleIPs"] = ips;
  node["AllowedIPs"] = allowed;
  node["PrimaryRoutes"] = Json::array();
  node["Addrs"] = is_self ? Json(nullptr)
                          : Json::array({"198.51.100." + std::to_string(n) + ":41641",
                                         "192.168.1." + std::to_string(n + 20) + ":41641"});
  node["CurAddr"] = "";
  node["Relay"] = "fra";
  // Self and offline peers report zero traffic.
  node["RxBytes"] = is_self || !online ? 0 : int64_t{1048576} * n;
  node["TxBytes"] = is_self || !online ? 0 : int64_t{524288} * n;
  node["Created"] = "2025-11-02T09:15:00.123456789Z";
  node["LastWrite"] = online && !is_self ? "2026-01-05T08:30:00.5Z" : kZeroTime;
  node["LastSeen"] = kZeroTime;
  node["LastHandshake"] = online && !is_self ? "2026-01-05T08:29:40.25Z" : kZeroTime;
  node["Online"] = online;
  node["ExitNode"] = false;
  node["ExitNodeOption"] = exit_option;
  node["Active"] = false;
  node["PeerAPIURL"] = peer_api;
  node["TaildropTarget"] = online ? 3 : 0;
  node["NoFileSharingReason"] = "";
  node["Capabilities"] =
      is_self
          ? Json::array({"https://tailscale.com/cap/file-sharing", "https://tailscale.com/cap/ssh"})
          : Json(nullptr);
  node["CapMap"] = is_self ? Json{{"https://tailscale.com/cap/file-sharing", nullptr},
                                  {"https://tailscale.com/cap/ssh", nullptr},
                                  {"https://tailscale.com/cap/funnel-ports?ports=443,8443",
                                   Json::array({Json{{"ports", Json::array({443, 8443})}}})}}
                           : Json(nullptr);
  // Only linux nodes get an SSH host key, built from the hash of the ID plus "ssh" and cut to 43
  // characters.
  if (os == "linux")
    node["sshHostKeys"] =
        Json::array({"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + key_hex(id + "ssh").substr(0, 43)});
  node["InNetworkMap"] = true;
  node["InMagicSock"] = !is_self;
  node["InEngine"] = !is_self;
  node["KeyExpiry"] = "2099-01-01T00:00:00Z";
  // Overlay last, so any given field replaces the computed one.
  overlay(node, given);
  return node;
}

// fill_defaults is true unless set. When it is false, self and peers are the given objects minus
// the fake's keys, and the signed-out and exit-node adjustments are skipped.
Json build_status(const Json& state) {
  const bool fill = bool_of(state, "fill_defaults", true);
  const std::string backend = backend_state(state);
  const bool in = signed_in(state);
  const Json empty = Json::object();
  const Json& self_given = state.contains("self") ? state["self"] : empty;
  const std::string suffix = magic_dns_suffix(state);

  Json self = fill ? filled_node(state, self_given, true, 0) : strip_fake_keys(self_given);
  if (fill && !in) {
    // Signed out: the daemon knows only this machine's name.
    Json bare = Json::object();
    bare["ID"] = "";
    bare["PublicKey"] = "nodekey:0000000000000000000000000000000000000000000000000000000000000000";
    // HostName and OS come from the filled self, so a given HostName still shows when signed out.
    bare["HostName"] = self["HostName"];
    bare["DNSName"] = "";
    bare["OS"] = self["OS"];
    bare["UserID"] = 0;
    bare["TailscaleIPs"] = nullptr;
    bare["AllowedIPs"] = nullptr;
    bare["Addrs"] = nullptr;
    bare["CurAddr"] = "";
    bare["Relay"] = "";
    bare["RxBytes"] = 0;
    bare["TxBytes"] = 0;
    bare["Created"] = kZeroTime;
    bare["LastWrite"] = kZeroTime;
    bare["LastSeen"] = kZeroTime;
    bare["LastHandshake"] = kZeroTime;
    bare["Online"] = false;
    bare["ExitNode"] = false;
    bare["ExitNodeOption"] = false;
    bare["Active"] = false;
    bare["PeerAPIURL"] = nullptr;
    bare["Capabilities"] = nullptr;
    bare["InNetworkMap"] = false;
    bare["InMagicSock"] = false;
    bare["InEngine"] = false;
    self = bare;
  }
  // approve_exit_node defaults to true. The find checks keep the default routes from appearing
  // twice when ExitNodeOption already added them.
  if (fill && in && advertising(state) && bool_of(state, "approve_exit_node", true)) {
    self["ExitNodeOption"] = true;
    Json& allowed = self["AllowedIPs"];
    if (!allowed.is_array()) allowed = Json::array();
    for (const char* route : {"0.0.0.0/0", "::/0"})
      if (std::find(allowed.begin(), allowed.end(), route) == allowed.end())
        allowed.push_back(route);
    self["PrimaryRoutes"] = Json::array({"0.0.0.0/0", "::/0"});
  }

  Json peers = nullptr;
  Json exit_status = nullptr;
  // Peer is null when signed out or when the peers list is missing or empty, rather than an empty
  // object.
  if (in && state.contains("peers") && state["peers"].is_array() && !state["peers"].empty()) {
    peers = Json::object();
    std::map<std::string, Json> by_key;
    int index = 0;
    for (const auto& given : state["peers"]) {
      Json peer = fill ? filled_node(state, given, false, index) : strip_fake_keys(given);
      if (fill) {
        // Matching uses the given peer, so a peer with no given ID can still match by one of its
        // addresses.
        const bool in_use = exit_node_matches(state, given, index);
        peer["ExitNode"] = in_use;
        if (in_use) {
          // Active mirrors Online only for the exit node in use; every other filled peer keeps
          // false.
          peer["Active"] = peer["Online"];
          exit_status = Json::object();
          exit_status["ID"] = peer["ID"];
          exit_status["Online"] = peer["Online"];
          // Null when an overlay replaced the peer's TailscaleIPs with something other than an
          // array.
          exit_status["TailscaleIPs"] = peer["TailscaleIPs"].is_array()
                                            ? as_prefixes(node_ips(given, false, index))
                                            : Json(nullptr);
        }
      }
      std::string key = text_of(peer, "PublicKey", "");
      // Peers without a PublicKey get one hashed from their ID, or from their index when they have
      // none.
      if (key.empty()) key = "nodekey:" + key_hex(text_of(peer, "ID", std::to_string(index)));
      // Two peers with the same key collapse into one, the later overwriting the earlier.
      by_key[key] = std::move(peer);
      ++index;
    }
    // The tool writes its maps with the keys sorted.
    for (auto& [key, peer] : by_key) peers[key] = std::move(peer);
  }

  // A given users value is used verbatim, even null. The default single user, keyed "123", appears
  // only when signed in.
  Json users = state.contains("users") ? state["users"] : Json(nullptr);
  if (!state.contains("users") && in) {
    users = Json::object();
    users[std::to_string(kDefaultUserId)] = {{"ID", kDefaultUserId},
                                             {"LoginName", "alice@example.com"},
                                             {"DisplayName", "Alice Example"},
                                             {"ProfilePicURL", ""},
                                             {"Roles", Json::array()}};
  }
  // As with users, a given tailnet wins; the default appears only when signed in.
  Json tailnet = state.contains("tailnet") ? state["tailnet"] : Json(nullptr);
  if (!state.contains("tailnet") && in)
    tailnet = {
        {"Name", "alice@example.com"}, {"MagicDNSSuffix", suffix}, {"MagicDNSEnabled", true}};

  Json status = Json::object();
  status["Version"] = text_of(state, "version_long", "1.76.6-t8a1b2c3d4-g5e6f7a8b9");
  status["TUN"] = true;
  status["BackendState"] = backend;
  // False only for NoState; a NeedsLogin backend still has a node key.
  status["HaveNodeKey"] = backend != "NoState";
  status["AuthURL"] = text_of(state, "auth_url", "");
  // Null when signed out or when self lacks TailscaleIPs.
  status["TailscaleIPs"] =
      in && self.contains("TailscaleIPs") ? self["TailscaleIPs"] : Json(nullptr);
  status["Self"] = self;
  // ExitNodeStatus is omitted entirely when no peer is the exit node in use.
  if (!exit_status.is_null()) status["ExitNodeStatus"] = exit_status;
  status["Health"] = state.contains("health") ? state["health"] : Json::array();
  status["MagicDNSSuffix"] = in ? suffix : "";
  status["CurrentTailnet"] = tailnet;
  // For example, HostName "Workstation" gives "workstation.tailnet-fake.ts.net".
  status["CertDomains"] =
      in ? Json::array({lower(text_of(self, "HostName", "")) + "." + suffix}) : Json(nullptr);
  status["Peer"] = peers;
  status["User"] = users;
  status["ClientVersion"] = {{"RunningLatest", true}};
  // Applied last, so these keys override any top-level field built above.
  if (state.contains("status_extra") && state["status_extra"].is_object())
    for (const auto& [key, value] : state["status_extra"].items()) status[key] = value;
  return status;
}

// Defaults overlaid shallowly by the state's prefs object; keys outside the defaults pass through
// too.
Json stored_prefs(const Json& state) {
  Json prefs = Json::object();
  prefs["advertise-exit-node"] = false;
  prefs["exit-node"] = "";
  prefs["exit-node-allow-lan-access"] = false;
  prefs["accept-dns"] = true;
  prefs["shields-up"] = false;
  prefs["unattended"] = false;
  prefs["hostname"] = "";
  prefs["accept-routes"] = false;
  prefs["advertise-routes"] = Json::array();
  prefs["advertise-tags"] = Json::array();
  prefs["ssh"] = false;
  prefs["operator"] = "";
  prefs["auto-update"] = false;
  prefs["webclient"] = false;
  if (state.contains("prefs") && state["prefs"].is_object())
    for (const auto& [key, value] : state["prefs"].items()) prefs[key] = value;
  return prefs;
}

// advertise-exit-node reports true when both default routes are advertised. exit-node shows the
// matching peer's first IPv4 rather than the stored text.
Json kebab_prefs(const Json& state) {
  Json prefs = stored_prefs(state);
  prefs["advertise-exit-node"] = advertising(state);
  std::string exit_node = text_of(state, "exit_node", "");
  if (const Json* peer = exit_node_peer(state)) {
    // The peer's position in the array lets `node_ips` produce the same default addresses as
    // `filled_node`.
    const int index = static_cast<int>(peer - &state["peers"][0]);
    exit_node = first_ipv4(node_ips(*peer, false, index));
  }
  prefs["exit-node"] = exit_node;
  return prefs;
}

Json debug_prefs(const Json& state) {
  const Json prefs = stored_prefs(state);
  // Advertising adds both default routes without duplicating ones already listed.
  Json routes = prefs["advertise-routes"].is_array() ? prefs["advertise-routes"] : Json::array();
  if (advertising(state))
    for (const char* route : {"0.0.0.0/0", "::/0"})
      if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(route);
  std::string exit_id;
  if (const Json* peer = exit_node_peer(state)) exit_id = text_of(*peer, "ID", "");
  // Exactly one of ExitNodeID and ExitNodeIP can be set. The raw exit_node text is shown only when
  // it matches no peer.
  const std::string exit_ip = exit_id.empty() ? text_of(state, "exit_node", "") : "";
  const std::string backend = backend_state(state);

  Json out = Json::object();
  out["ControlURL"] = "https://controlplane.tailscale.com";
  out["RouteAll"] = prefs["accept-routes"];
  out["ExitNodeID"] = exit_id;
  out["ExitNodeIP"] = exit_ip;
  out["InternalExitNodePrior"] = "";
  out["ExitNodeAllowLANAccess"] = prefs["exit-node-allow-lan-access"];
  out["CorpDNS"] = prefs["accept-dns"];
  out["RunSSH"] = prefs["ssh"];
  out["RunWebClient"] = prefs["webclient"];
  out["WantRunning"] = backend == "Running";
  out["LoggedOut"] = !signed_in(state);
  out["ShieldsUp"] = prefs["shields-up"];
  // Empty tag or route lists print as null.
  out["AdvertiseTags"] = prefs["advertise-tags"].empty() ? Json(nullptr) : prefs["advertise-tags"];
  out["Hostname"] = prefs["hostname"];
  out["NotepadURLs"] = false;
  out["ForceDaemon"] = prefs["unattended"];
  out["OperatorUser"] = prefs["operator"];
  out["Egg"] = false;
  out["AdvertiseRoutes"] = routes.empty() ? Json(nullptr) : routes;
  out["AdvertiseServices"] = nullptr;
  out["NoSNAT"] = false;
  out["NoStatefulFiltering"] = true;
  out["NetfilterMode"] = 2;
  out["OperatorUser"] = prefs["operator"];
  out["ProfileName"] = "";
  out["AutoUpdate"] = {{"Check", true}, {"Apply", prefs["auto-update"]}};
  out["AppConnector"] = {{"Advertise", false}};
  out["PostureChecking"] = false;
  out["NetfilterKind"] = "";
  out["DriveShares"] = nullptr;
  out["AllowSingleHosts"] = true;
  out["Config"] = {
      {"PrivateNodeKey", "privkey:" + std::string(64, '0')},
      {"OldPrivateNodeKey", "privkey:" + std::string(64, '0')},
      {"UserProfile", {{"ID", kDefaultUserId}, {"LoginName", "alice@example.com"}}},
      {"NetworkLockKey", "nlpriv:" + std::string(64, '0')},
      {"NodeID", text_of(state.contains("self") ? state["self"] : Json(), "ID", "nSelf1CNTRL")}};
  return out;
}

// Lowercases byte by byte with std::tolower, so multibyte characters pass through as separate
// bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A word made only of letters, digits and "-_=./:,@%+" is returned as is. Anything else, including
// the empty word (which becomes ''), is wrapped in single quotes, with each quote written as '\''
// so "it's" becomes 'it'\''s'.
std::string shell_quote(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-_=./:,@%+").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tavilon::fake
