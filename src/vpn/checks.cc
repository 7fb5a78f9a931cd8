/*
 * Turns the conflicts a VPN scan found into diagnostics rows under "Network": one passing row when
 * there are none, else one row per conflict, its id built from the product's slug and its status
 * from the conflict's severity.
 */
#include "vpn/vpn.h"

namespace tavilon {
namespace {

// Blocking maps to fail and warning to warn; info, and any value the switch does not name, falls
// through to info.
CheckStatus status_of(Severity severity) {
  switch (severity) {
    case Severity::kBlocking:
      return CheckStatus::kFail;
    case Severity::kWarning:
      return CheckStatus::kWarn;
    case Severity::kInfo:
      break;
  }
  return CheckStatus::kInfo;
}

}  // namespace

std::vector<Check> vpn_checks(const std::vector<Conflict>& conflicts) {
  std::vector<Check> rows;
  if (conflicts.empty()) {
    push_check(rows, make_check("vpn", "Network", "Other VPN software", CheckStatus::kPass,
                                "No other VPN is connected."));
    return rows;
  }
  for (const Conflict& c : conflicts) {
    push_check(rows, make_check_owned("vpn-" + product_slug(c.product), "Network", c.product,
                                      status_of(c.severity), std::string(c.detail)));
  }
  return rows;
}

}  // namespace tavilon
