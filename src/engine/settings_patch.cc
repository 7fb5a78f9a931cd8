// A change from the settings page, carried to Tailscale and to keep-awake where it matters now.
#include <fmt/format.h>

#include "engine/internal.h"
#include "tailscale/cli_ops.h"

namespace tavilon {
namespace {

bool owned_by_engine(const std::string& key) {
  return key == "mode" || key == "gatewayId" || key == "wantHosting" || key == "wantConnected";
}

Result<Settings> settings_from_merge(const nlohmann::json& merged) {
  Settings s;
  // nlohmann::json keeps object members in ascending key order.
  for (const auto& [key, value] : merged.items()) {
    const int field = settings_field_index(key);
    if (field == kIgnoredField) continue;
    if (key == "mode") {
      auto mode = mode_from_json_value(value);
      if (!mode) return Error{mode.error()};
      s.mode = *mode;
    } else if (key == "onGatewayLost") {
      auto v = on_gateway_lost_from_json_value(value);
      if (!v) return Error{v.error()};
      s.on_gateway_lost = *v;
    } else if (key == "gatewayId" || key == "gatewayName") {
      auto v = optional_string_from_json_value(value);
      if (!v) return Error{v.error()};
      (key == "gatewayId" ? s.gateway_id : s.gateway_name) = *v;
    } else {
      auto v = bool_from_json_value(value);
      if (!v) return Error{v.error()};
      bool* target = key == "wantConnected"   ? &s.want_connected
                     : key == "wantHosting"   ? &s.want_hosting
                     : key == "autoConnect"   ? &s.auto_connect
                     : key == "autoReconnect" ? &s.auto_reconnect
                     : key == "allowLan"      ? &s.allow_lan
                     : key == "notifications" ? &s.notifications
                     : key == "keepAwake"     ? &s.keep_awake
                     : key == "unattended"    ? &s.unattended
                                              : &s.check_public_ip;
      *target = *v;
    }
  }
  return s;
}

// `fresh` with every field the page may change taken from `patched` where the patch changed
// it relative to `old`.
Settings merge_page_changes(Settings fresh, const Settings& old, const Settings& patched) {
  if (patched.gateway_name != old.gateway_name) fresh.gateway_name = patched.gateway_name;
  if (patched.auto_connect != old.auto_connect) fresh.auto_connect = patched.auto_connect;
  if (patched.auto_reconnect != old.auto_reconnect) fresh.auto_reconnect = patched.auto_reconnect;
  if (patched.allow_lan != old.allow_lan) fresh.allow_lan = patched.allow_lan;
  if (patched.notifications != old.notifications) fresh.notifications = patched.notifications;
  if (patched.keep_awake != old.keep_awake) fresh.keep_awake = patched.keep_awake;
  if (patched.unattended != old.unattended) fresh.unattended = patched.unattended;
  if (patched.on_gateway_lost != old.on_gateway_lost) {
    fresh.on_gateway_lost = patched.on_gateway_lost;
  }
  if (patched.check_public_ip != old.check_public_ip) {
    fresh.check_public_ip = patched.check_public_ip;
  }
  return fresh;
}

}  // namespace

Result<Settings> apply_settings_patch(Engine& engine, const nlohmann::json& patch) {
  const Settings old = engine.db->load_settings();
  nlohmann::json merged = settings_to_json_value(old);
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (owned_by_engine(key)) continue;
      merged[key] = value;
    }
  }
  Result<Settings> read = settings_from_merge(merged);
  if (!read) return read;
  const Settings patched = *read;

  if (const auto tool = resolve_tailscale_path(engine.tailscale_path_cache)) {
    if (patched.allow_lan != old.allow_lan &&
        copy_snapshot(engine).client.state == ClientState::kConnected) {
      auto set = cli_set(*tool, {fmt::format("--exit-node-allow-lan-access={}", patched.allow_lan)},
                         change_rights(engine));
      if (!set) return Error{set.error()};
    }
    // tailscaled runs as a system service here and is always unattended: nothing to send.
  }
  if (patched.keep_awake != old.keep_awake) {
    set_keep_awake(engine,
                   patched.keep_awake && patched.want_hosting && patched.mode == Mode::kHost);
  }

  // Merged onto a fresh read under the settings lock (not op_lock, which a tool run may hold
  // for a minute), so a patch and the engine's own changes never undo each other.
  const Settings stored = update_settings(
      engine, [&](Settings& fresh) { fresh = merge_page_changes(std::move(fresh), old, patched); });
  engine.monitor_wake.notify();
  return stored;
}

}  // namespace tavilon
