// Publishing the Snapshot, the busy text, quiet windows, notifications and log entries.
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/internal.h"

namespace tavilon {

Snapshot snapshot_locked(Engine& engine) {
  std::lock_guard<std::mutex> lock(engine.snapshot_mutex);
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

void publish(Engine& engine, const std::function<void(Snapshot&)>& change) {
  const int64_t now = engine.clock->wall_unix_ms();
  Snapshot copy;
  {
    std::lock_guard<std::mutex> lock(engine.snapshot_mutex);
    change(engine.current_snapshot);
    engine.current_snapshot.updated_at = now;
    copy = engine.current_snapshot;
  }
  (void)emit_snapshot(*engine.shell, copy);
  engine.shell->update_tray(copy);
}

void set_busy(Engine& engine, std::optional<std::string> text) {
  publish(engine, [&](Snapshot& s) { s.busy = std::move(text); });
}

void quiet_for(Engine& engine, uint64_t seconds) {
  const Instant deadline = engine.clock->monotonic() + std::chrono::seconds(seconds);
  std::lock_guard<std::mutex> lock(engine.runtime_mutex);
  engine.runtime.quiet_until = deadline;
}

void notify_user(Engine& engine, std::string_view title, std::string_view body) {
  if (!engine.db->load_settings().notifications) return;
  (void)engine.shell->notify(title, body);
}

void log_event(Engine& engine, std::string_view level, std::string_view message) {
  engine.db->insert_event(level, message);
  (void)engine.shell->emit("event-logged", "null");
}

void store_settings(Engine& engine, Settings settings) {
  (void)engine.db->write_settings(settings);
  publish(engine, [&](Snapshot& s) {
    s.mode = settings.mode;
    s.settings = std::move(settings);
  });
}

}  // namespace tavilon
