// A change from the settings page, carried to Tailscale and to keep-awake where it matters now.
#include <fmt/format.h>

#include <variant>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"

namespace tavilon {
namespace {

// The field number of a switch, found by its member in the settings table, so a renamed key
// cannot silently lose the patch's ordering.
constexpr size_t field_of(bool Settings::*member) {
  for (size_t i = 0; i < kSettingRows.size(); ++i) {
    const SettingMember& row_member = kSettingRows[i].member;
    if (std::holds_alternative<bool Settings::*>(row_member) &&
        std::get<bool Settings::*>(row_member) == member) {
      return i;
    }
  }
  return kSettingRows.size();
}

constexpr size_t kAllowLanField = field_of(&Settings::allow_lan);
static_assert(kAllowLanField < kSettingRows.size(), "allow_lan has a row in kSettingRows");

// A patch that may have to be carried to Tailscale by a tool call.
bool may_run_the_tool(const SettingsPatch& patch) {
  return patch.values[kAllowLanField].has_value();
}

Result<Settings> apply_patch(Engine& engine, const SettingsPatch& patch) {
  const Settings old = engine.db->load_settings();
  const Settings read = patched(old, patch);

  if (const auto tool = resolve_tailscale_path(engine.tailscale_path_cache)) {
    if (read.allow_lan != old.allow_lan &&
        copy_snapshot(engine).client.state == ClientState::kConnected) {
      auto set = cli_set(*tool, {fmt::format("--exit-node-allow-lan-access={}", read.allow_lan)},
                         change_rights(engine));
      if (!set) return Error{set.error()};
    }
    // tailscaled runs as a system service here and is always unattended: nothing to send.
  }

  // The patch goes onto the row as it is now, under the settings lock (not op_lock, which a
  // tool run may hold for a minute), so neither it nor the engine's own changes undo the other,
  // and keep-awake follows the stored rows in the order they are stored.
  const SavedSettings saved = update_settings(engine, [&](Settings& fresh) {
    const Settings before = fresh;
    fresh = patched(before, patch);
    if (fresh.keep_awake != before.keep_awake) {
      set_keep_awake(engine, fresh.keep_awake && fresh.want_hosting && fresh.mode == Mode::kHost);
    }
  });
  // Also when nothing was stored: the pass puts keep-awake back to what is.
  engine.monitor_wake.notify();
  if (!saved.ok()) return Error{fmt::format("Couldn't save the setting: {}.", *saved.error)};
  return saved.stored;
}

}  // namespace

Result<Settings> apply_settings_patch(Engine& engine, const SettingsPatch& patch) {
  if (!may_run_the_tool(patch)) return apply_patch(engine, patch);
  // Patches that may run the tool take turns from their read to their store: a quick second
  // flip of a switch starts from the first one's result, and its call follows the first's, so
  // the last flip is what is stored and what the tool ends with.
  OpGuard turn(engine.patch_turn);
  return apply_patch(engine, patch);
}

}  // namespace tavilon
