// What the system says about its network adapters and the route to the internet.
#pragma once

#include <array>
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

  bool operator==(const DefaultRoute&) const = default;
};

// Every adapter, loopback included, in the system's order.
Result<std::vector<Adapter>> read_adapters();

// The route to `destination` as the kernel would choose it now; nothing is sent. An error
// when the destination is unreachable (no default route).
Result<DefaultRoute> read_default_route(const Ipv4& destination = {8, 8, 8, 8});

}  // namespace tavilon
