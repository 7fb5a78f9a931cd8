// What the kernel's IPsec policies do with this computer's outgoing IPv4 traffic. IPsec set
// up this way (strongSwan's and Libreswan's usual form) has no link of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/network.h"
#include "records/result.h"

namespace tavilon {

// One outbound IPv4 policy.
struct IpsecPolicy {
  Ipv4 destination{};     // it takes traffic to this network...
  uint8_t prefix = 0;     // ...of this many leading bits
  bool encrypts = false;  // it sends that traffic through IPsec (allowed, with a transform)
  bool scoped = false;    // only marked traffic or an xfrm link's goes through it

  bool operator==(const IpsecPolicy&) const = default;
};

// The outbound IPv4 policies, in the kernel's order, at most the first 4,096. An error where
// they cannot be read: the kernel shows them only to a process that may administer the
// network.
Result<std::vector<IpsecPolicy>> read_ipsec_policies();

}  // namespace tavilon
