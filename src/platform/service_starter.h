// Starting a system service through the service manager, for Tailscale's daemon.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "records/result.h"

namespace tavilon {

class ServiceStarter {
 public:
  virtual ~ServiceStarter() = default;
  // Asks the manager to start `unit`, replacing a queued stop; the desktop may ask for a
  // password first. Fails with the bus's message when there is no manager, no such unit, or
  // the request is refused.
  virtual Result<void> start_unit(const std::string& unit) = 0;
};

// systemd's manager on the bus at `bus_address` (a D-Bus address), the system bus when none.
std::shared_ptr<ServiceStarter> make_systemd_starter(
    std::optional<std::string> bus_address = std::nullopt);

}  // namespace tavilon
