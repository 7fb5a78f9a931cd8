// The engine's part of start-up.
#include <string>

#include "engine/engine.h"
#include "records/version.h"

namespace tavilon {

std::shared_ptr<Engine> build_engine(EngineParts parts) {
  // Stored before the Engine exists, so nothing is emitted for it.
  parts.store->insert_event("info", std::string("Tavilon ") + kAppVersion + " started.");
  Settings settings = parts.store->load_settings();
  const bool has_api_key = parts.services->load_api_token().has_value();

  auto engine = std::make_shared<Engine>();
  engine->shell = std::move(parts.shell);
  engine->clock = std::move(parts.clock);
  engine->services = std::move(parts.services);
  engine->keep_awake = std::move(parts.keep_awake);
  engine->db = std::move(parts.store);
  {
    MutexLock lock(engine->snapshot_mutex);
    Snapshot& s = engine->current_snapshot;
    s.mode = settings.mode;
    s.settings = std::move(settings);
    s.has_api_key = has_api_key;
    s.desktop = std::move(parts.desktop);
  }
  engine->runtime.set_started_at(engine->clock->monotonic());
  return engine;
}

void publish_first_snapshot(Engine& engine, bool autostart) {
  publish(engine, [&](Snapshot& s) { s.autostart = autostart; });
}

}  // namespace tavilon
