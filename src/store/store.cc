/*
 * Keeps the program's settings, activity log and session history in one SQLite database, and turns
 * SQLite's failures into sentences for the user. Store::open makes the connection, and open_store
 * then runs run_schema, which creates missing tables and sets aside tables that are damaged or
 * that a newer version wrote. Later methods take mu_, fetch a cached statement through prepared()
 * and use it through a scoped Statement that resets it. Writes report to note_write, which counts
 * failures under health_mu_ so that write_trouble can tell a passing hitch from lasting trouble.
 * load_settings keeps a copy of the settings tied to SQLite's data_version, so unchanged settings
 * are not read again.
 */
#include "store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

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
  // A null statement comes from a failed prepare: every bind then fails, step answers
  // SQLITE_MISUSE and the destructor does nothing.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() {
    if (stmt_ == nullptr) return;
    // Resetting ends any read still open, and clearing the bindings keeps one use's values out of
    // the next use of the same cached statement.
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
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    return ok() && sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int step() { return ok() ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

  bool is_int(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
  bool is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }
  int64_t int_at(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text_at(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The text is fetched before its byte count, so the count matches that text; a NULL column
    // gives an empty string.
    return std::string(text ? text : "", sqlite3_column_bytes(stmt_, column));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A busy wait of its own for the statements of one scope.
class BusyWait {
 public:
  // The connection's busy timeout becomes `wait` for this scope, and `after` is put back when the
  // scope ends.
  BusyWait(sqlite3* db, std::chrono::milliseconds wait, std::chrono::milliseconds after)
      : db_(db), after_(after) {
    sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
  }
  ~BusyWait() { sqlite3_busy_timeout(db_, static_cast<int>(after_.count())); }
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

 private:
  sqlite3* db_;
  std::chrono::milliseconds after_;
};

// Runs a statement that returns no rows; true when it completed.
bool run(sqlite3_stmt* prepared, std::initializer_list<int64_t> ints = {}) {
  Statement stmt(prepared);
  // Integers are bound in order from index 1, and the first failed bind returns false without a
  // step.
  int index = 1;
  for (const int64_t value : ints) {
    if (!stmt.bind(index++, value)) return false;
  }
  // Only SQLITE_DONE counts, so a statement that answers with a row does not count as completed.
  return stmt.step() == SQLITE_DONE;
}

enum class Trouble { kBusy, kFull, kNotWritable, kDamaged, kFolder, kCantOpen, kOther };

// Extended codes are reduced to their primary code. CANTOPEN and IOERR are then told apart by the
// system's errno: IOERR with ENOSPC is kFull, CANTOPEN with EISDIR is kFolder, and either one with
// EACCES is kNotWritable.
Trouble trouble_of(int code, int sys_errno) {
  const bool denied = sys_errno == EACCES || sys_errno == EPERM || sys_errno == EROFS;
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Trouble::kBusy;
    case SQLITE_FULL:
      return Trouble::kFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return Trouble::kNotWritable;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Trouble::kDamaged;
    case SQLITE_CANTOPEN:
      if (denied) return Trouble::kNotWritable;
      return sys_errno == EISDIR ? Trouble::kFolder : Trouble::kCantOpen;
    case SQLITE_IOERR:
      if (sys_errno == ENOSPC || sys_errno == EDQUOT) return Trouble::kFull;
      if (denied) return Trouble::kNotWritable;
      return Trouble::kOther;
    default:
      return Trouble::kOther;
  }
}

// SQLite's own words for what went wrong, with the system's where it names one.
std::string cause_text(int code, int sys_errno) {
  std::string text = sqlite3_errstr(code);
  // The system's reason is added after a colon only when an errno was recorded.
  if (sys_errno != 0) text += fmt::format(": {}", std::strerror(sys_errno));
  return text;
}

// The file a connection has open, else the path it was given.
std::string file_of(sqlite3* db, const std::string& given) {
  // The connection's own file name gives the full path, and a null or empty name falls back to the
  // path the caller gave.
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name && *name ? std::string(name) : given;
}

}  // namespace

// A short clause in lower case, meant to follow other words; kOther falls through to a sentence
// that carries SQLite's own cause.
std::string store_failure_words(int code, int sys_errno, const std::string& path) {
  switch (trouble_of(code, sys_errno)) {
    case Trouble::kBusy:
      return "another program is using Tavilon's database";
    case Trouble::kFull:
      return "the disk is full";
    case Trouble::kNotWritable:
      return fmt::format("Tavilon can't write its database at {}", path);
    case Trouble::kDamaged:
      return fmt::format("Tavilon's database at {} is damaged", path);
    case Trouble::kFolder:
    case Trouble::kCantOpen:
      return fmt::format("Tavilon can't open its database at {}", path);
    case Trouble::kOther:
      break;
  }
  return fmt::format("Tavilon's database at {} failed ({})", path, cause_text(code, sys_errno));
}

// Whole sentences that say what to do before the next start, each ending with kAgain.
std::string store_start_failure(int code, int sys_errno, const std::string& path) {
  constexpr const char* kAgain = "then start Tavilon again.";
  switch (trouble_of(code, sys_errno)) {
    case Trouble::kBusy:
      return fmt::format("Another program is using Tavilon's database at {}. Close it, {}", path,
                         kAgain);
    case Trouble::kFull:
      return fmt::format(
          "The disk that holds Tavilon's database at {} is full. Free some space, {}", path,
          kAgain);
    case Trouble::kNotWritable:
      return fmt::format(
          "Tavilon can't write its database at {}. Make its folder and files this account's "
          "again (sudo chown -R \"$USER\" {}), {}",
          path, std::filesystem::path(path).parent_path().string(), kAgain);
    case Trouble::kDamaged:
      return fmt::format(
          "Tavilon's database at {} is damaged ({}). Move the file aside (Tavilon then starts "
          "with its default settings and an empty activity log), {}",
          path, cause_text(code, 0), kAgain);
    case Trouble::kFolder:
      return fmt::format("Tavilon's database at {} is a folder. Move it aside, {}", path, kAgain);
    case Trouble::kCantOpen:
      return fmt::format(
          "Tavilon can't open its database at {} ({}). Check that its folder is there and is "
          "this account's, {}",
          path, cause_text(code, sys_errno), kAgain);
    case Trouble::kOther:
      break;
  }
  return fmt::format("Tavilon can't use its database at {} ({}). Move the file aside, {}", path,
                     cause_text(code, sys_errno), kAgain);
}

int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, StoreOptions options) {
  // A NUL would cut the path short at c_str(), and another file would then be opened.
  if (path.find('\0') != std::string::npos) {
    return Error{"the database path contains a NUL character: " + replace_invalid_utf8(path)};
  }
  if (!is_valid_utf8(path)) {
    return Error{"the database path is not valid UTF-8: " + replace_invalid_utf8(path)};
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI lets a "file:" path carry options, NOMUTEX leaves the connection's locking to
  // the Store's own mutex, and EXRESCODE makes the codes extended ones, which trouble_of reduces.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A busy timeout that cannot be set counts as a failed open. SQLite may hand back a connection
  // even when the open failed, so the codes are read from it and it is closed.
  if (rc != SQLITE_OK ||
      sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
    // With no connection, only the open's answer is known and there is no errno.
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    int sys_errno = db ? sqlite3_system_errno(db) : 0;
    // A file it could not make, SQLite then tries to open read-only, and says why that failed:
    // no such file. Why it could not be made is its folder's.
    if ((code & 0xFF) == SQLITE_CANTOPEN && sys_errno == ENOENT &&
        access(std::filesystem::path(path).parent_path().c_str(), W_OK) != 0 && errno != ENOENT) {
      sys_errno = errno;
    }
    std::string text = store_start_failure(code, sys_errno, file_of(db, path));
    // Closing a null connection does nothing, so this holds on both paths.
    sqlite3_close_v2(db);
    return Error{text};
  }
  // The Store owns the connection from here on and closes it in its destructor.
  return std::unique_ptr<Store>(new Store(db, std::move(options)));
}

Store::Store(sqlite3* db, StoreOptions options)
    : db_(db), path_(file_of(db, "")), options_(std::move(options)) {}

std::string Store::failure_words() {
  return store_failure_words(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_), path_);
}

Store::~Store() {
  // Every cached statement is finalized before the connection is closed.
  for (const auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// Each SQL text is prepared once with SQLITE_PREPARE_PERSISTENT and kept in statements_ for later
// calls with the same `sql`, until the Store is destroyed.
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

Error Store::start_failure() {
  return Error{
      store_start_failure(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_), path_)};
}

namespace {

// Runs the statements of `script` in turn; the first failure's answer stops it (its text stays
// the connection's). With `tables_only`, the script's pragmas are passed over: they may not
// run inside a transaction.
int run_script(sqlite3* db, const char* script, bool tables_only) {
  // Each prepare takes one statement and sets `tail` past it; a statement that will not prepare
  // stops the script with that code.
  const char* next = script;
  while (*next != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db, next, -1, &raw, &tail);
    if (prepared != SQLITE_OK) return prepared;
    next = tail;
    if (raw == nullptr) continue;  // only white space was left
    if (tables_only && std::string_view(sqlite3_sql(raw)).starts_with("PRAGMA")) {
      sqlite3_finalize(raw);
      continue;
    }
    int rc;
    // Rows a statement answers with are stepped past and ignored; journal_mode, for one, answers
    // with the mode.
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    // The statement's own failure stays the connection's after finalize.
    sqlite3_finalize(raw);
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

// A table of the schema: the columns this version writes, and what it holds, for the user.
struct SchemaTable {
  const char* name;
  const char* columns;
  const char* holds;
  bool record;  // a log, which a damaged table may be set aside from
};

// `columns` is both the list that newer_columns accepts and the list of columns copied into a new
// table. A settings table is never set aside as damaged, only when newer.
constexpr SchemaTable kSchemaTables[] = {
    {"settings", "key, value", "settings", false},
    {"events", "id, ts, level, message", "activity log", true},
    {"sessions", "id, kind, target, started, ended", "session history", true},
};

}  // namespace

Result<void> Store::run_schema() {
  MutexLock lock(mu_);
  // The schema step may replace the settings table, so the kept copy goes.
  settings_copy_.reset();
  if (run_script(db_, kSchemaScript, false) != SQLITE_OK) return start_failure();
  // A database this account cannot write keeps its tables as they are, and says so elsewhere.
  if (!set_aside_unwritable_tables()) run_sql("ROLLBACK");
  return {};
}

std::vector<std::string> Store::schema_notes() {
  MutexLock lock(mu_);
  // A copy, taken under mu_.
  return schema_notes_;
}

// Runs a cached statement to its end, skipping any rows. The answer is the last step's code:
// SQLITE_DONE on success, or SQLITE_MISUSE when the statement could not be prepared.
int Store::run_sql(const char* sql) {
  Statement stmt(prepared(sql));
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
  }
  return rc;
}

bool Store::newer_columns(const char* table, const char* columns) {
  // Selects the columns an insert must give a value for: NOT NULL, with no default, and not part
  // of the primary key. An insert that leaves out such a column is refused.
  Statement required(
      prepared("SELECT name FROM pragma_table_info(?1) WHERE \"notnull\" AND dflt_value IS NULL "
               "AND pk = 0"));
  if (!required.bind(1, std::string_view(table))) return false;
  // Commas on both sides make only whole names match: ", id, ts, level, message, " contains ", ts,
  // " but not ", t, ".
  const std::string ours = fmt::format(", {}, ", columns);
  bool newer = false;
  while (required.step() == SQLITE_ROW) {
    // One required column missing from our list is enough; a table that does not exist gives no
    // rows and so false.
    newer |= ours.find(fmt::format(", {}, ", required.text_at(0))) == std::string::npos;
  }
  return newer;
}

bool Store::damaged(const char* table) {
  // The names are our own; a pragma takes no bound table name.
  const std::string check = fmt::format("PRAGMA quick_check({})", table);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, check.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
  const int rc = sqlite3_step(raw);
  const bool ok =
      rc == SQLITE_ROW &&
      std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0))) == "ok";
  sqlite3_finalize(raw);
  // Only a check that answers exactly "ok" counts as whole. A check that cannot be prepared, and a
  // database held busy by another program, do not count as damage, so another program's lock never
  // gets a table set aside.
  return !ok && (rc & 0xFF) != SQLITE_BUSY;
}

Result<void> Store::set_aside_unwritable_tables() {
  for (const SchemaTable& table : kSchemaTables) {
    const bool newer = newer_columns(table.name, table.columns);
    // A damaged settings table is read as far as it can be; the logs are only records.
    const bool broken = !newer && table.record && damaged(table.name);
    if (!newer && !broken) continue;

    // One immediate transaction per table, so the rename, the new table and the copy land
    // together; a failure leaves it open for run_schema to roll back.
    if (run_sql("BEGIN IMMEDIATE") != SQLITE_DONE) return Error{failure_words()};
    std::string kept;
    // Takes the first free name: if events_damaged_1 is taken, events_damaged_2 is tried, and the
    // loop ends at the first name the query finds no row for.
    for (int n = 1; kept.empty(); ++n) {
      const std::string name = fmt::format("{}_{}_{}", table.name, newer ? "newer" : "damaged", n);
      Statement taken(prepared("SELECT 1 FROM sqlite_master WHERE name = ?1"));
      if (!taken.bind(1, name)) return Error{failure_words()};
      const int rc = taken.step();
      if (rc == SQLITE_DONE) kept = name;
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Error{failure_words()};
    }
    // Names of our own making only. The kept table's indexes go with it, ours made anew; a
    // damaged one's may not be dropped, and the new table then goes without.
    const std::string move = fmt::format("ALTER TABLE {} RENAME TO {};", table.name, kept);
    const std::string drop = fmt::format("DROP INDEX IF EXISTS {}_ts;", table.name);
    // Only this version's columns are copied, and rows that clash on a key or a constraint are
    // skipped.
    const std::string copy = fmt::format("INSERT OR IGNORE INTO {0} ({1}) SELECT {1} FROM {2};",
                                         table.name, table.columns, kept);
    // After the rename, the old index still bears the name events_ts, so CREATE INDEX IF NOT
    // EXISTS would pass over the new table; dropping it lets the schema script make it anew. Only
    // for a newer table does a failed drop stop the move.
    if (run_script(db_, move.c_str(), true) != SQLITE_OK ||
        (run_script(db_, drop.c_str(), true) != SQLITE_OK && newer) ||
        run_script(db_, kSchemaScript, true) != SQLITE_OK ||
        (newer && run_script(db_, copy.c_str(), true) != SQLITE_OK) ||
        run_sql("COMMIT") != SQLITE_DONE) {
      return Error{failure_words()};
    }
    // One note per table set aside, kept for schema_notes.
    schema_notes_.push_back(
        newer ? fmt::format("Tavilon's {} was written by a newer version of Tavilon, which this "
                            "one can't add to. It is kept, as it was, as the table {} in {}; this "
                            "version records in a new one, which holds what it could copy.",
                            table.holds, kept, path_)
              : fmt::format("Tavilon's {} in {} was damaged. It is kept, as it was, as the table "
                            "{}; this version records in a new one.",
                            table.holds, path_, kept));
  }
  return {};
}

bool Store::note_write(int rc, bool stored) {
  // BEGIN and COMMIT, like other statements, end in SQLITE_DONE, and SQLITE_OK is accepted as
  // well. The words and the kind of failure are read before health_mu_ is taken.
  const bool ok = rc == SQLITE_DONE || rc == SQLITE_OK;
  std::string words;
  bool lasting = false;
  bool busy = false;
  if (!ok) {
    const int code = sqlite3_extended_errcode(db_);
    const int sys_errno = sqlite3_system_errno(db_);
    words = store_failure_words(code, sys_errno, path_);
    lasting = trouble_of(code, sys_errno) == Trouble::kNotWritable;
    busy = trouble_of(code, sys_errno) == Trouble::kBusy;
  }
  MutexLock lock(health_mu_);
  // A step that took the write lock but stored nothing shows only that no other program holds
  // the database: a full disk stays as said.
  if (ok && !stored && !failure_busy_) return true;
  // Any counted success resets the count, and each failure adds one: two failures in a row make 2.
  failed_writes_ = ok ? 0 : failed_writes_ + 1;
  lasting_failure_ = lasting;
  failure_busy_ = busy;
  failure_ = std::move(words);
  return ok;
}

std::optional<std::string> Store::write_trouble() {
  MutexLock lock(health_mu_);
  // One busy failure stays unsaid, a second in a row is shown, and a single kNotWritable failure
  // is shown at once.
  if (failed_writes_ >= 2 || (failed_writes_ == 1 && lasting_failure_)) return failure_;
  return std::nullopt;
}

bool Store::insert_event(std::string_view level, std::string_view message) {
  MutexLock lock(mu_);
  // The insert waits only entry_busy_timeout, and busy_timeout is put back on return.
  const BusyWait wait(db_, options_.entry_busy_timeout, options_.busy_timeout);
  const int64_t now = options_.now();
  int rc = SQLITE_MISUSE;
  {
    Statement insert(prepared("INSERT INTO events (ts, level, message) VALUES (?1, ?2, ?3)"));
    if (insert.bind(1, now) && insert.bind(2, level) && insert.bind(3, message)) {
      rc = insert.step();
    }
    note_write(rc);
  }
  // Also after a failed insert: the cap must hold whatever happened before. But not while
  // another program holds the database: the cap would wait as long again, and fail as surely.
  if ((rc & 0xFF) != SQLITE_BUSY) {
    // Keeps the newest kEventCap ids: with a cap of 1000 and a highest id of 5000, ids up to 4000
    // go. The delete's own outcome is not passed to note_write.
    run(prepared("DELETE FROM events WHERE id <= (SELECT MAX(id) FROM events) - ?1"), {kEventCap});
  }
  return rc == SQLITE_DONE;
}

std::vector<LogEvent> Store::query_events(int64_t limit) {
  MutexLock lock(mu_);
  std::vector<LogEvent> events;
  // Newest first, at most `limit` rows.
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
  const int rc = run_sql("DELETE FROM events");
  // `stored` is whether any row was deleted, so clearing an empty log only shows that no other
  // program holds the database.
  if (!note_write(rc, sqlite3_changes(db_) > 0)) return Error{failure_words()};
  return {};
}

int64_t Store::begin_session(std::string_view kind, std::string_view target) {
  std::optional<Session> open;
  {
    MutexLock lock(mu_);
    Statement select(
        prepared("SELECT id, kind, target, started, ended FROM sessions WHERE kind = ?1 AND "
                 "ended IS NULL ORDER BY id DESC LIMIT 1"));
    // A row is taken only when every column has the kind expected of it; otherwise there counts as
    // no open session.
    if (select.bind(1, kind) && select.step() == SQLITE_ROW && select.is_int(0) &&
        select.is_text(1) && select.is_text(2) && select.is_int(3) &&
        (select.is_int(4) || sqlite3_column_type(select.get(), 4) == SQLITE_NULL)) {
      open = Session{select.int_at(0), select.text_at(1), select.text_at(2), select.int_at(3),
                     std::nullopt};
      if (select.is_int(4)) open->ended = select.int_at(4);
    }
  }
  // The same target means the session goes on: its start is returned and nothing is written.
  if (open && open->target == target) return open->started;
  // The first lock's scope has ended, as end_session takes mu_ itself and closes every open
  // session of this kind.
  if (open) end_session(kind);
  // Read after closing, so the new start is never before the old end.
  const int64_t now = options_.now();
  MutexLock lock(mu_);
  const BusyWait wait(db_, options_.entry_busy_timeout, options_.busy_timeout);
  Statement insert(prepared("INSERT INTO sessions (kind, target, started) VALUES (?1, ?2, ?3)"));
  const bool bound = insert.bind(1, kind) && insert.bind(2, target) && insert.bind(3, now);
  note_write(bound ? insert.step() : SQLITE_MISUSE);
  // `now` is returned even when the insert failed; that failure is recorded by note_write.
  return now;
}

void Store::end_session(std::string_view kind) {
  MutexLock lock(mu_);
  const BusyWait wait(db_, options_.entry_busy_timeout, options_.busy_timeout);
  const int64_t now = options_.now();
  Statement update(prepared("UPDATE sessions SET ended = ?1 WHERE kind = ?2 AND ended IS NULL"));
  // Sets `ended` on every open session of the kind, and `stored` tells whether there was one.
  const int rc = update.bind(1, now) && update.bind(2, kind) ? update.step() : SQLITE_MISUSE;
  note_write(rc, sqlite3_changes(db_) > 0);
}

std::vector<Session> Store::list_sessions() {
  MutexLock lock(mu_);
  std::vector<Session> sessions;
  Statement select(prepared("SELECT id, kind, target, started, ended FROM sessions ORDER BY id"));
  while (select.step() == SQLITE_ROW) {
    Session s{select.int_at(0), select.text_at(1), select.text_at(2), select.int_at(3),
              std::nullopt};
    // `ended` stays none unless the column holds an integer.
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
  // The copy is used only when data_version was read and equals the one it was taken at.
  if (version && settings_copy_ && *version == settings_version_) return *settings_copy_;

  // A failure is tried again next time.
  const Result<StoredSettings> read = read_settings_locked();
  settings_copy_.reset();
  // A failed read gives the default settings and keeps no copy.
  if (!read) return Settings{};
  if (version) {
    settings_copy_ = read->settings;
    settings_version_ = *version;
  }
  return read->settings;
}

Result<StoredSettings> Store::read_settings() {
  MutexLock lock(mu_);
  return read_settings_locked();
}

Result<StoredSettings> Store::read_settings_locked() {
  Statement select(prepared("SELECT value FROM settings WHERE key = 'app'"));
  const int rc = select.step();
  // No 'app' row, as in a new database, gives the default StoredSettings.
  if (rc == SQLITE_DONE) return StoredSettings{};
  if (rc != SQLITE_ROW) return Error{failure_words()};
  // A value that is not text counts as damaged settings rather than as a failure.
  if (select.is_text(0)) return read_stored_settings(select.text_at(0));
  StoredSettings unreadable;
  unreadable.damaged = true;
  return unreadable;
}

Result<std::optional<std::string>> Store::write_settings(const Settings& settings) {
  MutexLock lock(mu_);
  // Our own commits leave data_version as it was.
  settings_copy_.reset();
  // BEGIN IMMEDIATE takes the write lock before the read, so no other program's write lands
  // between the read and the write. `stored` is false because taking the lock writes nothing.
  if (!note_write(run_sql("BEGIN IMMEDIATE"), false)) return Error{failure_words()};
  auto written = write_settings_locked(settings);
  // A failure anywhere rolls back, so the kept copy and the new row land together or not at all.
  if (!written) run_sql("ROLLBACK");
  return written;
}

Result<std::optional<std::string>> Store::write_settings_locked(const Settings& settings) {
  // What this version cannot read of the row is written back as it stands.
  const Result<StoredSettings> read = read_settings_locked();
  if (!read) return Error{read.error()};
  std::optional<std::string> kept;
  if (read->damaged) {
    // Kept byte for byte, value and kind, before anything is written over it.
    kept = fmt::format("app-unreadable-{}", options_.now());
    Statement keep(
        prepared("INSERT INTO settings (key, value) SELECT ?1, value FROM settings WHERE key = "
                 "'app'"));
    if (!note_write(keep.bind(1, *kept) ? keep.step() : SQLITE_MISUSE, false)) {
      return Error{failure_words()};
    }
  }
  {
    Statement upsert(
        prepared("INSERT INTO settings (key, value) VALUES ('app', ?1) ON CONFLICT(key) DO "
                 "UPDATE SET value = excluded.value"));
    // The read goes along, so what this version cannot read of the row is written back with the
    // new settings.
    const bool bound = upsert.bind(1, stored_settings_text(settings, *read));
    if (!note_write(bound ? upsert.step() : SQLITE_MISUSE, false)) return Error{failure_words()};
  }
  if (!note_write(run_sql("COMMIT"))) return Error{failure_words()};
  return kept;
}

Result<std::unique_ptr<Store>> open_store(const std::string& path, StoreOptions options) {
  auto store = Store::open(path, std::move(options));
  if (!store) return store;
  // A schema failure destroys the Store, which closes its connection.
  if (auto schema = (*store)->run_schema(); !schema) return Error{schema.error()};
  return store;
}

void serialize_log_event(JsonWriter& w, const LogEvent& event) {
  // One object per event, with its keys in the order id, ts, level, message.
  w.begin_object();
  w.field("id", event.id);
  w.field("ts", event.ts);
  w.field("level", event.level);
  w.field("message", event.message);
  w.end_object();
}

void serialize_log_events(const std::vector<LogEvent>& events, std::string& out) {
  JsonWriter w(out);
  // A compact array in the order given, newest first as query_events returns them.
  w.begin_array();
  for (const LogEvent& event : events) serialize_log_event(w, event);
  w.end_array();
}

}  // namespace tavilon
