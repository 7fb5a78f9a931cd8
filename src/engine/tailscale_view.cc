// The snapshot's `tailscale` object and device list, built from one status read.
#include <algorithm>
#include <cstdlib>

#include "engine/engine.h"
#include "json/utf8.h"
#include "tailscale/gateways.h"
#include "tailscale/peer.h"

namespace tavilon {
namespace {

// Matches by suffix only, so any prefix counts, and an owner counts as an admin.
bool is_admin_capability(std::string_view cap) {
  return cap.ends_with("/cap/is-admin") || cap.ends_with("/cap/is-owner");
}

// Small and trivially copied, so the sort moves no strings; the name is lower-cased once,
// not at every comparison.
struct SortKey {
  bool active;
  bool online;
  // Points into the caller's vector of lower-cased names. That vector is filled before any key is
  // made, so the view stays valid through the sort.
  std::string_view name;
  // Position in the unsorted input, used to take each item once the keys are ordered.
  size_t index;
};

// Active first, then online, then by lower-cased name in byte order. For example, an inactive
// online "alpha" sorts after an active offline "zed". Equal keys compare false both ways, so
// stable_sort keeps their input order.
bool key_before(const SortKey& a, const SortKey& b) {
  if (a.active != b.active) return a.active;
  if (a.online != b.online) return a.online;
  return a.name < b.name;
}

}  // namespace

TailscaleInfo build_tailscale_info(const Status& status, int64_t now_unix_ms) {
  TailscaleInfo info;
  info.installed = true;
  info.running = true;
  // Keeps the text before the first '-', so "1.2.3-tabc" becomes "1.2.3". With no '-', find gives
  // npos and the whole string stays.
  info.version = status.version.substr(0, status.version.find('-'));
  info.backend_state = status.backend_state.text();
  if (!status.auth_url.empty()) info.auth_url = status.auth_url;
  if (status.current_tailnet) info.tailnet = status.current_tailnet->name;
  info.health = status.health.value_or(std::vector<std::string>{});
  // Without a self peer, the account, address, expiry and admin fields keep their defaults.
  if (!status.self) return info;
  const Peer& self = *status.self;
  if (status.user) {
    // The user map is keyed by the decimal text of the id. A missing entry leaves both names
    // empty.
    auto it = status.user->find(std::to_string(self.user_id));
    if (it != status.user->end()) {
      info.login_name = it->second.login_name;
      info.display_name = it->second.display_name;
    }
  }
  info.self_id = self.id;
  info.self_name = peer_display_name(self);
  info.self_dns = trimmed_dns_name(self.dns_name);
  info.self_ip = preferred_address(self);
  info.self_os = self.os;
  // An empty expiry string counts as none, so no day count is worked out.
  if (self.key_expiry && !self.key_expiry->empty()) {
    info.key_expiry = *self.key_expiry;
    info.key_expiry_days = key_expiry_days(self, now_unix_ms);
  }
  if (self.capabilities) {
    // With no capability list, is_admin keeps its default.
    info.is_admin = std::any_of(self.capabilities->begin(), self.capabilities->end(),
                                [](const std::string& c) { return is_admin_capability(c); });
  }
  return info;
}

Device build_device(const Peer& peer) {
  Device d;
  fill_peer_fields(peer, &Device::using_as_gateway, d);
  d.active = peer.active;
  d.is_gateway = peer_offers_exit_node(peer);
  // Any non-empty current address counts as direct.
  d.direct = !peer.cur_addr.empty();
  d.rx_bytes = peer.rx_bytes;
  d.tx_bytes = peer.tx_bytes;
  d.key_expiry = peer.key_expiry;
  d.expired = peer.expired;
  return d;
}

void sort_devices(std::vector<Device>& devices) {
  // Names are lower-cased once, into their own vector, before the keys take views of them.
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const Device& d : devices) names.push_back(unicode_lower(d.name));
  std::vector<SortKey> keys;
  keys.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    keys.push_back({devices[i].active, devices[i].online, names[i], i});
  }
  std::stable_sort(keys.begin(), keys.end(), key_before);
  std::vector<Device> sorted;
  sorted.reserve(devices.size());
  // Each device is moved out exactly once, by index, and the moved-from originals are then
  // replaced wholesale.
  for (const SortKey& key : keys) sorted.push_back(std::move(devices[key.index]));
  devices = std::move(sorted);
}

// The pointers point into status's peer map, so they are valid only while that status lives
// unchanged.
std::vector<const Peer*> device_peers(const Status& status) {
  std::vector<const Peer*> sorted;
  // A status with no peer map gives an empty list.
  if (!status.peer) return sorted;
  // Sorted as sort_devices sorts, from the peers (a device's name, `active` and `online` are
  // its peer's), so each device is made in its place: sorting the devices themselves would hold
  // a large tailnet's twice. Ties keep the peer map's order.
  std::vector<const Peer*> peers;
  std::vector<std::string> names;
  peers.reserve(status.peer->size());
  names.reserve(status.peer->size());
  for (const auto& [key, peer] : *status.peer) {
    peers.push_back(&peer);
    names.push_back(unicode_lower(peer_display_name(peer)));
  }
  std::vector<SortKey> keys;
  keys.reserve(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    keys.push_back({peers[i]->active, peers[i]->online, names[i], i});
  }
  std::stable_sort(keys.begin(), keys.end(), key_before);
  sorted.reserve(peers.size());
  for (const SortKey& key : keys) sorted.push_back(peers[key.index]);
  return sorted;
}

// Each device is built in its sorted place, so no second device list is held for sorting.
std::vector<Device> build_devices(const Status& status) {
  const std::vector<const Peer*> peers = device_peers(status);
  std::vector<Device> devices;
  devices.reserve(peers.size());
  for (const Peer* peer : peers) devices.push_back(build_device(*peer));
  return devices;
}

}  // namespace tavilon
