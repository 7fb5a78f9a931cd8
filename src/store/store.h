// The local SQLite store: the user's settings, the activity log and the session history.
// One Store holds the process's one connection behind its own mutex; every operation takes
// that mutex itself and holds it only for its own statements.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "locks/thread_safety.h"
#include "records/result.h"
#include "records/settings.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavilon {

class JsonWriter;

// Another process may hold the database's lock for a moment (an instance still quitting, a tool
// reading the file); a statement waits this long for it, then fails.
inline constexpr std::chrono::milliseconds kBusyTimeout = std::chrono::seconds(5);
// The activity log keeps this many of its newest entries.
inline constexpr int64_t kEventCap = 5000;

// Runs at every start; the IF NOT EXISTS clauses leave existing data alone.
extern const char kSchemaScript[];

// One activity-log entry as read back.
struct LogEvent {
  int64_t id = 0;
  int64_t ts = 0;  // Unix milliseconds
  std::string level;
  std::string message;

  bool operator==(const LogEvent&) const = default;
};

// One sessions row as read back.
struct Session {
  int64_t id = 0;
  std::string kind;  // "host" or "client"
  std::string target;
  int64_t started = 0;
  std::optional<int64_t> ended;

  bool operator==(const Session&) const = default;
};

// Current wall-clock time in whole Unix milliseconds.
int64_t unix_millis_now();

using MillisClock = std::function<int64_t()>;

struct StoreOptions {
  std::chrono::milliseconds busy_timeout = kBusyTimeout;
  MillisClock now = unix_millis_now;  // tests fix times here
};

class Store {
 public:
  // Opens (and creates when missing) the database file. Runs no statement. On failure the
  // text is SQLite's message, and for a file that cannot be opened ": " and the path follow.
  static Result<std::unique_ptr<Store>> open(const std::string& path, StoreOptions options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs kSchemaScript statement by statement; the first failing one stops it.
  Result<void> run_schema();

  // Stores one entry and trims the log to its newest kEventCap entries. Failures are ignored.
  void insert_event(std::string_view level, std::string_view message);

  // Newest first, at most `limit` entries; a negative limit means all. Rows that cannot be
  // read as an entry are skipped; any other failure gives the entries read so far.
  std::vector<LogEvent> query_events(int64_t limit);

  // Empties the activity log; entry numbers are not reused afterwards.
  Result<void> clear_events();

  // Keeps the open session of `kind` when it is for `target`, otherwise closes it and opens a
  // new one. Returns the session's start time; failures are ignored.
  int64_t begin_session(std::string_view kind, std::string_view target);
  // Closes every open session of `kind`. Failures are ignored.
  void end_session(std::string_view kind);
  // Every sessions row, oldest first; empty on failure. For inspection and tests.
  std::vector<Session> list_sessions();

  // The stored settings, or the defaults when there are none or they cannot be read. Kept
  // from the last read while no connection has written since: another connection's commit
  // shows in SQLite's data_version, this one's own writes drop the copy.
  Settings load_settings();
  Result<void> write_settings(const Settings& settings);

 private:
  Store(sqlite3* db, StoreOptions options);

  // The statement for `sql` (a literal, cached by its address), prepared on first use and kept:
  // the monitor runs the same few every tick. Null when it cannot be prepared.
  sqlite3_stmt* prepared(const char* sql) TV_REQUIRES(mu_);

  Mutex mu_;  // the connection's: taken alone, for one statement or one read-modify-write
  sqlite3* const db_ TV_GUARDED_BY(mu_);
  const StoreOptions options_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_ TV_GUARDED_BY(mu_);
  // The last settings read and the data_version they were read at.
  std::optional<Settings> settings_copy_ TV_GUARDED_BY(mu_);
  int64_t settings_version_ TV_GUARDED_BY(mu_) = 0;
};

// Store::open followed by run_schema: what start-up needs before anything else.
Result<std::unique_ptr<Store>> open_store(const std::string& path, StoreOptions options = {});

// {"id":..,"ts":..,"level":..,"message":..}
void serialize_log_event(JsonWriter& writer, const LogEvent& event);
// A JSON array of entries, appended to `out`.
void serialize_log_events(const std::vector<LogEvent>& events, std::string& out);

}  // namespace tavilon
