// Publishing the Snapshot, the busy text, quiet windows, notifications and log entries.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "engine/pass.h"

namespace tavilon {

namespace {

// The database began or ceased to take changes: the log's entry for it.
struct StoreNews {
  const char* level;
  std::string message;
};

// One change of the Snapshot as it leaves the lock.
struct Published {
  uint64_t sequence = 0;
  Snapshot copy;
  bool to_page = false;
  std::optional<StoreNews> store_news;
};

// Whether the page has all of `snapshot` but its stamp.
bool page_has(Engine& engine, const Snapshot& snapshot) TV_REQUIRES(engine.snapshot_mutex) {
  if (!engine.page_snapshot) return false;
  Snapshot stamped = snapshot;  // its lists are shared, not copied
  stamped.updated_at = engine.page_snapshot->updated_at;
  return stamped == *engine.page_snapshot;
}

// Stamped and numbered under the lock, so stamps and numbers follow the order of the changes.
// Until a pass has looked for the tool the page is sent nothing: it would show the install step.
// Nor is it sent what it has but for the stamp (a pass that found everything as before): a
// large tailnet's text and the window's copies of it would cost as much again. `sent`: the
// caller sends the change (sync_settings leaves it to a later publish).
// Every change also brings the database's trouble up to date: a database that takes no changes
// is said once, when that begins, and again when it ends.
Published change_locked(Engine& engine, const std::function<void(Snapshot&)>& change,
                        bool sent = true) TV_REQUIRES(engine.snapshot_mutex) {
  change(engine.current_snapshot);
  std::optional<StoreNews> store_news;
  std::optional<std::string> trouble = store_trouble_text(engine.db->write_trouble());
  if (std::optional<std::string>& shown = engine.current_snapshot.store.trouble; trouble != shown) {
    store_news = trouble ? StoreNews{"warn", *trouble}
                         : StoreNews{"info", "Tavilon can save changes again."};
    shown = std::move(trouble);
  }
  engine.current_snapshot.updated_at = engine.clock->wall_unix_ms();
  const bool to_page = sent && engine.page_listens && !engine.current_snapshot.tailscale.unknown &&
                       !page_has(engine, engine.current_snapshot);
  if (to_page) engine.page_snapshot = engine.current_snapshot;
  return {++engine.snapshot_sequence, engine.current_snapshot, to_page, std::move(store_news)};
}

void tell(Engine& engine, const std::optional<StoreNews>& news) {
  if (news) log_event(engine, news->level, news->message);
}

// The text is written only for a page that listens: a program in the tray writes none.
void send(Engine& engine, const Published& published) {
  if (published.to_page) {
    engine.shell->emit_snapshot(published.sequence, snapshot_text(published.copy));
  }
  engine.shell->update_tray(published.sequence, published.copy);
  tell(engine, published.store_news);
}

// The settings lock is held from the read to the Snapshot change, so a later writer's settings
// always reach the Snapshot after an earlier writer's. With `published`, the change is handed
// out there for the caller to send.
SavedSettings save_settings(Engine& engine, const std::function<void(Settings&)>& change,
                            std::optional<Published>* published) {
  MutexLock settings_lock(engine.settings_mutex);
  const Settings before = engine.db->load_settings();
  Settings after = before;
  change(after);
  SavedSettings saved{std::move(after), std::nullopt};
  if (saved.stored != before) {
    auto written = engine.db->write_settings(saved.stored);
    if (!written) {
      saved = {before, written.error()};
    } else if (*written) {
      log_event(engine, "warn",
                fmt::format("Tavilon's saved settings could not be read whole. Before saving over "
                            "them it kept them, as they were, as the row '{}' of the settings "
                            "table in {}.",
                            **written, engine.db->path()));
    }
  }
  std::optional<Published> out;
  {
    MutexLock lock(engine.snapshot_mutex);
    out = change_locked(
        engine,
        [&](Snapshot& s) {
          s.mode = saved.stored.mode;
          s.settings = saved.stored;
        },
        published != nullptr);
  }
  if (published) {
    *published = std::move(out);
  } else {
    tell(engine, out->store_news);
  }
  return saved;
}

}  // namespace

Snapshot copy_snapshot(Engine& engine) {
  MutexLock lock(engine.snapshot_mutex);
  return engine.current_snapshot;
}

std::string snapshot_text(const Snapshot& snapshot) {
  std::string json;
  // A tick's second publish and the busy texts carry the same lists: their text is reused.
  serialize_snapshot_reusing_lists(snapshot, json);
  return json;
}

Result<std::string> snapshot_for_page(Engine& engine) {
  uint64_t sequence = 0;
  Snapshot copy;
  {
    MutexLock lock(engine.snapshot_mutex);
    // Set with the copy: a change after it finds the page listening and sends it the text.
    engine.page_listens = true;
    // The page keeps its loading state; the first pass's publish brings it the Snapshot.
    if (engine.current_snapshot.tailscale.unknown) return Error{"Tavilon is still starting."};
    sequence = engine.snapshot_sequence;
    copy = engine.current_snapshot;
    engine.page_snapshot = copy;
  }
  engine.shell->page_has_snapshot(sequence);
  return snapshot_text(copy);
}

void publish(Engine& engine, const std::function<void(Snapshot&)>& change) {
  std::optional<Published> published;
  {
    MutexLock lock(engine.snapshot_mutex);
    published = change_locked(engine, change);
  }
  send(engine, *published);
}

void set_busy(Engine& engine, std::optional<std::string> text) {
  publish(engine, [&](Snapshot& s) { s.busy = std::move(text); });
}

void quiet_for(Engine& engine, std::chrono::seconds period) {
  const Instant deadline = engine.clock->monotonic() + period;
  engine.memory.set_quiet_until(deadline);
}

void notify_user(Engine& engine, std::string_view title, std::string_view body) {
  if (!engine.db->load_settings().notifications) return;
  engine.notices.send(engine.shell, std::string(title), std::string(body));
}

void log_event(Engine& engine, std::string_view level, std::string_view message) {
  // An entry the database does not take goes to the standard error, the session's own log.
  if (!engine.db->insert_event(level, message)) {
    std::fprintf(stderr, "tavilon: %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
                 static_cast<int>(message.size()), message.data());
  }
  (void)engine.shell->emit("event-logged", "null");
}

std::optional<std::string> store_trouble_text(const std::optional<std::string>& words) {
  if (!words) return std::nullopt;
  return fmt::format(
      "Tavilon can't save changes: {}. Until it can, changed settings are not kept and the "
      "activity log records nothing.",
      *words);
}

SavedSettings update_settings(Engine& engine, const std::function<void(Settings&)>& change) {
  std::optional<Published> published;
  SavedSettings saved = save_settings(engine, change, &published);
  send(engine, *published);
  return saved;
}

SavedSettings sync_settings(Engine& engine, const std::function<void(Settings&)>& change) {
  return save_settings(engine, change, nullptr);
}

}  // namespace tavilon
