// Publishing the Snapshot, the busy text, quiet windows, notifications and log entries.
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/internal.h"

namespace tavilon {

Snapshot copy_snapshot(Engine& engine) {
  MutexLock lock(engine.snapshot_mutex);
  return engine.current_snapshot;
}

Result<void> emit_snapshot(Shell& shell, const Snapshot& snapshot) {
  std::string json;
  // About what a device and a gateway take, so a large tailnet's text is not regrown.
  json.reserve(4096 + 320 * snapshot.devices.size() + 256 * snapshot.gateways.size());
  // A tick's second publish and the busy texts carry the same lists: their text is reused.
  serialize_snapshot_reusing_lists(snapshot, json);
  return shell.emit("snapshot", std::move(json));
}

namespace {

Snapshot change_locked(Engine& engine, const std::function<void(Snapshot&)>& change) {
  MutexLock lock(engine.snapshot_mutex);
  change(engine.current_snapshot);
  // Stamped under the lock, so stamps follow the order of the changes.
  engine.current_snapshot.updated_at = engine.clock->wall_unix_ms();
  return engine.current_snapshot;
}

void emit_copy(Engine& engine, const Snapshot& copy) {
  (void)emit_snapshot(*engine.shell, copy);
  engine.shell->update_tray(copy);
}

// The settings lock is held from the read to the Snapshot change, so a later writer's settings
// always reach the Snapshot after an earlier writer's. With `copy`, the Snapshot is copied
// there for the caller to emit.
Settings save_settings(Engine& engine, const std::function<void(Settings&)>& change,
                       std::optional<Snapshot>* copy) {
  MutexLock settings_lock(engine.settings_mutex);
  const Settings before = engine.db->load_settings();
  Settings after = before;
  change(after);
  if (after != before) (void)engine.db->write_settings(after);
  MutexLock lock(engine.snapshot_mutex);
  engine.current_snapshot.mode = after.mode;
  engine.current_snapshot.settings = after;
  engine.current_snapshot.updated_at = engine.clock->wall_unix_ms();
  if (copy) *copy = engine.current_snapshot;
  return after;
}

}  // namespace

void publish(Engine& engine, const std::function<void(Snapshot&)>& change) {
  emit_copy(engine, change_locked(engine, change));
}

void set_busy(Engine& engine, std::optional<std::string> text) {
  publish(engine, [&](Snapshot& s) { s.busy = std::move(text); });
}

void quiet_for(Engine& engine, uint64_t seconds) {
  const Instant deadline = engine.clock->monotonic() + std::chrono::seconds(seconds);
  engine.runtime.set_quiet_until(deadline);
}

void notify_user(Engine& engine, std::string_view title, std::string_view body) {
  if (!engine.db->load_settings().notifications) return;
  (void)engine.shell->notify(title, body);
}

void log_event(Engine& engine, std::string_view level, std::string_view message) {
  engine.db->insert_event(level, message);
  (void)engine.shell->emit("event-logged", "null");
}

Settings update_settings(Engine& engine, const std::function<void(Settings&)>& change) {
  std::optional<Snapshot> copy;
  Settings settings = save_settings(engine, change, &copy);
  emit_copy(engine, *copy);
  return settings;
}

Settings sync_settings(Engine& engine, const std::function<void(Settings&)>& change) {
  return save_settings(engine, change, nullptr);
}

}  // namespace tavilon
