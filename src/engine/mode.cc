// Switching between sharing this computer's connection and using a gateway.
#include <fmt/format.h>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

Result<void> set_mode(Engine& engine, Mode mode) {
  OpGuard op(engine.op_lock);
  Settings settings = engine.db->load_settings();
  if (settings.mode == mode) return {};

  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (mode == Mode::kHost) {
    // Only a change that happened is reported as done.
    if (tool && settings.want_connected && cli_set(*tool, {"--exit-node="}).ok()) {
      log_event(engine, "info", "Disconnected from the gateway to switch to Host mode.");
    }
    settings.want_connected = false;
  } else {
    if (tool && settings.want_hosting && cli_set(*tool, {"--advertise-exit-node=false"}).ok()) {
      log_event(engine, "info", "Stopped sharing this connection to switch to Client mode.");
    }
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
