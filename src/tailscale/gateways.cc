#include "tailscale/gateways.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "json/utf8.h"
#include "tailscale/peer.h"

namespace tavilon {
namespace {

// The peers of the map that pass `keep`, with their sort keys, stably sorted by them.
template <typename Keep>
std::vector<std::pair<std::string, const Peer*>> keyed_sorted_peers(const Status& status,
                                                                    Keep keep) {
  std::vector<std::pair<std::string, const Peer*>> keyed;
  if (!status.peer) return keyed;
  for (const auto& [key, peer] : *status.peer) {
    if (keep(peer)) keyed.emplace_back(unicode_lower(peer_display_name(peer)), &peer);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return keyed;
}

}  // namespace

std::string peer_display_name(const Peer& peer) {
  if (peer.host_name.empty() || peer.host_name == "localhost") return short_name(peer.dns_name);
  return peer.host_name;
}

bool peer_offers_exit_node(const Peer& peer) {
  if (peer.exit_node_option) return true;
  return peer.allowed_ips &&
         std::any_of(peer.allowed_ips->begin(), peer.allowed_ips->end(),
                     [](const std::string& route) { return is_default_route(route); });
}

std::vector<const Peer*> collect_sorted_peers(const Status& status) {
  std::vector<const Peer*> peers;
  for (const auto& [key, peer] : keyed_sorted_peers(status, [](const Peer&) { return true; })) {
    peers.push_back(peer);
  }
  return peers;
}

GatewayEntry build_gateway(const Peer& peer) {
  GatewayEntry g;
  fill_peer_fields(peer, &GatewayEntry::current, g);
  if (peer.location) {
    const Location& l = *peer.location;
    if (!l.city.empty() && !l.country.empty()) {
      g.location = l.city + ", " + l.country;
    } else if (!l.city.empty() || !l.country.empty()) {
      g.location = l.city.empty() ? l.country : l.city;
    }
  }
  return g;
}

std::vector<const Peer*> gateway_peers(const Status& status) {
  // Keeping the gateways before sorting gives the same order as sorting all peers first
  // (the sort is stable), and lower-cases far fewer names. The peers come sorted by the
  // lower-cased display name, which is each entry's name, so a stable partition by `online`
  // gives the order by (online first, name). The peers are put in that order, not the
  // entries, so each entry is made once, in its place.
  auto keyed = keyed_sorted_peers(status, peer_offers_exit_node);
  std::stable_partition(keyed.begin(), keyed.end(), [](const auto& k) { return k.second->online; });
  std::vector<const Peer*> peers;
  peers.reserve(keyed.size());
  for (const auto& [key, peer] : keyed) peers.push_back(peer);
  return peers;
}

std::vector<GatewayEntry> list_gateways(const Status& status) {
  const std::vector<const Peer*> peers = gateway_peers(status);
  std::vector<GatewayEntry> gateways;
  gateways.reserve(peers.size());
  for (const Peer* peer : peers) gateways.push_back(build_gateway(*peer));
  return gateways;
}

const Peer* find_exit_node_peer(const Status& status) {
  if (!status.peer) return nullptr;
  if (status.exit_node_status) {
    if (const Peer* peer = find_peer(status, status.exit_node_status->id)) return peer;
  }
  for (const auto& [key, peer] : *status.peer) {
    if (peer.exit_node) return &peer;
  }
  return nullptr;
}

}  // namespace tavilon
