// Other VPN software on this computer that can get in Tailscale's way, and the diagnostics
// rows that describe it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "platform/ipsec.h"
#include "platform/network.h"
#include "platform/processes.h"
#include "records/snapshot.h"

namespace tavilon {

// The product a text names (an adapter label or name, a process name): the first pattern
// of the product table found anywhere in the lower-cased text. Nothing for Tailscale's own.
std::optional<std::string> match_vpn_product(std::string_view text);

// The same products by the names their Linux adapters (by prefix) and daemons (whole name)
// carry where the table's patterns do not catch them.
std::optional<std::string> match_linux_adapter(std::string_view name);
std::optional<std::string> match_linux_process(std::string_view name);

// The product of an IPsec daemon (strongSwan's charon, Libreswan's pluto) by its name.
std::optional<std::string> match_ipsec_daemon(std::string_view name);

// The product a running program belongs to, by its executable's or command's name; for
// OpenConnect, by the protocol its command line asks for.
std::optional<std::string> match_program(const Process& process);

// Conflicts found so far, keyed by product.
using ConflictMap = std::map<std::string, Conflict>;

// Keeps one conflict per product: a new one replaces the stored one only when it is worse.
void merge_conflict(ConflictMap& found, Conflict conflict);

// Worst first, then by product.
void sort_conflicts(std::vector<Conflict>& conflicts);

// What one scan looks at.
struct ScanFacts {
  std::vector<Process> processes;
  // By pid, the tun and tap links each process holds, for those whose open files could be
  // read; a process missing here may hold any.
  std::map<int, std::vector<std::string>> held_links;
  std::vector<Adapter> adapters;
  std::optional<uint32_t> default_index;  // the adapter that carries the default route
  uint32_t default_table = 0;             // the routing table that route comes from
  std::map<std::string, int> ppp_pids;    // by ppp link, the pppd that recorded it as its own
  std::optional<std::vector<IpsecPolicy>> ipsec_policies;  // nothing where they are unreadable
  bool strongswan_routes = false;  // strongSwan's routing table holds a route
};

// The conflicts the facts show, sorted.
std::vector<Conflict> find_conflicts(const std::vector<std::string>& tailscale_ips,
                                     const ScanFacts& facts);

// Reads this computer's processes and adapters once and finds the conflicts (blocking).
std::vector<Conflict> scan_conflicts(const std::vector<std::string>& tailscale_ips);

// The scan run as one job on a thread of its own; an empty list when the job fails.
std::vector<Conflict> detect_conflicts(std::vector<std::string> tailscale_ips);

// The id part of a product: lower-cased, each blank a hyphen.
std::string product_slug(std::string_view product);

// One passing "vpn" row when the list is empty, else one row per conflict.
std::vector<Check> vpn_checks(const std::vector<Conflict>& conflicts);

}  // namespace tavilon
