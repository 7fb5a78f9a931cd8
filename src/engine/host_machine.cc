// The host role: what sharing this computer's connection looks like now, and its repairs.
#include <fmt/format.h>

#include <algorithm>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"
#include "tailscale/gateways.h"

namespace tavilon {
namespace {

// False when the admin device cache is empty, has no entry with this node id, or its entry has no
// enabled-route list; otherwise whether the enabled routes hold the exit routes.
bool approved_by_api(Engine& engine, const std::string& self_id) {
  const std::optional<ApiDevice> device = engine.memory.find_admin_device(self_id);
  if (!device || !device->enabled_routes) return false;
  return holds_exit_routes(*device->enabled_routes);
}

}  // namespace

// Returns the host role's status for this pass and may flip `settings.want_hosting`. Advertising
// seen in the prefs adopts the wish; with neither advertising nor the wish, the role is off.
// Otherwise the backend state picks the outcome, in the order of the checks below.
HostStatus step_host(Engine& engine, const std::filesystem::path& tool, const Status& status,
                     const Prefs& prefs, Settings& settings) {
  const Peer self = status.self.value_or(Peer{});
  HostStatus host;
  host.advertising = prefs.advertise_exit_node;
  // Either source is enough: the status showing this peer offering the exit node, or the cached
  // admin API entry having the exit routes enabled.
  host.approved = peer_offers_exit_node(self) || approved_by_api(engine, self.id);
  // tailscaled runs as a system service here, so the client is always unattended.
  host.unattended = true;
  const bool recent = within_start_window(engine);
  const bool quiet = quiet_now(engine);

  if (prefs.advertise_exit_node) {
    // Remembers that advertising was seen, so a later pass that finds it gone can tell "turned off
    // elsewhere" from "never started yet".
    set_flag(engine, Flag::kSeenAdvertising, true);
    if (!settings.want_hosting) {
      if (!quiet) {
        log_event(engine, "info",
                  "This computer is sharing its connection (turned on outside Tavilon).");
      }
      settings.want_hosting = true;
    }
  } else if (!settings.want_hosting) {
    // Neither advertised nor wanted: the "host" session ends and any keep-awake thread is stopped.
    engine.db->end_session("host");
    set_keep_awake(engine, false);
    host.state = HostState::kOff;
    return host;
  }

  // Keep-awake follows the setting before the backend checks, so it is held even while Tailscale
  // needs a sign-in or is stopped.
  set_keep_awake(engine, settings.keep_awake);
  show_keep_awake(engine, host);

  const Backend backend = status.backend_state.kind();
  if (backend == Backend::kNeedsLogin) {
    host.state = HostState::kNeedsAttention;
    host.message = "Sign in to Tailscale to share this connection.";
    return host;
  }
  if (backend == Backend::kNeedsMachineAuth) {
    host.state = HostState::kNeedsAttention;
    host.message = "An administrator needs to approve this device.";
    return host;
  }
  if (backend == Backend::kStopped) {
    // The throttle lets `cli_up` run at most once per periods::kHostAutoUp. Its failure is only
    // logged, and this pass still reports the role as needing attention.
    if (settings.auto_reconnect && throttle(engine, Stamp::kAutoUp, periods::kHostAutoUp)) {
      log_event(engine, "info",
                "Tailscale was off. Turning it back on so the gateway stays available.");
      if (auto up = cli_up(tool); !up) {
        log_event(engine, "error", fmt::format("Couldn't turn Tailscale on: {}", up.error()));
      }
    }
    host.state = HostState::kNeedsAttention;
    host.message = "Tailscale is turned off.";
    return host;
  }
  if (backend == Backend::kRunning && !prefs.advertise_exit_node) {
    // take_flag clears the flag, so it only says whether advertising was seen since the last time
    // this branch ran. Early in the start window, inside a quiet window, or with no advertising
    // seen, the missing advertising is taken as not yet started and is requested again. Otherwise
    // sharing counts as turned off elsewhere and the wish is dropped.
    const bool seen = take_flag(engine, Flag::kSeenAdvertising);
    if (recent || quiet || !seen) {
      if (throttle(engine, Stamp::kAutoSet, periods::kAdvertise)) {
        if (auto adv = advertise_exit_node(tool, settings, change_rights(engine)); !adv) {
          log_event(engine, "error", fmt::format("Couldn't start sharing: {}", adv.error()));
          host.state = HostState::kNeedsAttention;
          host.message = adv.error();
          return host;
        }
      }
      host.state = HostState::kStarting;
      return host;
    }
    log_event(engine, "info", "Sharing was turned off outside Tavilon.");
    settings.want_hosting = false;
    host.state = HostState::kOff;
    return host;
  }
  if (backend == Backend::kRunning) {
    if (host.approved) {
      host.state = HostState::kOnline;
      // begin_session runs on every online pass, and what it returns becomes `since`.
      host.since = engine.db->begin_session("host", self.id);
      return host;
    }
    host.state = HostState::kAwaitingApproval;
    host.message = "Waiting for an administrator to approve this gateway.";
    return host;
  }
  // Any backend state not matched above is shown as starting.
  host.state = HostState::kStarting;
  return host;
}

}  // namespace tavilon
