#include "commands/engine_commands.h"

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/periods.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

namespace {

CommandReply null_or_error(const Result<void>& r) {
  if (!r.ok()) return Error{r.error()};
  return std::string("null");
}

}  // namespace

CommandReply cmd_connect(Engine& engine, const std::optional<std::string>& gateway_id) {
  return null_or_error(connect_gateway(engine, gateway_id));
}

CommandReply cmd_disconnect(Engine& engine) { return null_or_error(leave_gateway(engine)); }

CommandReply cmd_start_hosting(Engine& engine) { return null_or_error(begin_hosting(engine)); }

CommandReply cmd_stop_hosting(Engine& engine) { return null_or_error(end_hosting(engine)); }

CommandReply cmd_select_gateway(Engine& engine, const std::string& gateway_id) {
  const Snapshot snapshot = copy_snapshot(engine);
  const GatewayEntry* entry = nullptr;
  for (const GatewayEntry& g : snapshot.gateways) {
    if (g.id == gateway_id) {
      entry = &g;
      break;
    }
  }
  if (!entry) return Error{"Unknown gateway."};
  switch (snapshot.client.state) {
    case ClientState::kConnecting:
    case ClientState::kConnected:
    case ClientState::kGatewayOffline:
      return cmd_connect(engine, gateway_id);
    default:
      break;
  }
  // Under the settings lock alone: a monitor pass's write-back cannot undo the choice, and the
  // choice does not wait for the pass's tool calls.
  update_settings(engine, [&](Settings& s) {
    s.gateway_id = entry->id;
    s.gateway_name = entry->name;
  });
  return std::string("null");
}

CommandReply cmd_update_settings(Engine& engine, const nlohmann::json& patch) {
  auto saved = apply_settings_patch(engine, patch);
  if (!saved.ok()) return Error{saved.error()};
  return settings_json(*saved);
}

CommandReply cmd_set_mode(Engine& engine, Mode mode) {
  OpGuard op(engine.op_lock);
  Settings settings = engine.db->load_settings();
  if (settings.mode == mode) return std::string("null");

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
  log_event(engine, "info",
            fmt::format("Mode set to {}.", mode == Mode::kHost ? "Host" : "Client"));
  // Only what the switch changed, onto what is stored now: a patch saved during the tool
  // call above survives.
  update_settings(engine, [&](Settings& s) {
    s.mode = settings.mode;
    s.want_connected = settings.want_connected;
    s.want_hosting = settings.want_hosting;
  });
  quiet_for(engine, periods::kQuietAfterModeSwitch);
  engine.monitor_wake.notify();
  return std::string("null");
}

}  // namespace tavilon
