// What the client reports about the network this computer is on (`netcheck --format=json`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace tavilon {

// Field names are the tool's keys in snake_case; their order is the order of the array form.
struct Netcheck {
  bool udp = false;
  bool ipv4 = false;
  bool ipv6 = false;
  std::optional<bool> mapping_varies_by_dest_ip;
  int64_t preferred_derp = 0;
  // Relay region id in decimal → measured latency in nanoseconds.
  std::optional<std::map<std::string, int64_t>> region_latency;
  std::optional<bool> captive_portal;
  std::string global_v4;

  bool operator==(const Netcheck&) const = default;
};

// The most relay regions a network check may list: Tailscale's relay map has about 30, and
// one an organization adds a few more. A check that lists more fails to read, as a malformed
// one does: it is one diagnostics run's, and only the nearest region's latency is shown.
inline constexpr size_t kMostRegions = 256;
// The longest text of a network check, a region's key included: a region id in decimal is at
// most 20 bytes, the public IPv4 endpoint ("198.51.100.7:41641") 21. A longer one fails the
// read.
inline constexpr size_t kMostNetcheckTextBytes = 64;

// Reads the first JSON value of `text`; whatever follows it is not examined. Fails with the
// JSON reader's message, or past kMostRegions or kMostNetcheckTextBytes.
Result<Netcheck> read_netcheck(std::string_view text);

}  // namespace tavilon
