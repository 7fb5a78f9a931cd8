#include <algorithm>
#include <exception>
#include <future>
#include <set>
#include <utility>

#include "json/utf8.h"
#include "platform/ipsec.h"
#include "platform/processes.h"
#include "vpn/vpn.h"

namespace tavilon {
namespace {

constexpr std::string_view kTunnelPrefixes[] = {"utun", "ipsec", "ppp", "tun", "tap", "wg"};

// The address the default route is read for: the internet as the kernel routes it.
constexpr Ipv4 kInternet = {8, 8, 8, 8};

// Words in a pppd's command line, or in the names of the programs that started it or that it
// started, that make its link a VPN's (PPTP, L2TP, SSTP). Without one the link is this
// computer's own line: PPPoE, a modem.
constexpr std::string_view kPppVpnWords[] = {"pptp", "l2tp", "sstp"};

// strongSwan routes the traffic of its tunnels through a routing table of its own.
constexpr uint32_t kStrongSwanTable = 220;

// IPsec has no link; this stands where a link's name would.
constexpr std::string_view kIpsec = "IPsec";

constexpr std::string_view kRunningText =
    "Installed and running, but not connected right now. If you connect it while Tavilon is on, "
    "they may conflict.";

std::string replace_braces(std::string_view text, std::string_view value) {
  std::string out(text);
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string unnamed_tunnel(std::string_view name) {
  return replace_braces("VPN tunnel ({})", name);
}

std::string adapter_label(const Adapter& a) {
  std::string label;
  if (a.friendly_name) label = *a.friendly_name;
  if (a.description) {
    if (a.friendly_name) label += ' ';
    label += *a.description;
  }
  if (!a.friendly_name && !a.description) return a.name;
  return label.empty() ? a.name : label;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool has_ppp_vpn_word(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const std::string lower = unicode_lower(text);
    for (const std::string_view word : kPppVpnWords) {
      if (contains(lower, word)) return true;
    }
  }
  return false;
}

bool tunnel_like(const Adapter& a, const std::string& lower_name) {
  if (a.flag_up && a.point_to_point && !a.broadcast && !a.loopback) return true;
  for (const std::string_view prefix : kTunnelPrefixes) {
    if (lower_name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool is_ppp(const Adapter& a, const std::string& lower_name) {
  return a.link_kind == "ppp" || lower_name.substr(0, 3) == "ppp";
}

bool is_tun(const Adapter& a) { return a.link_kind == "tun" || a.link_kind == "tap"; }

// The product the adapter's own label or name gives.
std::optional<std::string> named_product(const Adapter& a, const std::string& label) {
  if (auto product = match_vpn_product(label)) return product;
  if (auto product = match_vpn_product(a.name)) return product;
  if (auto product = match_linux_adapter(a.name)) return product;
  if (a.link_kind == "wireguard") return "WireGuard";
  return std::nullopt;
}

bool in_cgnat_range(const Ipv4& ip) { return ip[0] == 100 && ip[1] >= 64 && ip[1] <= 127; }

uint32_t bits(const Ipv4& ip) {
  return uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3];
}

bool covers(const IpsecPolicy& policy, const Ipv4& ip) {
  if (policy.prefix == 0) return true;
  const uint32_t mask = policy.prefix >= 32 ? ~uint32_t{0} : ~uint32_t{0} << (32 - policy.prefix);
  return (bits(ip) & mask) == (bits(policy.destination) & mask);
}

// A connected VPN whose traffic goes through `name`.
Conflict connected(std::string product, std::string_view name, bool carries_default_route,
                   bool in_shared_range) {
  Conflict conflict;
  conflict.product = std::move(product);
  if (carries_default_route) {
    conflict.severity = Severity::kBlocking;
    conflict.detail = replace_braces(
        "It's connected and sends all of this computer's internet traffic through {}. Running "
        "it together with Tavilon will break one or both. Disconnect it first, or ask your IT "
        "team.",
        name);
  } else if (in_shared_range) {
    conflict.severity = Severity::kWarning;
    conflict.detail = replace_braces(
        "It's connected on {} and uses the 100.64.0.0/10 range that Tailscale also uses. Some "
        "addresses may not be reachable.",
        name);
  } else {
    conflict.severity = Severity::kWarning;
    conflict.detail = replace_braces(
        "It's connected on {}. It may change routes or DNS while Tavilon is connected. If "
        "something stops loading, disconnect it.",
        name);
  }
  return conflict;
}

// A running program and the product it belongs to.
struct Program {
  const Process* process;
  std::optional<std::string> product;
  const std::vector<std::string>* links;  // the links it holds; null when they cannot be seen
  bool ipsec = false;  // an IPsec daemon: its connections are policies, never a link
};

struct Scan {
  const ScanFacts& facts;
  std::vector<Program> programs;
  std::set<std::string> reported_links;  // the links found to be a connected VPN's
  std::set<std::string> unsure;  // products whose hidden programs may hold an unnamed tunnel
};

bool is_ipsec_daemon(const Process& p) {
  return match_ipsec_daemon(p.file_name) || match_ipsec_daemon(p.name);
}

std::vector<Program> programs_of(const ScanFacts& facts) {
  std::vector<Program> programs;
  programs.reserve(facts.processes.size());
  for (const Process& p : facts.processes) {
    const auto links = facts.held_links.find(p.pid);
    programs.push_back({&p, match_program(p),
                        links == facts.held_links.end() ? nullptr : &links->second,
                        is_ipsec_daemon(p)});
  }
  return programs;
}

// The product of the program that holds a tun or tap link open: the Linux counterpart of a
// VPN adapter's label.
std::optional<std::string> holder_product(Scan& scan, const Adapter& a) {
  bool held_in_sight = false;
  for (const Program& p : scan.programs) {
    if (p.links == nullptr || !contains(*p.links, a.name)) continue;
    if (p.product) return p.product;
    held_in_sight = true;
  }
  if (held_in_sight || !is_tun(a)) return std::nullopt;
  // A VPN's programs run as root, and another user sees neither their files nor the tun they
  // hold. When one product's programs are out of sight, the tun is that product's; when
  // several are, none of them can be said to be connected or not.
  std::set<std::string> hidden;
  for (const Program& p : scan.programs) {
    if (p.product && p.links == nullptr && !p.ipsec) hidden.insert(*p.product);
  }
  if (hidden.size() == 1) return *hidden.begin();
  scan.unsure.insert(hidden.begin(), hidden.end());
  return std::nullopt;
}

bool is_pppd(const Process& p) { return p.name == "pppd" || p.file_name == "pppd"; }

// The link a pppd's command line names ("ifname NAME", else "unit N"); empty when none.
std::string link_in_args(const std::vector<std::string>& args) {
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "ifname") return args[i + 1];
  }
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "unit") return "ppp" + args[i + 1];
  }
  return "";
}

// What the link of one pppd is: a VPN's (its product, else the tunnel by its name), or
// nothing when it is this computer's own line.
std::optional<std::string> pppd_vpn(const Scan& scan, const Process& pppd,
                                    const std::string& link) {
  bool vpn = has_ppp_vpn_word(pppd.args);
  for (const Program& p : scan.programs) {
    const Process& other = *p.process;
    if (&other == &pppd || other.pid <= 0) continue;
    if (other.pid != pppd.parent && other.parent != pppd.pid) continue;
    if (p.product) return p.product;
    vpn = vpn || has_ppp_vpn_word({other.name, other.file_name});
  }
  if (!vpn) return std::nullopt;
  return unnamed_tunnel(link);
}

// A ppp link is a VPN's only when its pppd shows it is. pppd's own record, else its command
// line, tells which pppd runs the link; where neither does, every pppd that may be its own
// must show it.
std::optional<std::string> ppp_product(const Scan& scan, const Adapter& a) {
  const auto& records = scan.facts.ppp_pids;
  const auto recorded = records.find(a.name);
  std::vector<const Process*> candidates;
  for (const Program& p : scan.programs) {
    const Process& process = *p.process;
    if (recorded != records.end() && process.pid == recorded->second) {
      return pppd_vpn(scan, process, a.name);
    }
    if (!is_pppd(process)) continue;
    const std::string named = link_in_args(process.args);
    if (named == a.name) return pppd_vpn(scan, process, a.name);
    const bool claimed = std::any_of(records.begin(), records.end(),
                                     [&](const auto& r) { return r.second == process.pid; });
    if (named.empty() && !claimed) candidates.push_back(&process);
  }
  std::optional<std::string> product;
  for (const Process* pppd : candidates) {
    product = pppd_vpn(scan, *pppd, a.name);
    if (!product) return std::nullopt;
  }
  if (candidates.size() > 1) return unnamed_tunnel(a.name);
  return product;
}

void adapter_pass(const std::vector<std::string>& tailscale_ips, Scan& scan, ConflictMap& found) {
  for (const Adapter& a : scan.facts.adapters) {
    if (a.loopback || !a.running) continue;
    const std::string label = adapter_label(a);
    const std::string lower_name = unicode_lower(a.name);
    if (contains(unicode_lower(label), "tailscale") || contains(lower_name, "tailscale")) continue;
    const bool holds_tailscale_ip = std::any_of(a.ipv4.begin(), a.ipv4.end(), [&](const Ipv4& ip) {
      return std::find(tailscale_ips.begin(), tailscale_ips.end(), ipv4_text(ip)) !=
             tailscale_ips.end();
    });
    if (holds_tailscale_ip) continue;
    std::optional<std::string> product = named_product(a, label);
    if (!product) {
      if (is_ppp(a, lower_name)) {
        product = ppp_product(scan, a);
        if (!product) continue;
      } else if (!tunnel_like(a, lower_name)) {
        continue;
      }
    }
    std::vector<Ipv4> usable;
    for (const Ipv4& ip : a.ipv4) {
      if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254)) continue;
      usable.push_back(ip);
    }
    if (usable.empty()) continue;

    if (!product) product = holder_product(scan, a).value_or(unnamed_tunnel(a.name));
    const bool carries_default = scan.facts.default_index && *scan.facts.default_index == a.index;
    merge_conflict(found, connected(std::move(*product), a.name, carries_default,
                                    std::any_of(usable.begin(), usable.end(), in_cgnat_range)));
    scan.reported_links.insert(a.name);
  }
}

// IPsec made by kernel policies has no link: a policy that sends traffic through IPsec is a
// connected VPN, blocking when it takes the traffic to the internet.
void ipsec_pass(const Scan& scan, ConflictMap& found) {
  const auto daemon = std::find_if(scan.programs.begin(), scan.programs.end(),
                                   [](const Program& p) { return p.ipsec; });
  const bool daemon_runs = daemon != scan.programs.end();
  std::string product = daemon_runs ? *daemon->product : unnamed_tunnel(kIpsec);
  const ScanFacts& facts = scan.facts;
  if (!facts.ipsec_policies) {
    // Only an administrator may read the policies, but anyone may read strongSwan's routes
    // into its tunnels: a tunnel that takes the internet's traffic, or one for other networks.
    if (!daemon_runs) return;
    const bool takes_default = facts.default_index && facts.default_table == kStrongSwanTable;
    if (takes_default || facts.strongswan_routes) {
      merge_conflict(found, connected(std::move(product), kIpsec, takes_default, false));
    }
    return;
  }
  bool any = false;
  bool takes_default = false;
  for (const IpsecPolicy& policy : *facts.ipsec_policies) {
    if (!policy.encrypts || policy.scoped) continue;
    any = true;
    takes_default = takes_default || covers(policy, kInternet);
  }
  if (any) merge_conflict(found, connected(std::move(product), kIpsec, takes_default, false));
}

// A product's program is "not connected right now" only when no tunnel of it is up.
void process_pass(const Scan& scan, ConflictMap& found) {
  for (const Program& p : scan.programs) {
    if (!p.product) continue;
    if (p.links == nullptr && scan.unsure.count(*p.product) != 0) continue;
    if (p.links != nullptr &&
        std::any_of(p.links->begin(), p.links->end(), [&](const std::string& link) {
          return scan.reported_links.count(link) != 0;
        })) {
      continue;
    }
    merge_conflict(found, Conflict{*p.product, Severity::kInfo, std::string(kRunningText)});
  }
}

}  // namespace

void merge_conflict(ConflictMap& found, Conflict conflict) {
  const auto it = found.find(conflict.product);
  if (it == found.end()) {
    std::string key = conflict.product;
    found.emplace(std::move(key), std::move(conflict));
  } else if (conflict.severity > it->second.severity) {
    it->second = std::move(conflict);
  }
}

void sort_conflicts(std::vector<Conflict>& conflicts) {
  std::stable_sort(conflicts.begin(), conflicts.end(), [](const Conflict& a, const Conflict& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.product < b.product;
  });
}

std::vector<Conflict> find_conflicts(const std::vector<std::string>& tailscale_ips,
                                     const ScanFacts& facts) {
  ConflictMap found;
  Scan scan{facts, programs_of(facts), {}, {}};
  adapter_pass(tailscale_ips, scan, found);
  ipsec_pass(scan, found);
  process_pass(scan, found);
  std::vector<Conflict> conflicts;
  conflicts.reserve(found.size());
  for (auto& [product, conflict] : found) conflicts.push_back(std::move(conflict));
  sort_conflicts(conflicts);
  return conflicts;
}

std::vector<Conflict> scan_conflicts(const std::vector<std::string>& tailscale_ips) {
  ScanFacts facts;
  facts.processes = read_processes();
  if (auto route = read_default_route(kInternet); route.ok()) {
    facts.default_index = route->index;
    facts.default_table = route->table;
  }
  if (auto adapters = read_adapters(); adapters.ok()) facts.adapters = std::move(*adapters);
  bool tun_up = false;
  for (const Adapter& a : facts.adapters) {
    if (!a.running) continue;
    const std::string lower_name = unicode_lower(a.name);
    tun_up = tun_up || (is_tun(a) && !contains(lower_name, "tailscale"));
    if (!is_ppp(a, lower_name)) continue;
    if (auto pid = read_ppp_pid(a.name)) facts.ppp_pids.emplace(a.name, *pid);
  }
  // Only a tun or tap link is held open by a program, so with none up but Tailscale's, no
  // program's files are read.
  if (tun_up) {
    for (const Process& p : facts.processes) {
      if (auto links = read_held_links(p.pid)) facts.held_links.emplace(p.pid, std::move(*links));
    }
  }
  if (auto policies = read_ipsec_policies(); policies.ok()) {
    facts.ipsec_policies = std::move(*policies);
  } else if (std::any_of(facts.processes.begin(), facts.processes.end(), is_ipsec_daemon)) {
    // Its routes count only beside its daemon, and reading them walks every routing table.
    if (auto routes = table_has_routes(kStrongSwanTable); routes.ok()) {
      facts.strongswan_routes = *routes;
    }
  }
  return find_conflicts(tailscale_ips, facts);
}

std::vector<Conflict> detect_conflicts(std::vector<std::string> tailscale_ips) {
  try {
    auto job = std::async(std::launch::async,
                          [ips = std::move(tailscale_ips)] { return scan_conflicts(ips); });
    return job.get();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tavilon
