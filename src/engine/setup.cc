// The engine's part of start-up.
#include <fmt/format.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/state.h"
#include "records/version.h"

namespace tavilon {

namespace {

// What the log says of a settings row that could be read only in part.
std::optional<std::string> partly_read(const StoredSettings& read) {
  if (read.damaged) {
    return "Tavilon's saved settings could not be read whole: what could be read stands, the "
           "rest takes the defaults, and the text as it was is kept aside before a setting is "
           "next saved.";
  }
  if (read.unread.empty()) return std::nullopt;
  return fmt::format(
      "Tavilon can't read the saved value of {} (a newer version's, or damaged): until you change "
      "it, it takes its default, and the saved value is kept.",
      fmt::join(read.unread, ", "));
}

}  // namespace

std::shared_ptr<Engine> build_engine(EngineParts parts) {
  // Stored before the Engine exists, so nothing is emitted for it.
  (void)parts.store->insert_event("info", std::string("Tavilon ") + kAppVersion + " started.");
  const Result<StoredSettings> read = parts.store->read_settings();
  Settings settings = read ? read->settings : Settings{};
  // Said once on the page, and in the log below.
  StoreNotes notes{store_trouble_text(parts.store->write_trouble()), parts.store->schema_notes()};
  if (!read) {
    notes.notices.push_back(fmt::format(
        "Tavilon couldn't read its saved settings: {}. It uses the default settings; to start "
        "afresh, quit Tavilon and move the file aside.",
        read.error()));
  }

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
    s.store = notes;
  }
  engine->memory.set_started_at(engine->clock->monotonic());
  for (const std::string& notice : notes.notices) log_event(*engine, "warn", notice);
  if (const auto partly = read ? partly_read(*read) : std::nullopt) {
    log_event(*engine, "warn", *partly);
  }
  if (notes.trouble) log_event(*engine, "warn", *notes.trouble);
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
