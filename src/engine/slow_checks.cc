// After each full pass: the slow, rate-limited refreshes (other VPNs, policies, the admin
// device list, the gateway's ping, the public address).
#include <fmt/format.h>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"
#include "tailscale/syspolicy.h"

namespace tavilon {
namespace {

std::optional<std::string> route_key(const Snapshot& s) {
  if (s.mode == Mode::kHost) return "host";
  switch (s.client.state) {
    case ClientState::kDisconnected:
    case ClientState::kFallback:
      return "local";
    case ClientState::kConnected:
      if (s.client.gateway) return s.client.gateway->id;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void refresh_public_ip(Engine& engine, const Snapshot& s) {
  const std::optional<std::string> key = route_key(s);
  if (!key) return;
  const int64_t now_ms = engine.clock->wall_unix_ms();
  const bool stale =
      !s.public_ip || now_ms - s.public_ip->checked_at > periods::kPublicIpStale.count();
  const std::optional<bool> started =
      engine.memory.start_public_ip_lookup(*key, stale, engine.clock->monotonic());
  if (!started) return;
  const bool changed = *started;
  if (changed) engine.clock->sleep_for(periods::kRouteSettle);
  std::optional<PublicIp> found = engine.services->lookup_public_ip();
  // A failure right after a route change (the network may still be settling) is tried again
  // soon; any other failure waits the normal period.
  std::optional<Instant> retry_at;
  if (!found) {
    retry_at = engine.clock->monotonic() + (changed ? Instant(periods::kPublicIpRetryNewRoute)
                                                    : Instant(periods::kPublicIpRetry));
  }
  engine.memory.set_public_ip_retry(retry_at);
  if (!found) {
    // The old route's address is known to be wrong now; one published since (by a diagnostics
    // run) is newer than what this lookup learned, and stays.
    if (changed && s.public_ip) {
      publish(engine, [&](Snapshot& snap) {
        if (snap.public_ip == s.public_ip) snap.public_ip.reset();
      });
    }
    return;
  }
  if (*key != "host" && *key != "local") {
    found->through =
        s.client.gateway ? std::optional<std::string>(s.client.gateway->name) : std::nullopt;
  }
  publish(engine, [&](Snapshot& snap) { snap.public_ip = std::move(found); });
}

}  // namespace

void refresh_slow_checks(Engine& engine, const std::filesystem::path& tool,
                         const std::vector<std::string>& addresses) {
  const Snapshot s = copy_snapshot(engine);

  if (throttle(engine, Stamp::kVpnScan, periods::kVpnScan)) {
    std::vector<Conflict> found = engine.services->detect_conflicts(addresses);
    if (found != s.conflicts) {
      publish(engine, [&](Snapshot& snap) { snap.conflicts = std::move(found); });
    }
  }

  if (throttle(engine, Stamp::kPolicyRead, periods::kPolicyRead)) {
    if (auto policies = cli_syspolicy(tool)) {
      publish(engine, [&](Snapshot& snap) { snap.policies = std::move(*policies); });
    }
  }

  if (s.has_api_key && throttle(engine, Stamp::kAdminFetch, periods::kAdminFetch)) {
    if (std::optional<std::string> token = engine.services->load_api_token()) {
      if (std::unique_ptr<AdminApi> api = engine.services->new_api_client(*token)) {
        auto devices = api->list_devices();
        if (!devices) {
          // Said once for a run of failures (an offline computer fails every minute), and
          // again when what fails changes.
          if (engine.memory.note_admin_fetch_failure(devices.error())) {
            log_event(
                engine, "warn",
                fmt::format("Couldn't load devices from the Tailscale API: {}", devices.error()));
          }
        } else {
          engine.memory.set_admin_devices(std::move(*devices));
        }
      }
    }
  }

  if (s.client.state == ClientState::kConnected && throttle(engine, Stamp::kPing, periods::kPing)) {
    if (s.client.gateway) {
      auto pong = cli_ping(tool, s.client.gateway->ip);
      publish(engine, [&](Snapshot& snap) {
        if (pong) {
          snap.client.latency_ms = pong->latency_ms;
          snap.client.direct = pong->direct;
          snap.client.via = pong->via;
        } else {
          snap.client.latency_ms.reset();
          snap.client.direct.reset();
        }
      });
    }
  }

  if (s.settings.check_public_ip) refresh_public_ip(engine, s);
}

}  // namespace tavilon
