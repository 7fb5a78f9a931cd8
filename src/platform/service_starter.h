// Starting a system service through the service manager, for Tailscale's daemon.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavilon {

// Why the manager did not start a unit.
struct ServiceStartFailure {
  enum class Reason {
    kNotAllowed,  // refused, or the password prompt was dismissed or could not be shown
    kNoSuchUnit,
    kOther,  // anything else: no manager on the bus, a masked unit...
  };
  Reason reason = Reason::kOther;
  std::string message;  // the manager's own words, or the bus's

  bool operator==(const ServiceStartFailure&) const = default;
};

class ServiceStarter {
 public:
  virtual ~ServiceStarter() = default;
  // Asks the manager to start `unit`, replacing a queued stop; the desktop may ask for a
  // password first. None once the manager has taken the start.
  virtual std::optional<ServiceStartFailure> start_unit(const std::string& unit) = 0;
};

// systemd's manager on the bus at `bus_address` (a D-Bus address), the system bus when none.
std::shared_ptr<ServiceStarter> make_systemd_starter(
    std::optional<std::string> bus_address = std::nullopt);

}  // namespace tavilon
