// What the program reads off one node of the status: the address it is reached at, its name
// without the final dot, and the days left on its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tailscale/status.h"

namespace tavilon {

// Seconds since the Unix epoch of an RFC 3339 time stamp; none when it does not parse.
std::optional<int64_t> parse_rfc3339_seconds(std::string_view text);

// The node of the `Peer` map (never `Self`) whose `ID` is `id`; null when none is. Points into
// `status`.
const Peer* find_peer(const Status& status, std::string_view id);

// `LastSeen`; none when it is empty or the zero time ("0001-01-01…"), which means never.
std::optional<std::string> seen_last(const Peer& peer);

// The first IPv4 address of `TailscaleIPs`, else its first address; empty when it has none.
std::string preferred_address(const Peer& peer);

// `DNSName` without its final dots.
std::string trimmed_dns_name(std::string_view dns_name);

// Whole days from `now_unix_ms` until `KeyExpiry`, truncated toward zero (so negative only
// after a whole day past it); none when the peer has no readable expiry.
std::optional<int64_t> key_expiry_days(const Peer& peer, int64_t now_unix_ms);

}  // namespace tavilon
