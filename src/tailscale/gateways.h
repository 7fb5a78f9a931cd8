// The gateways (exit nodes) of the tailnet, built from one Status. Pure functions: they read
// no file and run no tool.
#pragma once

#include <string>
#include <vector>

#include "records/snapshot.h"
#include "tailscale/peer.h"
#include "tailscale/status.h"

namespace tavilon {

// `HostName`, unless it is empty or exactly "localhost"; then the short name of `DNSName`.
std::string peer_display_name(const Peer& peer);

// `ExitNodeOption`, or `AllowedIPs` holding exactly "0.0.0.0/0" or "::/0".
bool peer_offers_exit_node(const Peer& peer);

// Every peer of the `Peer` map (never `Self`), stably sorted by the lower-cased display name.
// The pointers point into `status`.
std::vector<const Peer*> collect_sorted_peers(const Status& status);

// What a gateway entry and a device both show of a peer, read alike for both: its id, display
// name, DNS name, OS, address, whether it is online, whether it is this computer's exit node
// (into the member `exit_node` names) and when it was last seen.
template <typename Entry>
void fill_peer_fields(const Peer& peer, bool Entry::*exit_node, Entry& entry) {
  entry.id = peer.id;
  entry.name = peer_display_name(peer);
  entry.dns_name = trimmed_dns_name(peer.dns_name);
  entry.os = peer.os;
  entry.ip = preferred_address(peer);
  entry.online = peer.online;
  entry.*exit_node = peer.exit_node;
  entry.last_seen = seen_last(peer);
}

GatewayEntry build_gateway(const Peer& peer);

// The peers that offer an exit node: online ones first, each group by lower-cased name.
std::vector<GatewayEntry> list_gateways(const Status& status);
// The peers list_gateways makes its entries of, in its order. Point into `status`.
std::vector<const Peer*> gateway_peers(const Status& status);

// The peer whose `ID` equals that of `ExitNodeStatus`, else the first with `ExitNode` true,
// else null. Points into `status`.
const Peer* find_exit_node_peer(const Status& status);

}  // namespace tavilon
