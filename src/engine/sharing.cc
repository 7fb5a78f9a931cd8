// Starting and stopping sharing this computer's connection.
#include <fmt/format.h>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

Result<void> advertise_exit_node(const std::filesystem::path& tool, const Settings&,
                                 const ChangeRights& rights) {
  // tailscaled runs as a system service here and is always unattended: no --unattended.
  return cli_set(tool, {"--advertise-exit-node=true"}, rights);
}

Result<void> begin_hosting(Engine& engine) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  OpGuard op(engine.op_lock);
  if (copy_snapshot(engine).policies.hosting_blocked) {
    return Error{"Your organization doesn't allow this device to share its connection."};
  }
  const Settings settings = engine.db->load_settings();
  Result<Status> status = cli_status(*tool);
  if (!status) return Error{status.error()};
  if (status->backend_state.kind() == Backend::kStopped) {
    if (auto up = cli_up(*tool, change_rights(engine)); !up) return Error{up.error()};
  }
  if (status->exit_node_status) {
    if (auto left = cli_set(*tool, {"--exit-node="}, change_rights(engine)); !left)
      return Error{left.error()};
    // Our own change: the monitor must not take the missing exit node for an outside one.
    set_flag(engine, Flag::kSeenExitNode, false);
    log_event(engine, "info", "Stopped using a gateway so this computer can share its connection.");
  }
  {
    const BusyText busy(engine, "Starting…");
    Result<void> advertised = advertise_exit_node(*tool, settings, change_rights(engine));
    if (!advertised) return advertised;
  }

  const SavedSettings saved = update_settings(engine, [](Settings& s) {
    s.want_connected = false;
    s.want_hosting = true;
    s.mode = Mode::kHost;
  });
  if (!saved.ok()) {
    // Not stored, so not kept: Tailscale stops sharing again, as what is stored says.
    const std::string text = fmt::format("Couldn't start sharing: {}.", *saved.error);
    if (auto undone = cli_set(*tool, {"--advertise-exit-node=false"}, change_rights(engine));
        !undone) {
      return Error{
          fmt::format("{} This computer still shares its connection: {}", text, undone.error())};
    }
    set_flag(engine, Flag::kSeenAdvertising, false);
    return Error{text};
  }
  log_event(engine, "info", "Started sharing this connection as a gateway.");
  quiet_for(engine, periods::kQuietAfterStart);
  engine.monitor_wake.notify();
  return {};
}

Result<void> end_hosting(Engine& engine) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  OpGuard op(engine.op_lock);
  bool wanted = false;
  const SavedSettings saved = update_settings(engine, [&](Settings& s) {
    wanted = s.want_hosting;
    s.want_hosting = false;
  });
  if (!saved.ok()) return Error{fmt::format("Couldn't stop sharing: {}.", *saved.error)};
  set_flag(engine, Flag::kSeenAdvertising, false);

  if (auto stopped = cli_set(*tool, {"--advertise-exit-node=false"}, change_rights(engine));
      !stopped) {
    // Still advertising: put the wish back, or the next pass would call it sharing switched
    // on outside Tavilon.
    (void)update_settings(engine, [&](Settings& s) { s.want_hosting = wanted; });
    return stopped;
  }
  set_keep_awake(engine, false);
  engine.db->end_session("host");
  log_event(engine, "info", "Stopped sharing this connection.");
  quiet_for(engine, periods::kQuietAfterStop);
  engine.monitor_wake.notify();
  return {};
}

}  // namespace tavilon
