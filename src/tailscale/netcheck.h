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

// Reads the first JSON value of `text`; whatever follows it is not examined. Fails with the
// JSON reader's message.
Result<Netcheck> read_netcheck(std::string_view text);

}  // namespace tavilon
