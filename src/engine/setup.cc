// The engine's part of start-up.
#include <string>
#include <thread>
#include <utility>

#include "engine/state.h"
#include "records/version.h"

namespace tavilon {

std::shared_ptr<Engine> build_engine(EngineParts parts) {
  // Stored before the Engine exists, so nothing is emitted for it.
  parts.store->insert_event("info", std::string("Tavilon ") + kAppVersion + " started.");
  Settings settings = parts.store->load_settings();

  auto engine = std::make_shared<Engine>();
  engine->shell = std::move(parts.shell);
  engine->clock = std::move(parts.clock);
  engine->services = std::move(parts.services);
  engine->keep_awake = std::move(parts.keep_awake);
  engine->account = std::move(parts.account);
  engine->db = std::move(parts.store);
  {
    MutexLock lock(engine->snapshot_mutex);
    Snapshot& s = engine->current_snapshot;
    s.tailscale.unknown = true;
    s.mode = settings.mode;
    s.settings = std::move(settings);
    s.desktop = std::move(parts.desktop);
  }
  engine->memory.set_started_at(engine->clock->monotonic());
  return engine;
}

void ask_for_api_key(std::shared_ptr<Engine> engine) {
  std::thread([engine = std::move(engine)] {
    const bool has_api_key = engine->services->load_api_token().has_value();
    // False is what the Snapshot starts with: only a stored token is news.
    if (has_api_key) publish(*engine, [](Snapshot& s) { s.has_api_key = true; });
  }).detach();
}

void publish_first_snapshot(Engine& engine, bool autostart) {
  publish(engine, [&](Snapshot& s) { s.autostart = autostart; });
}

}  // namespace tavilon
