/*
 * Works out which link carries the default route and how to describe it. read_default_interface
 * matches the default route's interface index against the adapter list. network_info_from turns
 * that adapter and the route's gateway into a kind, an interface label, a local address and a
 * gateway address. read_network_info does both on each call. NetworkInfoReader keeps the last
 * found interface under its mutex and rereads only when its change watcher reports a change or
 * nothing is kept; the Tailscale addresses come in on every call, so a kept adapter is still
 * judged against the current list.
 */
#include <algorithm>

#include "diagnostics/diagnostics.h"
#include "json/utf8.h"

namespace tavilon {
namespace {

// Plain byte substring test; the texts are lowered first and the parts are lowercase literals,
// which is what makes matching case-insensitive.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

NetworkInfo network_info_from(const std::vector<std::string>& tailscale_ips,
                              const std::optional<Adapter>& adapter,
                              const std::optional<Ipv4>& gateway) {
  NetworkInfo info;
  // No adapter gives a default NetworkInfo, the same value read_network_info returns when no
  // interface is found.
  if (!adapter) return info;
  const Adapter& a = *adapter;
  // The label joins friendly name and description with one space, e.g. "Ethernet 2" and "Intel
  // NIC" give "Ethernet 2 Intel NIC"; either part may be absent.
  std::string label;
  if (a.friendly_name) label = *a.friendly_name;
  if (a.description) {
    if (a.friendly_name) label += ' ';
    label += *a.description;
  }
  const std::string lower_label = unicode_lower(label);
  // Linux names its links and rarely labels them, so the Tailscale link is known by name.
  const std::string lower_name = unicode_lower(a.name);
  info.via_tailscale = contains(lower_label, "tailscale") || contains(lower_name, "tailscale") ||
                       std::any_of(a.ipv4.begin(), a.ipv4.end(), [&](const Ipv4& ip) {
                         return std::find(tailscale_ips.begin(), tailscale_ips.end(),
                                          ipv4_text(ip)) != tailscale_ips.end();
                       });
  // Order decides the kind: a Tailscale link wins even when wireless, the wireless flag beats text
  // clues, and label text is checked before the ethernet flag.
  if (info.via_tailscale) {
    info.kind = "Tailscale";
  } else if (a.wireless) {
    info.kind = "Wi-Fi";
  } else if (contains(lower_label, "wi-fi") || contains(lower_label, "wifi") ||
             contains(lower_label, "wireless") || contains(lower_label, "wlan")) {
    info.kind = "Wi-Fi";
  } else if (a.ethernet) {
    info.kind = "Ethernet";
  } else {
    info.kind = "Network";
  }
  // The system name stands in only when neither label part exists.
  info.interface = label.empty() ? a.name : label;
  // Only the first IPv4 address is reported.
  if (!a.ipv4.empty()) info.local_ip = ipv4_text(a.ipv4.front());
  if (gateway) info.gateway_ip = ipv4_text(*gateway);
  return info;
}

std::optional<DefaultInterface> read_default_interface() {
  const auto route = read_default_route();
  if (!route.ok()) return std::nullopt;
  auto adapters = read_adapters();
  if (!adapters.ok()) return std::nullopt;
  const auto it = std::find_if(adapters->begin(), adapters->end(),
                               [&](const Adapter& a) { return a.index == route->index; });
  if (it == adapters->end()) return std::nullopt;
  return DefaultInterface{std::move(*it), route->gateway};
}

NetworkInfo read_network_info(const std::vector<std::string>& tailscale_ips) {
  const std::optional<DefaultInterface> found = read_default_interface();
  if (!found) return {};
  return network_info_from(tailscale_ips, found->adapter, found->gateway);
}

NetworkInfoReader::NetworkInfoReader(Read read) : read_(std::move(read)) {}

NetworkInfo NetworkInfoReader::read(const std::vector<std::string>& tailscale_ips) {
  MutexLock lock(mu_);
  // Asked before the read, so a change that lands during it is reported next time.
  const bool changed = changes_.changed();
  // Nothing found is not kept: it may be a failure of the moment rather than no network.
  if (changed || !last_) last_ = read_();
  if (!last_) return {};
  return network_info_from(tailscale_ips, last_->adapter, last_->gateway);
}

}  // namespace tavilon
