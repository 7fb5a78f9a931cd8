// Switching between sharing this computer's connection and using a gateway.
#include <fmt/format.h>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

Result<void> set_mode(Engine& engine, Mode mode) {
  OpGuard op(engine.op_lock);
  Settings settings = engine.db->load_settings();
  if (settings.mode == mode) return {};

  if (const auto tool = resolve_tailscale_path(engine.tailscale_path_cache)) {
    // What Tailscale shows counts as much as the wish: before a mode is chosen nothing is
    // wished, yet Tailscale may already share or use a gateway. Unreadable preferences leave
    // the wish alone to say it.
    const Result<Prefs> prefs = cli_prefs(*tool);
    if (mode == Mode::kHost) {
      if (settings.want_connected || (prefs && !prefs->exit_node.empty())) {
        // Forgotten before the call: one taken but not answered in time left the gateway as
        // the pass's to bring back, not as a disconnect made outside Tavilon.
        set_flag(engine, Flag::kSeenExitNode, false);
        // Refused, the gateway stays in use: the switch fails rather than pass for done.
        if (auto left = cli_set(*tool, {"--exit-node="}, change_rights(engine)); !left) {
          return left;
        }
        engine.fallback_from.reset();
        log_event(engine, "info", "Disconnected from the gateway to switch to Host mode.");
      }
    } else if (settings.want_hosting || (prefs && prefs->advertise_exit_node)) {
      if (auto stopped = cli_set(*tool, {"--advertise-exit-node=false"}, change_rights(engine));
          !stopped) {
        return stopped;
      }
      set_flag(engine, Flag::kSeenAdvertising, false);
      log_event(engine, "info", "Stopped sharing this connection to switch to Client mode.");
    }
  }
  if (mode == Mode::kHost) {
    settings.want_connected = false;
  } else {
    settings.want_hosting = false;
    set_keep_awake(engine, false);
  }
  settings.mode = mode;
  // Only what the switch changed, onto what is stored now: a patch saved during the tool
  // call above survives.
  const SavedSettings saved = update_settings(engine, [&](Settings& s) {
    s.mode = settings.mode;
    s.want_connected = settings.want_connected;
    s.want_hosting = settings.want_hosting;
  });
  const char* name = mode == Mode::kHost ? "Host" : "Client";
  if (!saved.ok()) {
    // The old mode's wishes stay stored: the passes bring back what the switch ended, as their
    // own repair rather than as a change made outside Tavilon.
    set_flag(engine, Flag::kSeenExitNode, false);
    set_flag(engine, Flag::kSeenAdvertising, false);
  } else {
    log_event(engine, "info", fmt::format("Mode set to {}.", name));
  }
  quiet_for(engine, periods::kQuietAfterModeSwitch);
  engine.monitor_wake.notify();
  if (!saved.ok()) return Error{fmt::format("Couldn't switch to {} mode: {}.", name, *saved.error)};
  return {};
}

}  // namespace tavilon
