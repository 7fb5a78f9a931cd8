// What the system says about its network adapters and the route to the internet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/result.h"

namespace tavilon {

using Ipv4 = std::array<uint8_t, 4>;

// Dotted decimal: "192.168.1.20".
std::string ipv4_text(const Ipv4& address);

// One network adapter as the system lists it.
struct Adapter {
  uint32_t index = 0;
  std::string name;                          // the system name, such as "eth0"
  std::optional<std::string> friendly_name;  // the alias an administrator gave the link
  std::optional<std::string> description;    // Linux has none
  bool flag_up = false;                      // administratively up
  bool broadcast = false;
  bool loopback = false;
  bool point_to_point = false;
  bool running = false;  // operational status up
  bool wireless = false;
  bool ethernet = false;   // the link speaks Ethernet frames
  std::string link_kind;   // "wlan", "wireguard", "tun", "tap"...; may be empty
  std::vector<Ipv4> ipv4;  // unicast addresses, in the system's order

  bool operator==(const Adapter&) const = default;
};

// The interface and next hop the kernel would pick for one destination.
struct DefaultRoute {
  uint32_t index = 0;
  std::optional<Ipv4> gateway;
  uint32_t table = 0;  // the routing table the kernel took it from

  bool operator==(const DefaultRoute&) const = default;
};

// Every adapter, loopback included, in the system's order.
Result<std::vector<Adapter>> read_adapters();

// The route to `destination` as the kernel would choose it now; nothing is sent. An error
// when the destination is unreachable (no default route).
Result<DefaultRoute> read_default_route(const Ipv4& destination = {8, 8, 8, 8});

// Whether routing table `table` holds an IPv4 route; any account may read the routes, unlike
// IPsec's policies. Where none is among the first kMaxRoutesRead, the rest are left unread.
inline constexpr size_t kMaxRoutesRead = 100000;
Result<bool> table_has_routes(uint32_t table);

// Whether the links, their IPv4 addresses, the IPv4 routes or the routing rules may have
// changed since the last ask: an rtnetlink socket subscribed to their change messages, in the
// network namespace of the thread that makes it, read without blocking. IPv6 is left out:
// nothing read above depends on it, and its router advertisements would wake it for nothing.
class NetworkChanges {
 public:
  NetworkChanges();
  ~NetworkChanges();
  NetworkChanges(const NetworkChanges&) = delete;
  NetworkChanges& operator=(const NetworkChanges&) = delete;

  // True at the first ask; after that, true when a change message arrived or messages were
  // lost since the previous ask. Always true when the socket could not be made.
  bool changed();

 private:
  int fd_ = -1;
  bool asked_ = false;
};

}  // namespace tavilon
