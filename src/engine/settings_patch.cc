// A change from the settings page, carried to Tailscale and to keep-awake where it matters now.
#include <fmt/format.h>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"

namespace tavilon {
namespace {

// A key the page may not set is dropped from its patch; unknown keys are passed over later.
bool page_may_set(const std::string& key) {
  const int field = settings_field_index(key);
  return field == kIgnoredField || may_change(kSettingRows[field].owner, SettingOwner::kPage);
}

// `settings` with the patch merged in; an error when a value has the wrong kind.
Result<Settings> patched(const Settings& settings, const nlohmann::json& patch) {
  nlohmann::json merged = settings_to_json_value(settings);
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (page_may_set(key)) merged[key] = value;
    }
  }
  return settings_from_json_value(merged);
}

// A patch that may have to be carried to Tailscale by a tool call.
bool may_run_the_tool(const nlohmann::json& patch) {
  return patch.is_object() && patch.contains("allowLan");
}

Result<Settings> apply_patch(Engine& engine, const nlohmann::json& patch) {
  const Settings old = engine.db->load_settings();
  Result<Settings> read = patched(old, patch);
  if (!read) return read;

  if (const auto tool = resolve_tailscale_path(engine.tailscale_path_cache)) {
    if (read->allow_lan != old.allow_lan &&
        copy_snapshot(engine).client.state == ClientState::kConnected) {
      auto set = cli_set(*tool, {fmt::format("--exit-node-allow-lan-access={}", read->allow_lan)},
                         change_rights(engine));
      if (!set) return Error{set.error()};
    }
    // tailscaled runs as a system service here and is always unattended: nothing to send.
  }

  // The patch goes onto the row as it is now, under the settings lock (not op_lock, which a
  // tool run may hold for a minute), so neither it nor the engine's own changes undo the other,
  // and keep-awake follows the stored rows in the order they are stored.
  const Settings stored = update_settings(engine, [&](Settings& fresh) {
    const Settings before = fresh;
    // Its values were read above without a fault, so this reading has none either.
    if (Result<Settings> again = patched(before, patch)) fresh = *again;
    if (fresh.keep_awake != before.keep_awake) {
      set_keep_awake(engine, fresh.keep_awake && fresh.want_hosting && fresh.mode == Mode::kHost);
    }
  });
  engine.monitor_wake.notify();
  return stored;
}

}  // namespace

Result<Settings> apply_settings_patch(Engine& engine, const nlohmann::json& patch) {
  if (!may_run_the_tool(patch)) return apply_patch(engine, patch);
  // Patches that may run the tool take turns from their read to their store: a quick second
  // flip of a switch starts from the first one's result, and its call follows the first's, so
  // the last flip is what is stored and what the tool ends with.
  OpGuard turn(engine.patch_turn);
  return apply_patch(engine, patch);
}

}  // namespace tavilon
