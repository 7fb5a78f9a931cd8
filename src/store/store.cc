#include "store/store.h"

#include <sqlite3.h>

#include <chrono>

#include "json/writer.h"

namespace tavilon {

const char kSchemaScript[] =
    "PRAGMA journal_mode=WAL;\n"
    "             CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT "
    "NULL);\n"
    "             CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts "
    "INTEGER NOT NULL, level TEXT NOT NULL, message TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kind TEXT NOT NULL, target TEXT NOT NULL, started INTEGER NOT NULL, ended INTEGER);\n"
    "             CREATE INDEX IF NOT EXISTS events_ts ON events(ts);";

namespace {

// One use of a cached prepared statement: reset, with its values unbound, on scope exit, so
// the next use starts clean and no read stays open.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  bool bind(int index, int64_t value) {
    return ok() && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
  }
  bool bind(int index, std::string_view value) {
    return ok() && sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int step() { return ok() ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

  bool is_int(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
  bool is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }
  int64_t int_at(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text_at(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(text ? text : "", sqlite3_column_bytes(stmt_, column));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs a statement that returns no rows; true when it completed.
bool run(sqlite3_stmt* prepared, std::initializer_list<int64_t> ints = {}) {
  Statement stmt(prepared);
  int index = 1;
  for (const int64_t value : ints) {
    if (!stmt.bind(index++, value)) return false;
  }
  return stmt.step() == SQLITE_DONE;
}

}  // namespace

int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, StoreOptions options) {
  if (path.find('\0') != std::string::npos) {
    return Error{"the database path contains a NUL character: " + replace_invalid_utf8(path)};
  }
  if (!is_valid_utf8(path)) {
    return Error{"the database path is not valid UTF-8: " + replace_invalid_utf8(path)};
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if ((rc & 0xFF) == SQLITE_CANTOPEN) text += ": " + path;
    sqlite3_close_v2(db);
    return Error{text};
  }
  if (sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return Error{text};
  }
  return std::unique_ptr<Store>(new Store(db, std::move(options)));
}

Store::Store(sqlite3* db, StoreOptions options) : db_(db), options_(std::move(options)) {}

Store::~Store() {
  for (const auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* Store::prepared(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;  // not kept: the next use tries again
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

Result<void> Store::run_schema() {
  MutexLock lock(mu_);
  settings_copy_.reset();
  const char* next = kSchemaScript;
  while (*next != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, next, -1, &raw, &tail) != SQLITE_OK) {
      return Error{sqlite3_errmsg(db_)};
    }
    next = tail;
    if (raw == nullptr) continue;  // only white space was left
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    sqlite3_finalize(raw);
    if (rc != SQLITE_DONE) return Error{sqlite3_errmsg(db_)};
  }
  return {};
}

void Store::insert_event(std::string_view level, std::string_view message) {
  MutexLock lock(mu_);
  const int64_t now = options_.now();
  {
    Statement insert(prepared("INSERT INTO events (ts, level, message) VALUES (?1, ?2, ?3)"));
    if (insert.bind(1, now) && insert.bind(2, level) && insert.bind(3, message)) insert.step();
  }
  // Also after a failed insert: the cap must hold whatever happened before.
  run(prepared("DELETE FROM events WHERE id <= (SELECT MAX(id) FROM events) - ?1"), {kEventCap});
}

std::vector<LogEvent> Store::query_events(int64_t limit) {
  MutexLock lock(mu_);
  std::vector<LogEvent> events;
  Statement select(prepared("SELECT id, ts, level, message FROM events ORDER BY id DESC LIMIT ?1"));
  if (!select.bind(1, limit)) return events;
  while (select.step() == SQLITE_ROW) {
    // A row edited by hand into the wrong kinds is left out; the rest still show.
    if (!select.is_int(0) || !select.is_int(1) || !select.is_text(2) || !select.is_text(3)) {
      continue;
    }
    events.push_back({select.int_at(0), select.int_at(1), select.text_at(2), select.text_at(3)});
  }
  return events;
}

Result<void> Store::clear_events() {
  MutexLock lock(mu_);
  if (!run(prepared("DELETE FROM events"))) return Error{sqlite3_errmsg(db_)};
  return {};
}

int64_t Store::begin_session(std::string_view kind, std::string_view target) {
  std::optional<Session> open;
  {
    MutexLock lock(mu_);
    Statement select(
        prepared("SELECT id, kind, target, started, ended FROM sessions WHERE kind = ?1 AND "
                 "ended IS NULL ORDER BY id DESC LIMIT 1"));
    if (select.bind(1, kind) && select.step() == SQLITE_ROW && select.is_int(0) &&
        select.is_text(1) && select.is_text(2) && select.is_int(3) &&
        (select.is_int(4) || sqlite3_column_type(select.get(), 4) == SQLITE_NULL)) {
      open = Session{select.int_at(0), select.text_at(1), select.text_at(2), select.int_at(3),
                     std::nullopt};
      if (select.is_int(4)) open->ended = select.int_at(4);
    }
  }
  if (open && open->target == target) return open->started;
  if (open) end_session(kind);
  // Read after closing, so the new start is never before the old end.
  const int64_t now = options_.now();
  MutexLock lock(mu_);
  Statement insert(prepared("INSERT INTO sessions (kind, target, started) VALUES (?1, ?2, ?3)"));
  if (insert.bind(1, kind) && insert.bind(2, target) && insert.bind(3, now)) insert.step();
  return now;
}

void Store::end_session(std::string_view kind) {
  MutexLock lock(mu_);
  const int64_t now = options_.now();
  Statement update(prepared("UPDATE sessions SET ended = ?1 WHERE kind = ?2 AND ended IS NULL"));
  if (update.bind(1, now) && update.bind(2, kind)) update.step();
}

std::vector<Session> Store::list_sessions() {
  MutexLock lock(mu_);
  std::vector<Session> sessions;
  Statement select(prepared("SELECT id, kind, target, started, ended FROM sessions ORDER BY id"));
  while (select.step() == SQLITE_ROW) {
    Session s{select.int_at(0), select.text_at(1), select.text_at(2), select.int_at(3),
              std::nullopt};
    if (select.is_int(4)) s.ended = select.int_at(4);
    sessions.push_back(std::move(s));
  }
  return sessions;
}

Settings Store::load_settings() {
  MutexLock lock(mu_);
  // Read before the row: a commit landing between the two then only costs one more read.
  std::optional<int64_t> version;
  {
    Statement pragma(prepared("PRAGMA data_version"));
    if (pragma.step() == SQLITE_ROW) version = pragma.int_at(0);
  }
  if (version && settings_copy_ && *version == settings_version_) return *settings_copy_;

  Settings settings;
  bool answered = false;  // a row, or surely none; a failure is tried again next time
  {
    Statement select(prepared("SELECT value FROM settings WHERE key = 'app'"));
    const int rc = select.step();
    if (rc == SQLITE_ROW && select.is_text(0)) settings = parse_settings(select.text_at(0));
    answered = rc == SQLITE_ROW || rc == SQLITE_DONE;
  }
  settings_copy_.reset();
  if (version && answered) {
    settings_copy_ = settings;
    settings_version_ = *version;
  }
  return settings;
}

Result<void> Store::write_settings(const Settings& settings) {
  MutexLock lock(mu_);
  // Our own commits leave data_version as it was.
  settings_copy_.reset();
  const std::string text = settings_json(settings);
  Statement upsert(
      prepared("INSERT INTO settings (key, value) VALUES ('app', ?1) ON CONFLICT(key) DO "
               "UPDATE SET value = excluded.value"));
  if (!upsert.bind(1, text) || upsert.step() != SQLITE_DONE) return Error{sqlite3_errmsg(db_)};
  return {};
}

Result<std::unique_ptr<Store>> open_store(const std::string& path, StoreOptions options) {
  auto store = Store::open(path, std::move(options));
  if (!store) return store;
  if (auto schema = (*store)->run_schema(); !schema) return Error{schema.error()};
  return store;
}

void serialize_log_event(JsonWriter& w, const LogEvent& event) {
  w.begin_object();
  w.field("id", event.id);
  w.field("ts", event.ts);
  w.field("level", event.level);
  w.field("message", event.message);
  w.end_object();
}

void serialize_log_events(const std::vector<LogEvent>& events, std::string& out) {
  JsonWriter w(out);
  w.begin_array();
  for (const LogEvent& event : events) serialize_log_event(w, event);
  w.end_array();
}

}  // namespace tavilon
