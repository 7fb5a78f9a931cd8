#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "json/utf8.h"
#include "platform/processes.h"
#include "vpn/vpn.h"

namespace tavilon {
namespace {

constexpr std::string_view kTunnelPrefixes[] = {"utun", "ipsec", "ppp", "tun", "tap", "wg"};

std::string replace_braces(std::string_view text, std::string_view value) {
  std::string out(text);
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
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

bool vpn_like(const Adapter& a, const std::string& label, const std::string& lower_name) {
  const bool tunnel = a.flag_up && a.point_to_point && !a.broadcast && !a.loopback;
  if (tunnel) return true;
  for (const std::string_view prefix : kTunnelPrefixes) {
    if (lower_name.substr(0, prefix.size()) == prefix) return true;
  }
  return match_vpn_product(label) || match_linux_adapter(a.name) || a.link_kind == "wireguard";
}

std::string adapter_product(const Adapter& a, const std::string& label) {
  if (auto product = match_vpn_product(label)) return *product;
  if (auto product = match_vpn_product(a.name)) return *product;
  if (auto product = match_linux_adapter(a.name)) return *product;
  if (a.link_kind == "wireguard") return "WireGuard";
  return replace_braces("VPN tunnel ({})", a.name);
}

bool in_cgnat_range(const Ipv4& ip) { return ip[0] == 100 && ip[1] >= 64 && ip[1] <= 127; }

void adapter_pass(const std::vector<std::string>& tailscale_ips, const ScanFacts& facts,
                  ConflictMap& found) {
  for (const Adapter& a : facts.adapters) {
    if (a.loopback || !a.running) continue;
    const std::string label = adapter_label(a);
    const std::string lower_name = unicode_lower(a.name);
    if (contains(unicode_lower(label), "tailscale") || contains(lower_name, "tailscale")) continue;
    const bool holds_tailscale_ip = std::any_of(a.ipv4.begin(), a.ipv4.end(), [&](const Ipv4& ip) {
      return std::find(tailscale_ips.begin(), tailscale_ips.end(), ipv4_text(ip)) !=
             tailscale_ips.end();
    });
    if (holds_tailscale_ip || !vpn_like(a, label, lower_name)) continue;
    std::vector<Ipv4> usable;
    for (const Ipv4& ip : a.ipv4) {
      if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254)) continue;
      usable.push_back(ip);
    }
    if (usable.empty()) continue;

    Conflict conflict;
    conflict.product = adapter_product(a, label);
    if (facts.default_index && *facts.default_index == a.index) {
      conflict.severity = Severity::kBlocking;
      conflict.detail = replace_braces(
          "It's connected and sends all of this computer's internet traffic through {}. Running "
          "it together with Tavilon will break one or both. Disconnect it first, or ask your IT "
          "team.",
          a.name);
    } else if (std::any_of(usable.begin(), usable.end(), in_cgnat_range)) {
      conflict.severity = Severity::kWarning;
      conflict.detail = replace_braces(
          "It's connected on {} and uses the 100.64.0.0/10 range that Tailscale also uses. Some "
          "addresses may not be reachable.",
          a.name);
    } else {
      conflict.severity = Severity::kWarning;
      conflict.detail = replace_braces(
          "It's connected on {}. It may change routes or DNS while Tavilon is connected. If "
          "something stops loading, disconnect it.",
          a.name);
    }
    merge_conflict(found, std::move(conflict));
  }
}

void process_pass(const ScanFacts& facts, ConflictMap& found) {
  std::vector<std::string> names = facts.processes;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    std::optional<std::string> product = match_vpn_product(name);
    if (!product) product = match_linux_process(name);
    if (!product) continue;
    merge_conflict(found, Conflict{*product, Severity::kInfo,
                                   "Installed and running, but not connected right now. If you "
                                   "connect it while Tavilon is on, they may conflict."});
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
  adapter_pass(tailscale_ips, facts, found);
  process_pass(facts, found);
  std::vector<Conflict> conflicts;
  conflicts.reserve(found.size());
  for (auto& [product, conflict] : found) conflicts.push_back(std::move(conflict));
  sort_conflicts(conflicts);
  return conflicts;
}

std::vector<Conflict> scan_conflicts(const std::vector<std::string>& tailscale_ips) {
  ScanFacts facts;
  facts.processes = read_process_names();
  if (auto route = read_default_route(); route.ok()) facts.default_index = route->index;
  if (auto adapters = read_adapters(); adapters.ok()) facts.adapters = std::move(*adapters);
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
