// Connecting to a gateway and leaving it.
#include <fmt/format.h>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"
#include "tailscale/gateways.h"
#include "tailscale/peer.h"

namespace tavilon {
namespace {

// The separator goes only between parts: {"a","b"} with ", " gives "a, b"; an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// After a deliberate change this clears both the fallback record and the seen flag, so the next
// client pass neither logs a disconnect made outside Tavilon nor treats the state as a return from
// fallback.
void forget_exit_node_flags(Engine& engine) TV_REQUIRES(engine.op_lock) {
  engine.fallback_from.reset();
  set_flag(engine, Flag::kSeenExitNode, false);
}

// The exit node was set but the database did not take the choice: it is taken off again, so
// Tailscale is what is stored, and the next pass brings back the stored wish as its own.
Error connection_not_kept(Engine& engine, const std::filesystem::path& tool,
                          const std::string& name, const std::string& why)
    TV_REQUIRES(engine.op_lock) {
  const std::string text = fmt::format("Couldn't connect to {}: {}.", name, why);
  log_event(engine, "error", text);
  // If the undo fails too, the message reports both the failed save and that the exit node is
  // still in use.
  if (Result<void> undone = cli_set(tool, {"--exit-node="}, change_rights(engine)); !undone) {
    return Error{fmt::format("{} Tailscale still uses {}: {}", text, name, undone.error())};
  }
  // The quiet window keeps the next passes from acting on the change just made.
  quiet_for(engine, periods::kQuietAfterStop);
  engine.monitor_wake.notify();
  return Error{text};
}

}  // namespace

Result<void> apply_exit_node(const std::filesystem::path& tool, const Peer& peer, bool allow_lan,
                             const ChangeRights& rights) {
  // No usable address means nothing to pass, so the tool is not called.
  const std::string address = preferred_address(peer);
  if (address.empty()) return Error{"the gateway has no address"};
  // Exit node and local-network access go in one call, so they change together.
  return cli_set(tool,
                 {fmt::format("--exit-node={}", address),
                  fmt::format("--exit-node-allow-lan-access={}", allow_lan)},
                 rights);
}

Result<void> connect_gateway(Engine& engine, std::optional<std::string> gateway_id) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  // Held for the whole connect, so no monitor pass acts between the checks, the tool calls and the
  // settings save.
  OpGuard op(engine.op_lock);
  const Policies policies = copy_snapshot(engine).policies;
  // Refused only when the exit node is forced and no override is allowed; a forced node with
  // override allowed goes ahead.
  if (policies.exit_node_forced && !policies.exit_node_override_allowed) {
    return Error{
        "Your organization manages which exit node this device uses, so Tavilon can't change it."};
  }
  Result<Status> first = cli_status(*tool);
  if (!first) return Error{first.error()};
  if (first->backend_state.kind() == Backend::kStopped) {
    const BusyText busy(engine, "Turning on Tailscale…");
    if (Result<void> up = cli_up(*tool, change_rights(engine)); !up) return up;
  }
  const Settings settings = engine.db->load_settings();
  // An explicit id wins over the stored one, so select_gateway can connect to a new choice before
  // it is saved.
  const std::optional<std::string> id = gateway_id ? gateway_id : settings.gateway_id;
  if (!id) return Error{"Choose a gateway first."};

  // Status is read again after a possible up, so the peer checks below see the state Tailscale is
  // in now.
  Result<Status> status = cli_status(*tool);
  if (!status) return Error{status.error()};
  const Peer* peer = find_peer(*status, *id);
  if (peer == nullptr) return Error{"That gateway isn't in your tailnet anymore."};
  const std::string name = peer_display_name(*peer);
  if (!peer_offers_exit_node(*peer)) {
    return Error{fmt::format(
        "{} isn't approved as a gateway. Approve it as an exit node in the admin console first.",
        name)};
  }
  if (!peer->online) {
    return Error{fmt::format(
        "{} is offline. Check that it's turned on and connected to the internet.", name)};
  }
  // A prefs read that fails is not taken as sharing.
  if (auto prefs = cli_prefs(*tool); prefs && prefs->advertise_exit_node) {
    return Error{
        "This computer is sharing its own connection. Stop sharing (or switch to Client mode) "
        "before using a gateway."};
  }
  // Blocking conflicts only produce a log warning; connecting goes ahead.
  std::vector<std::string> blocking;
  for (const Conflict& c : engine.services->detect_conflicts(
           status->tailscale_ips.value_or(std::vector<std::string>{}))) {
    if (c.severity == Severity::kBlocking) blocking.push_back(c.product);
  }
  if (!blocking.empty()) {
    log_event(
        engine, "warn",
        fmt::format("Connecting while {} is active; they may conflict.", join(blocking, ", ")));
  }
  {
    // The busy text lasts only for the tool call and ends with this block.
    const BusyText busy(engine, "Connecting…");
    Result<void> applied = apply_exit_node(*tool, *peer, settings.allow_lan, change_rights(engine));
    if (!applied) return applied;
  }

  forget_exit_node_flags(engine);
  log_event(engine, "info", fmt::format("Connecting to {}…", name));
  // Mode becomes client only when none was chosen, so connecting never overrides a chosen mode.
  const SavedSettings saved = update_settings(engine, [&](Settings& s) {
    s.gateway_id = peer->id;
    s.gateway_name = name;
    s.want_connected = true;
    if (!s.mode) s.mode = Mode::kClient;
  });
  if (!saved.ok()) return connection_not_kept(engine, *tool, name, *saved.error);
  quiet_for(engine, periods::kQuietAfterStart);
  engine.monitor_wake.notify();
  return {};
}

Result<void> leave_gateway(Engine& engine) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  OpGuard op(engine.op_lock);
  // Keeps the previous wish so a failed clear can restore it.
  bool wanted = false;
  const SavedSettings saved = update_settings(engine, [&](Settings& s) {
    wanted = s.want_connected;
    s.want_connected = false;
  });
  // The wish is saved before Tailscale is touched; when the save fails, nothing has changed.
  if (!saved.ok()) return Error{fmt::format("Couldn't disconnect: {}.", *saved.error)};
  forget_exit_node_flags(engine);

  Result<void> cleared;
  {
    const BusyText busy(engine, "Disconnecting…");
    cleared = cli_set(*tool, {"--exit-node="}, change_rights(engine));
  }
  if (!cleared) {
    // The exit node is still in use: put the wish back, or the next pass would adopt it as a
    // gateway chosen outside Tavilon.
    (void)update_settings(engine, [&](Settings& s) { s.want_connected = wanted; });
    return cleared;
  }
  // The client session ends only once the exit node is actually cleared.
  engine.db->end_session("client");
  log_event(engine, "info", "Disconnected. Traffic uses this network's internet again.");
  quiet_for(engine, periods::kQuietAfterStop);
  engine.monitor_wake.notify();
  return {};
}

Result<void> select_gateway(Engine& engine, const std::string& gateway_id) {
  // Works on a snapshot copy; the gateway must already be listed there.
  const Snapshot snapshot = copy_snapshot(engine);
  const GatewayEntry* entry = nullptr;
  for (const GatewayEntry& g : snapshot.gateways) {
    if (g.id == gateway_id) {
      entry = &g;
      break;
    }
  }
  if (!entry) return Error{"Unknown gateway."};
  // While connecting, connected or waiting on an offline gateway, a choice switches Tailscale at
  // once; in other states it is only stored for later.
  switch (snapshot.client.state) {
    case ClientState::kConnecting:
    case ClientState::kConnected:
    case ClientState::kGatewayOffline:
      return connect_gateway(engine, gateway_id);
    default:
      break;
  }
  // Under the settings lock alone: a monitor pass's write-back cannot undo the choice, and the
  // choice does not wait for the pass's tool calls.
  const SavedSettings saved = update_settings(engine, [&](Settings& s) {
    s.gateway_id = entry->id;
    s.gateway_name = entry->name;
  });
  if (!saved.ok()) return Error{fmt::format("Couldn't choose {}: {}.", entry->name, *saved.error)};
  return {};
}

}  // namespace tavilon
