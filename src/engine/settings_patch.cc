// A change from the settings page, carried to Tailscale and to keep-awake where it matters now.
#include <fmt/format.h>

#include "engine/internal.h"
#include "tailscale/cli_ops.h"

namespace tavilon {
namespace {

// A key the page may not set is dropped from its patch; unknown keys are passed over later.
bool page_may_set(const std::string& key) {
  const int field = settings_field_index(key);
  return field == kIgnoredField || may_change(kSettingRows[field].owner, SettingOwner::kPage);
}

}  // namespace

Result<Settings> apply_settings_patch(Engine& engine, const nlohmann::json& patch) {
  const Settings old = engine.db->load_settings();
  nlohmann::json merged = settings_to_json_value(old);
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (page_may_set(key)) merged[key] = value;
    }
  }
  Result<Settings> read = settings_from_json_value(merged);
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
  const Settings stored = update_settings(engine, [&](Settings& fresh) {
    fresh = merge_changes(SettingOwner::kPage, std::move(fresh), old, patched);
  });
  engine.monitor_wake.notify();
  return stored;
}

}  // namespace tavilon
