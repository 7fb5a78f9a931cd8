// One diagnostics run: what it asks of the network and the local Tailscale client, and the
// rows it makes of the answers, in their fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "platform/account.h"
#include "records/result.h"
#include "records/settings.h"
#include "records/snapshot.h"
#include "tailscale/cli_ops.h"
#include "tailscale/netcheck.h"
#include "tailscale/prefs.h"
#include "tailscale/status.h"
#include "vpn/vpn.h"

namespace tavilon {

// The addresses a "host:port" text resolves to, or the resolver's own message.
using NameResolver = std::function<Result<std::vector<std::string>>(const std::string& target)>;

// The system resolver (getaddrinfo) for a "host:port" or "[v6]:port" text.
Result<std::vector<std::string>> system_resolve(const std::string& target);

// Everything a run reaches outside this computer. The production targets are the defaults.
struct CheckEndpoints {
  // Three public DNS resolvers, as IPv4 address and port: the internet check.
  std::vector<std::string> resolvers{"1.1.1.1:443", "8.8.8.8:443", "9.9.9.9:443"};
  // The coordination server: the name lookup and the reachability probe.
  std::string control = "controlplane.tailscale.com:443";
  NameResolver resolve = system_resolve;
  std::chrono::milliseconds name_limit{4000};
  PublicIpSources public_ip;
  std::function<std::vector<Conflict>(std::vector<std::string>)> detect_conflicts =
      tavilon::detect_conflicts;
};

// Resolves `target` within `limit`: success when at least one address comes back, else the
// reason ("timed out", "no addresses" or the resolver's message). A lookup that outlives the
// limit finishes on its own thread.
Result<void> lookup_name(const std::string& target, const NameResolver& resolve,
                         std::chrono::milliseconds limit);

// One full pass. Never fails: whatever goes wrong becomes a row, or a row left out.
DiagnosticsReport run_checks(const DiagnosticsInput& input, const CheckEndpoints& endpoints = {});

// The network report in a `netcheck --format=json` run's standard output: read from the first
// line whose first non-blank character is "{"; none when there is no such line or it does
// not read.
std::optional<Netcheck> netcheck_from_output(std::string_view stdout_text);

// ---- The rows ---------------------------------------------------------------------------------

// The fix of the rows an administrator settles in the admin console.
inline constexpr const char* kOpenAdmin = "Open admin console";
inline constexpr const char* kOpenAdminAction = "open-admin-machines";

Check internet_check(bool reachable);
// `lookup` is the coordination host's name lookup (its error text is the reason).
Check dns_check(const Result<void>& lookup, bool internet_reachable);
Check control_check(bool reachable);
Check installed_missing_check();
// `version` empty when it could not be read.
Check installed_check(std::string_view version);
// The status could not be read: `error_text` is the status read's own message.
Check running_failed_check(std::string_view error_text);
Check running_check(const BackendState& backend_state);
// What a run asks about `account`: its login, whether it is root, and whether the password
// prompt at `pkexec` is there to make it Tailscale's operator.
AccountFacts account_facts(const Account& account, const std::filesystem::path& pkexec);
// Whether Tailscale's daemon takes changes from the account (root or its operator).
Check operator_check(const Prefs& prefs, const AccountFacts& account);
// This desktop shows no tray icons.
Check no_tray_check();
// None when the key row is left out. `now_unix_ms` is the current UTC time.
std::optional<Check> key_check(const Peer& self, const BackendState& backend_state,
                               int64_t now_unix_ms);
std::vector<Check> health_checks(const std::optional<std::vector<std::string>>& health);
Check captive_check();
Check udp_check(const Netcheck& netcheck);
Check policy_check(const Policies& policies);
Check public_ip_check(const PublicIp& public_ip);

// A gateway's ping, made with the address the row picks.
using GatewayPing = std::function<Result<PingResult>(const std::string& address)>;

// Client mode, or no mode: the chosen gateway (or how many there are) and its ping.
std::vector<Check> gateway_checks(const Settings& settings, const Status& status,
                                  const GatewayPing& ping);
// Host mode: sharing, approval and what keeps the gateway up unattended. `prefs` is none when
// the preferences could not be read.
std::vector<Check> host_checks(const DiagnosticsInput& input, const Status& status,
                               const std::optional<Prefs>& prefs);

// A double with no fraction digits, ties to the even neighbour.
std::string whole_number_text(double value);

}  // namespace tavilon
