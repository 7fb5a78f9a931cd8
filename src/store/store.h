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
// An activity-log entry or a session row waits no longer than this: it is dropped rather than
// hold the connection, and a settings change the user waits for behind it, for a whole
// kBusyTimeout of its own.
inline constexpr std::chrono::milliseconds kEntryBusyTimeout = std::chrono::milliseconds(500);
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
  std::chrono::milliseconds entry_busy_timeout = kEntryBusyTimeout;
};

// Why the database took no change, as the user reads it after "Couldn't save the setting: ":
// another program holds its lock, the disk is full, the file cannot be written by this account,
// or it is damaged. `path` is the database file; `sys_errno` the system's error behind `code`.
std::string store_failure_words(int code, int sys_errno, const std::string& path);

// Why the program cannot start on the database at `path`, and what the user can do about it:
// one sentence or two, naming the file.
std::string store_start_failure(int code, int sys_errno, const std::string& path);

class Store {
 public:
  // Opens (and creates when missing) the database file. Runs no statement. On failure the
  // text is store_start_failure's.
  static Result<std::unique_ptr<Store>> open(const std::string& path, StoreOptions options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs kSchemaScript statement by statement; the first failing one stops it, with
  // store_start_failure's text. A table this version cannot write into (a newer version's, with
  // a column it does not fill) is then kept under a name of its own and made anew with the rows
  // copied, so the program records again; so is a log that quick_check finds damaged, without
  // its rows. schema_notes() says so.
  Result<void> run_schema();
  // What run_schema set right, as sentences for the user.
  std::vector<std::string> schema_notes();

  // Stores one entry and trims the log to its newest kEventCap entries; false when the entry
  // was not stored.
  bool insert_event(std::string_view level, std::string_view message);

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

  // The stored settings, or the defaults when there are none, and for each field that cannot be
  // read. Kept from the last read while no connection has written since: another connection's
  // commit shows in SQLite's data_version, this one's own writes drop the copy.
  Settings load_settings();
  // The settings row as read, with what could not be taken from it (defaults when there is
  // none; a value that is no text could not be read at all); store_failure_words' text when the
  // table cannot be read.
  Result<StoredSettings> read_settings();
  // Writes `settings` over the row, keeping the members this version could not read. A row
  // that could not be read whole is first kept, byte for byte, as a row of its own, in the same
  // transaction: its key is returned (else nothing). Fails with store_failure_words' text,
  // having changed nothing.
  Result<std::optional<std::string>> write_settings(const Settings& settings);

  // While the database takes no changes (two writes in a row failed, or one because this
  // account cannot write it): why, in store_failure_words' words. Taken alone, so any thread
  // may ask while another waits on the database.
  std::optional<std::string> write_trouble();

  // The database file.
  const std::string& path() const { return path_; }

 private:
  Store(sqlite3* db, StoreOptions options);

  // The statement for `sql` (a literal, cached by its address), prepared on first use and kept:
  // the monitor runs the same few every tick. Null when it cannot be prepared.
  sqlite3_stmt* prepared(const char* sql) TV_REQUIRES(mu_);
  // The last failure of the connection, in store_failure_words' and store_start_failure's words.
  std::string failure_words() TV_REQUIRES(mu_);
  Error start_failure() TV_REQUIRES(mu_);
  // Notes what a write's step answered, for write_trouble; `stored`: whether a success stored
  // anything (a commit's does; a transaction's start or an update of no row does not).
  bool note_write(int rc, bool stored = true) TV_REQUIRES(mu_);
  // Runs `sql` (a literal, kept prepared) to its end; its answer.
  int run_sql(const char* sql) TV_REQUIRES(mu_);
  Result<StoredSettings> read_settings_locked() TV_REQUIRES(mu_);
  Result<std::optional<std::string>> write_settings_locked(const Settings& settings)
      TV_REQUIRES(mu_);
  // The tables of kSchemaScript that this version cannot write into, set aside (see
  // run_schema).
  Result<void> set_aside_unwritable_tables() TV_REQUIRES(mu_);
  // Whether `table` has a newer version's column that an insert of `columns` leaves empty.
  bool newer_columns(const char* table, const char* columns) TV_REQUIRES(mu_);
  // Whether quick_check finds `table` damaged. Asked of the logs only: their rows may be given
  // up, the settings' are read as far as they can be.
  bool damaged(const char* table) TV_REQUIRES(mu_);

  Mutex mu_;  // the connection's: taken alone, for one statement or one read-modify-write
  sqlite3* const db_ TV_GUARDED_BY(mu_);
  const std::string path_;  // the database file, as the user's sentences name it
  const StoreOptions options_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_ TV_GUARDED_BY(mu_);
  // The last settings read and the data_version they were read at.
  std::optional<Settings> settings_copy_ TV_GUARDED_BY(mu_);
  int64_t settings_version_ TV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> schema_notes_ TV_GUARDED_BY(mu_);

  // Taken alone, or inside mu_: how the latest writes went.
  Mutex health_mu_;
  int failed_writes_ TV_GUARDED_BY(health_mu_) = 0;  // in a row
  bool lasting_failure_ TV_GUARDED_BY(health_mu_) = false;
  bool failure_busy_ TV_GUARDED_BY(health_mu_) = false;  // another program held the lock
  std::string failure_ TV_GUARDED_BY(health_mu_);
};

// Store::open followed by run_schema: what start-up needs before anything else.
Result<std::unique_ptr<Store>> open_store(const std::string& path, StoreOptions options = {});

// {"id":..,"ts":..,"level":..,"message":..}
void serialize_log_event(JsonWriter& writer, const LogEvent& event);
// A JSON array of entries, appended to `out`.
void serialize_log_events(const std::vector<LogEvent>& events, std::string& out);

}  // namespace tavilon
