/*
 * Exercises Store, which keeps settings, an activity log and sessions in SQLite, through the
 * StoreTest fixture's fixed clock (now_) and, where a test needs one, a second raw connection that
 * locks, edits or damages the file from outside. Tests cover opening and schema creation, the
 * texts shown when a start can't use the file, the 5000-entry cap on the log and query limits.
 * They also cover per-kind session rules, settings round trips, and how refused writes report
 * errors and write_trouble while reads keep working. Table-driven tests reset holder and the
 * FullDisk after each row so that one row's trouble doesn't carry into the next.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "store/store_fixture.h"
#include "support/full_disk.h"

namespace tavilon {
namespace {

// The length pins the exact schema text; any edit to kSchemaScript must change this number too.
TEST_F(StoreTest, SchemaScriptIsTheFiveStatements) { EXPECT_EQ(std::strlen(kSchemaScript), 507u); }

TEST_F(StoreTest, FirstOpenCreatesTheTablesInWalMode) {
  ASSERT_FALSE(std::filesystem::exists(db_path()));
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  RawConnection raw(db_path());
  // The three tables and the events_ts index are all looked up by name in sqlite_master.
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE name IN "
                      "('settings','events','sessions','events_ts')"),
            4);
  EXPECT_EQ(raw.count("SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
}

TEST_F(StoreTest, ReopeningKeepsEverything) {
  {
    auto store = open_store();
    store->insert_event("info", "Tavilon 0.1.1 started.");
    Settings s;
    s.mode = Mode::kHost;
    ASSERT_TRUE(store->write_settings(s).ok());
    // The session is still open when this store goes out of scope, so the reopened store finds it
    // open.
    store->begin_session("host", "self");
  }
  auto store = open_store();
  EXPECT_EQ(store->query_events(10).size(), 1u);
  EXPECT_EQ(store->load_settings().mode, Mode::kHost);
  EXPECT_EQ(store->begin_session("host", "self"), now_) << "an open session spans restarts";
}

TEST_F(StoreTest, OpenStoreRunsTheSchema) {
  auto store = tavilon::open_store(db_path(), options());
  ASSERT_TRUE(store.ok()) << store.error();
  (*store)->insert_event("info", "Tavilon 0.1.1 started.");
  EXPECT_EQ((*store)->query_events(1).size(), 1u);
  // The free function open_store must fail for a path inside a folder that doesn't exist.
  const auto missing =
      tavilon::open_store((folder_.path() / "no" / "tavilon.db").string(), options());
  EXPECT_FALSE(missing.ok());
}

TEST_F(StoreTest, OpeningInAMissingFolderFailsWithThePath) {
  const std::string path = (folder_.path() / "missing" / "tavilon.db").string();
  const auto store = Store::open(path, options());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "Tavilon can't open its database at " + path +
                               " (unable to open database file: No such file or directory). "
                               "Check that its folder is there and is this account's, then "
                               "start Tavilon again.");
}

// A database that cannot be made in a folder this account can't write is said as that, not
// as a file that is not there (SQLite's last try opens it read-only).
TEST_F(StoreTest, AFolderThisAccountCannotWriteIsSaid) {
  const std::filesystem::path data = folder_.path() / "data";
  std::filesystem::create_directory(data);
  // The parent keeps owner rights and gives others execute so the other account can reach data;
  // data has no write bit for anyone, so creating tavilon.db in it must fail.
  std::filesystem::permissions(
      folder_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::filesystem::permissions(data, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::others_exec);
  const std::string path = (data / "tavilon.db").string();
  // Root writes anywhere: the open is made by another account, in a child of the test's.
  int words[2];
  // A pipe carries the child's text back to the parent, because assertions made in the forked
  // child would not reach the parent's test results.
  ASSERT_EQ(::pipe(words), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(words[0]);
    // Only a root run switches ids; the group is changed before the user because after setuid the
    // process could no longer change its group. Any failure exits with 1, which the parent's
    // status check catches.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    const auto store = Store::open(path, options());
    const std::string said = store.ok() ? "opened" : store.error();
    // The exit code tells the parent whether the whole text got through the pipe.
    const bool sent =
        ::write(words[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(words[1]);
  std::string said;
  char buffer[512];
  // Reads until end of file, which comes once the child has exited, since the parent closed its
  // own write end.
  for (ssize_t n; (n = ::read(words[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(words[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(said, "Tavilon can't write its database at " + path +
                      ". Make its folder and files this account's again (sudo chown -R \"$USER\" " +
                      data.string() + "), then start Tavilon again.");
  // Nothing may be left at the path, not even an empty file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A start that cannot use the database says which file and what to do about it.
TEST_F(StoreTest, StartFailuresNameTheFileAndWhatToDo) {
  // One FullDisk serves every row; only the full-disk row calls fill(), and free_space() runs
  // after every row.
  test::FullDisk disk;
  // ASSERT_TRUE inside a lambda that returns void returns only from the lambda, so a failed fopen
  // skips that one write.
  const auto write = [](const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  const struct {
    const char* name;
    // Makes the trouble at the database's path; returns what to open.
    std::function<std::string(const std::string& path)> make;
    std::string said;  // "@" stands for the path
  } rows[] = {
      {"a folder in its place",
       [](const std::string& path) {
         std::filesystem::create_directory(path);
         return path;
       },
       "Tavilon's database at @ is a folder. Move it aside, then start Tavilon again."},
      {"no database",
       [&](const std::string& path) {
         // 64 bytes of 'x' are not an SQLite file header, so the open reports "file is not a
         // database".
         write(path, std::string(64, 'x'));
         return path;
       },
       "Tavilon's database at @ is damaged (file is not a database). Move the file aside "
       "(Tavilon then starts with its default settings and an empty activity log), then start "
       "Tavilon again."},
      {"cut short",
       [&](const std::string& path) {
         {
           RawConnection raw(path);
           // 300 rows of 500 characters spread the table over many pages, and the TRUNCATE
           // checkpoint moves everything from the WAL into the main file, so halving that file
           // cuts off real data.
           raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE events (id INTEGER PRIMARY KEY, m)");
           for (int i = 0; i < 300; ++i) {
             raw.exec("INSERT INTO events (m) VALUES (printf('%.500c', 'x'))");
           }
           raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
         }
         const std::string whole = *test::read_file(path);
         // Keeping the first half keeps the header, so the file still opens as a database while
         // its content is malformed.
         write(path, whole.substr(0, whole.size() / 2));
         return path;
       },
       "Tavilon's database at @ is damaged (database disk image is malformed). Move the file "
       "aside (Tavilon then starts with its default settings and an empty activity log), then "
       "start Tavilon again."},
      {"held by another program",
       [&](const std::string& path) {
         holder.emplace(path);
         // An EXCLUSIVE transaction that has written keeps its lock until holder.reset() at the
         // end of the row.
         holder->exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)");
         return path;
       },
       "Another program is using Tavilon's database at @. Close it, then start Tavilon again."},
      {"on a full disk",
       [&](const std::string& path) {
         disk.fill();
         // This row opens through the URI FullDisk gives for the path, while the expected text
         // still names the plain path.
         return test::FullDisk::uri(path);
       },
       "The disk that holds Tavilon's database at @ is full. Free some space, then start "
       "Tavilon again."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const std::string path = (dir.path() / "tavilon.db").string();
    // A 20 ms busy timeout keeps the held-database row from waiting long before it gives up.
    const auto store = tavilon::open_store(row.make(path), options(std::chrono::milliseconds(20)));
    ASSERT_FALSE(store.ok());
    std::string said = row.said;
    // Each expected text holds exactly one '@', which is replaced by the path.
    said.replace(said.find('@'), 1, path);
    EXPECT_EQ(store.error(), said);
    // Releasing the lock and the disk here keeps each row's trouble to that row.
    holder.reset();
    disk.free_space();
  }
}

TEST_F(StoreTest, PathsThatCannotBeNamesAreRefused) {
  // A path with an embedded NUL and one with a byte that isn't valid UTF-8 are both refused at
  // open.
  EXPECT_FALSE(Store::open(std::string("a\0b", 3), options()).ok());
  EXPECT_FALSE(Store::open((folder_.path() / "bad\xff.db").string(), options()).ok());
}

TEST_F(StoreTest, InsertKeepsTheNewest5000) {
  auto store = open_store();
  RawConnection raw(db_path());
  raw.exec("BEGIN");  // The cap counts ids, so filling the log in one go changes nothing.
  for (int i = 1; i <= 5000; ++i) {
    raw.exec("INSERT INTO events (ts, level, message) VALUES (1, 'info', 'm" + std::to_string(i) +
             "')");
  }
  raw.exec("COMMIT");
  store->insert_event("warn", "m5001");
  EXPECT_EQ(raw.count("SELECT count(*) FROM events"), 5000);
  // One insert past 5000 removes exactly the lowest id, 1, leaving ids 2 to 5001.
  EXPECT_EQ(raw.count("SELECT min(id) FROM events"), 2);
  EXPECT_EQ(raw.count("SELECT max(id) FROM events"), 5001);
  const auto newest = store->query_events(1);
  ASSERT_EQ(newest.size(), 1u);
  // The stored time is the fixture's clock, now_, since insert_event takes no time of its own.
  EXPECT_EQ(newest[0], (LogEvent{5001, now_, "warn", "m5001"}));
}

TEST_F(StoreTest, EachInsertTrimsTheLog) {
  auto store = open_store();
  for (int i = 0; i < 5003; ++i) store->insert_event("info", std::to_string(i));
  // A negative limit returns every row, newest first; 5003 inserts under a cap of 5000 leave ids 4
  // to 5003.
  const auto events = store->query_events(-1);
  ASSERT_EQ(events.size(), 5000u);
  EXPECT_EQ(events.front().id, 5003);
  EXPECT_EQ(events.back().id, 4);
}

TEST_F(StoreTest, QueryLimits) {
  auto store = open_store();
  // An empty log gives an empty page, not an error.
  EXPECT_TRUE(store->query_events(300).empty());
  for (int i = 1; i <= 500; ++i) {
    // Setting the clock to i makes each entry's ts equal to its id.
    now_ = i;
    store->insert_event("info", "m" + std::to_string(i));
  }
  const auto page = store->query_events(300);
  ASSERT_EQ(page.size(), 300u);
  EXPECT_EQ(page.front(), (LogEvent{500, 500, "info", "m500"}));
  // The newest 300 of 500 run from id 500 down to 201.
  EXPECT_EQ(page.back().id, 201);
  EXPECT_TRUE(store->query_events(0).empty());
  EXPECT_EQ(store->query_events(-1).size(), 500u);
  // INT64_MIN counts as negative and so means no limit, while 0 means no rows at all.
  EXPECT_EQ(store->query_events(INT64_MIN).size(), 500u);
}

TEST_F(StoreTest, ClearedLogKeepsCountingIds) {
  auto store = open_store();
  for (int i = 0; i < 3; ++i) store->insert_event("info", "x");
  ASSERT_TRUE(store->clear_events().ok());
  EXPECT_TRUE(store->query_events(10).empty());
  store->insert_event("error", "after");
  const auto events = store->query_events(10);
  ASSERT_EQ(events.size(), 1u);
  // Clearing doesn't reset the id counter, so the next entry gets id 4, not 1.
  EXPECT_EQ(events[0].id, 4);
}

TEST_F(StoreTest, RowsOfTheWrongKindsAreLeftOut) {
  // A table edited by hand: no constraints, no affinities.
  RawConnection raw(db_path());
  // The table is made before the Store opens, so run_schema finds this untyped version already in
  // place.
  raw.exec("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts, level, message)");
  raw.exec("INSERT INTO events (ts, level, message) VALUES (1, 'info', 'good one')");
  raw.exec("INSERT INTO events (ts, level, message) VALUES (2, NULL, 'null level')");
  raw.exec("INSERT INTO events (ts, level, message) VALUES ('3', 'info', 'text ts')");
  raw.exec("INSERT INTO events (ts, level, message) VALUES (4, 'info', 5)");
  raw.exec("INSERT INTO events (ts, level, message) VALUES (5.5, 'info', 'real ts')");
  raw.exec("INSERT INTO events (ts, level, message) VALUES (6, 'warn', 'good two')");
  auto store = open_store();
  const auto events = store->query_events(300);
  // Only rows with an integer ts and text level and message come back; the NULL level, the text ts
  // '3', the integer message and the real ts 5.5 are each left out.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (LogEvent{6, 6, "warn", "good two"}));
  EXPECT_EQ(events[1], (LogEvent{1, 1, "info", "good one"}));
}

TEST_F(StoreTest, TextsAreStoredUnchanged) {
  auto store = open_store();
  // The explicit length 42 keeps the embedded NUL and everything after it in the string; the
  // quotes and SQL in it must come back exactly as they went in.
  const std::string message = std::string("quote ' \" nul \0 end; DROP TABLE events;--", 42);
  store->insert_event("info", message);
  const auto events = store->query_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, message);
}

TEST_F(StoreTest, SessionContinuesForTheSameTarget) {
  auto store = open_store();
  // begin_session returns the start time of the session it leaves open; a second call with the
  // same kind and target returns that first start instead of opening a new row.
  const int64_t first = store->begin_session("client", "X");
  now_ += 1000;
  EXPECT_EQ(store->begin_session("client", "X"), first);
  ASSERT_EQ(store->list_sessions().size(), 1u);

  now_ += 1000;
  const int64_t second = store->begin_session("client", "Y");
  // A new target of the same kind closes the open row at now_ and starts a new one at now_.
  EXPECT_EQ(second, now_);
  EXPECT_GE(second, first);
  const auto sessions = store->list_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], (Session{1, "client", "X", first, now_}));
  EXPECT_EQ(sessions[1], (Session{2, "client", "Y", second, std::nullopt}));
}

TEST_F(StoreTest, SessionKindsAreSeparate) {
  auto store = open_store();
  // Opening host "other" closes host "self" but not client X, because sessions of different kinds
  // are kept apart.
  store->begin_session("host", "self");
  store->begin_session("client", "X");
  now_ += 5;
  store->begin_session("host", "other");
  auto sessions = store->list_sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].ended, now_);
  EXPECT_EQ(sessions[1].ended, std::nullopt) << "the client session stays open";

  now_ += 5;
  // Ending host closes only host "other"; the client session stays open until its own end_session
  // call.
  store->end_session("host");
  sessions = store->list_sessions();
  EXPECT_EQ(sessions[1].ended, std::nullopt);
  EXPECT_EQ(sessions[2].ended, now_);
  store->end_session("client");
  EXPECT_EQ(store->list_sessions()[1].ended, now_);
}

TEST_F(StoreTest, EndSessionClosesEveryOpenRowOfItsKind) {
  RawConnection raw(db_path());
  auto store = open_store();
  // Two rows of one kind are left open from outside, to check that end_session closes all of them
  // and not just the newest.
  raw.exec("INSERT INTO sessions (kind, target, started) VALUES ('client', 'A', 1)");
  raw.exec("INSERT INTO sessions (kind, target, started) VALUES ('client', 'B', 2)");
  store->end_session("client");
  EXPECT_EQ(raw.count("SELECT count(*) FROM sessions WHERE ended IS NULL"), 0);
  // With nothing open, a new session starts without closing anything.
  EXPECT_EQ(store->begin_session("client", "B"), now_);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sessions WHERE ended IS NULL"), 1);
}

TEST_F(StoreTest, SettingsRoundTripAndUpsert) {
  auto store = open_store();
  // A store with no settings row loads the defaults.
  EXPECT_EQ(store->load_settings(), Settings{});
  Settings s;
  s.mode = Mode::kClient;
  // A quote in the id checks that the value is stored intact.
  s.gateway_id = "n'1";
  s.gateway_name = "Box";
  s.on_gateway_lost = OnGatewayLost::kLocal;
  ASSERT_TRUE(store->write_settings(s).ok());
  EXPECT_EQ(store->load_settings(), s);
  s.allow_lan = false;
  ASSERT_TRUE(store->write_settings(s).ok());
  EXPECT_EQ(store->load_settings(), s);
  RawConnection raw(db_path());
  // Two writes leave a single row, because the second replaces the first.
  EXPECT_EQ(raw.count("SELECT count(*) FROM settings"), 1);
}

TEST_F(StoreTest, UnreadableSettingsRowGivesDefaults) {
  auto store = open_store();
  RawConnection raw(db_path());
  // Each value is unreadable in its own way: not JSON, a number where a boolean is wanted, a blob,
  // an empty text, and two JSON values in a row; each must load as the defaults.
  const char* rows[] = {"'garbage'", "'{\"allowLan\":0}'", "X'7B7D'", "''", "'{}{}'"};
  for (const char* row : rows) {
    raw.exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ") + row +
             ")");
    EXPECT_EQ(store->load_settings(), Settings{}) << row;
  }
  raw.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '{\"allowLan\":false}')");
  EXPECT_FALSE(store->load_settings().allow_lan);
  // With the table gone, loads fall back to the defaults and writes report failure.
  raw.exec("DROP TABLE settings");
  EXPECT_EQ(store->load_settings(), Settings{});
  EXPECT_FALSE(store->write_settings(Settings{}).ok());

  // The statements kept from before the table went away work again once it is back.
  ASSERT_TRUE(store->run_schema().ok());
  Settings changed;
  changed.allow_lan = false;
  ASSERT_TRUE(store->write_settings(changed).ok());
  EXPECT_FALSE(store->load_settings().allow_lan);
}

// Reads are served from a copy of the last one: each row changes the stored settings (through
// this Store or another connection) and the next read must show exactly that change.
TEST_F(StoreTest, EveryReadShowsTheLatestWriteWhoeverMadeIt) {
  auto store = open_store();
  RawConnection raw(db_path());
  // outside returns a closure that runs its SQL on raw, and own returns one that writes through
  // the Store, so the rows can mix the two kinds of change.
  const auto outside = [&](const std::string& sql) { return [&raw, sql] { raw.exec(sql); }; };
  const auto own = [&](bool allow_lan) {
    return [&store, allow_lan] {
      Settings s;
      s.allow_lan = allow_lan;
      ASSERT_TRUE(store->write_settings(s).ok());
    };
  };
  const struct {
    const char* what;
    std::function<void()> change;
    bool allow_lan;
  } rows[] = {
      {"own write", own(false), false},
      {"own write back", own(true), true},
      {"outside insert",
       outside(
           "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '{\"allowLan\":false}')"),
       false},
      {"outside delete", outside("DELETE FROM settings"), true},
      {"own write after outside ones", own(false), false},
      {"outside update",
       outside("UPDATE settings SET value = '[null,null,null,false,false,true,"
               "true,true]'"),
       true},
      {"outside garbage", outside("UPDATE settings SET value = '{'"), true},
      {"outside repair", outside("UPDATE settings SET value = '{\"allowLan\":false}'"), false},
  };
  // Before any change, the defaults allow LAN.
  EXPECT_TRUE(store->load_settings().allow_lan);
  for (const auto& row : rows) {
    row.change();
    EXPECT_EQ(store->load_settings().allow_lan, row.allow_lan) << row.what;
    // Reading twice checks that the copy kept after the first read still matches the file.
    EXPECT_EQ(store->load_settings().allow_lan, row.allow_lan) << row.what << ", read again";
  }
}

// A read that failed is not kept: kept, its defaults would be served until another connection
// writes, and the next write-back would store them over the user's settings.
TEST_F(StoreTest, FailedSettingsReadIsNotKept) {
  // In a shared cache, another connection's uncommitted change locks the table against this
  // one's read at once, and its rollback leaves data_version as it was.
  const std::string shared = "file:" + db_path() + "?cache=shared";
  auto opened = Store::open(shared, options());
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& store = **opened;
  ASSERT_TRUE(store.run_schema().ok());
  Settings mine;
  mine.allow_lan = false;
  // The stored row turns allowLan off, unlike the defaults, so a read that fell back to the
  // defaults can be seen.
  ASSERT_TRUE(store.write_settings(mine).ok());

  RawConnection other(shared, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
  other.exec("BEGIN; UPDATE settings SET value = '{}'");
  EXPECT_TRUE(store.load_settings().allow_lan) << "the row cannot be read: the defaults";
  other.exec("ROLLBACK");
  // After the rollback nothing has changed data_version, so false shows again only if the failed
  // read was not kept.
  EXPECT_FALSE(store.load_settings().allow_lan);
}

TEST_F(StoreTest, LockedPastTheBusyTimeoutLosesOnlyTheWrite) {
  // With a 20 ms busy timeout, each write that waits on the other connection's lock gives up
  // quickly.
  auto store = open_store(std::chrono::milliseconds(20));
  store->insert_event("info", "before");
  ASSERT_TRUE(store->write_settings(Settings{}).ok());
  RawConnection other(db_path());
  // BEGIN IMMEDIATE takes the write lock without writing, so reads still see the last commit.
  other.exec("BEGIN IMMEDIATE");

  // This entry is lost: after the commit the log holds only "before" and "after".
  store->insert_event("info", "while locked");
  const auto written = store->write_settings(Settings{});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "another program is using Tavilon's database");
  // begin_session still returns now_ even though its row can't be stored.
  EXPECT_EQ(store->begin_session("host", "self"), now_);
  store->end_session("host");
  EXPECT_EQ(store->clear_events().error(), "another program is using Tavilon's database");
  // Readers are not blocked by a writer in WAL mode.
  const auto events = store->query_events(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "before");

  other.exec("COMMIT");
  store->insert_event("info", "after");
  EXPECT_EQ(store->query_events(10).size(), 2u);
  EXPECT_TRUE(store->write_settings(Settings{}).ok());
}

TEST_F(StoreTest, SchemaFailsWhileAnotherProcessHoldsTheFile) {
  // Creating t before BEGIN EXCLUSIVE gives the held transaction a table to write to, so its lock
  // stays until COMMIT.
  RawConnection other(db_path());
  other.exec("CREATE TABLE t (x)");
  other.exec("BEGIN EXCLUSIVE");
  other.exec("INSERT INTO t VALUES (1)");
  // Store::open succeeds; the lock shows up only when run_schema reaches the file.
  auto store = Store::open(db_path(), options(std::chrono::milliseconds(20)));
  ASSERT_TRUE(store.ok()) << store.error();
  const auto schema = (*store)->run_schema();
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error(), "Another program is using Tavilon's database at " + db_path() +
                                ". Close it, then start Tavilon again.");
  other.exec("COMMIT");
  // Once the lock is released, the same store can run its schema.
  EXPECT_TRUE((*store)->run_schema().ok());
}

TEST_F(StoreTest, ReadOnlyDatabaseStillReads) {
  {
    auto store = open_store();
    store->insert_event("info", "kept");
    Settings s;
    s.notifications = false;
    ASSERT_TRUE(store->write_settings(s).ok());
  }
  // mode=ro opens the existing file read-only; the earlier store wrote to it and then closed.
  auto opened =
      Store::open("file:" + db_path() + "?mode=ro", options(std::chrono::milliseconds(20)));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& store = *opened;
  // Both of these writes are dropped, and neither call returns anything to check.
  store->insert_event("info", "lost");
  store->begin_session("client", "X");
  const auto written = store->write_settings(Settings{});
  ASSERT_FALSE(written.ok());
  // Unlike the text shown at open, this write error is only the sentence with the path, with no
  // advice.
  EXPECT_EQ(written.error(), "Tavilon can't write its database at " + db_path());
  const auto events = store->query_events(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_FALSE(store->load_settings().notifications);
  // The begin_session call above stored nothing, so no sessions are listed.
  EXPECT_TRUE(store->list_sessions().empty());
}

TEST_F(StoreTest, NotADatabaseFailsAtTheSchema) {
  {
    std::FILE* f = std::fopen(db_path().c_str(), "wb");
    ASSERT_TRUE(f);
    // Plain text is not an SQLite header, yet the open succeeds; the error comes only from the
    // schema run.
    std::fputs("this is not an SQLite database, just some bytes of text.........", f);
    std::fclose(f);
  }
  auto store = Store::open(db_path(), options());
  ASSERT_TRUE(store.ok());
  const auto schema = (*store)->run_schema();
  ASSERT_FALSE(schema.ok());
  EXPECT_NE(schema.error().find("(file is not a database)"), std::string::npos);
  // Nothing else fails loudly either.
  (*store)->insert_event("info", "x");
  EXPECT_TRUE((*store)->query_events(10).empty());
  EXPECT_EQ((*store)->load_settings(), Settings{});
  // begin_session still returns now_, as if a session had started.
  EXPECT_EQ((*store)->begin_session("host", "self"), now_);
}

// A database that takes no change says why in words, changes nothing, and is said to be
// dropping writes once that goes on (at once where this account cannot write it).
TEST_F(StoreTest, RefusedWritesSayWhyInWords) {
  // The rows cover a held lock, a full disk and a read-only file; only the read-only file is
  // lasting, and so it is reported by write_trouble after its first failure.
  test::FullDisk disk;
  const struct {
    const char* name;
    std::function<std::string()> make;  // what to open
    std::string words;                  // "@" stands for the path
    bool lasting;
  } rows[] = {
      {"held by another program",
       [&] {
         holder.emplace(db_path());
         holder->exec("BEGIN IMMEDIATE");
         return db_path();
       },
       "another program is using Tavilon's database", false},
      {"on a full disk",
       [&] {
         disk.fill();
         return test::FullDisk::uri(db_path());
       },
       "the disk is full", false},
      {"not this account's to write", [&] { return "file:" + db_path() + "?mode=ro"; },
       "Tavilon can't write its database at @", true},
  };
  {
    // The stored row has notifications off, so a refused write of the defaults can be told apart
    // from one that went through.
    auto first = open_store();
    Settings s;
    s.notifications = false;
    ASSERT_TRUE(first->write_settings(s).ok());
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string words = row.words;
    // Only the read-only row's words contain '@'.
    if (const size_t at = words.find('@'); at != std::string::npos) words.replace(at, 1, db_path());
    auto opened = Store::open(row.make(), options(std::chrono::milliseconds(20)));
    ASSERT_TRUE(opened.ok()) << opened.error();
    Store& store = **opened;
    // A fresh store has no trouble to report before its first write.
    EXPECT_EQ(store.write_trouble(), std::nullopt);

    const auto written = store.write_settings(Settings{});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), words);
    EXPECT_FALSE(store.load_settings().notifications) << "nothing changed";
    // A single failed write counts as trouble only when its cause is lasting; a lock or a full
    // disk needs a second failure in a row.
    EXPECT_EQ(store.write_trouble(), row.lasting ? std::optional(words) : std::nullopt);
    // insert_event returns false when its entry is dropped.
    EXPECT_FALSE(store.insert_event("info", "dropped"));
    EXPECT_EQ(store.write_trouble(), words) << "two in a row";

    holder.reset();
    disk.free_space();
    // The read-only row can't recover, so only the other rows check that one stored write clears
    // the trouble.
    if (!row.lasting) {
      EXPECT_TRUE(store.insert_event("info", "kept"));
      EXPECT_EQ(store.write_trouble(), std::nullopt) << "taken again";
    }
  }
}

// A step that stores nothing (a transaction's start, closing sessions when none is open, as
// every pass does) says nothing of a full disk: the writes around it are still in a row. It does
// say that no other program holds the database any more.
TEST_F(StoreTest, StepsThatStoreNothingLeaveTheTroubleSaid) {
  test::FullDisk disk;
  const struct {
    const char* name;
    std::function<std::string()> make;  // what to open
    std::function<void()> clear;        // the trouble goes
    std::string words;
    bool said_after_a_step_that_stores_nothing;
  } rows[] = {
      {"held by another program",
       [&] {
         holder.emplace(db_path());
         holder->exec("BEGIN IMMEDIATE");
         return db_path();
       },
       [&] { holder.reset(); }, "another program is using Tavilon's database", false},
      {"on a full disk",
       [&] {
         disk.fill();
         return test::FullDisk::uri(db_path());
       },
       [&] { disk.free_space(); }, "the disk is full", true},
  };
  (void)open_store();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = Store::open(row.make(), options(std::chrono::milliseconds(20)));
    ASSERT_TRUE(opened.ok()) << opened.error();
    Store& store = **opened;
    Settings changed;
    changed.notifications = false;

    EXPECT_FALSE(store.write_settings(changed).ok());
    // end_session with no open session stores nothing, so it neither breaks the run of failures
    // nor clears it.
    store.end_session("host");
    EXPECT_FALSE(store.write_settings(changed).ok());
    EXPECT_EQ(store.write_trouble(), row.words) << "two in a row";
    store.end_session("host");
    EXPECT_EQ(store.write_trouble(), row.words);

    row.clear();
    // Once the trouble is gone, a step that stores nothing clears the lock trouble but leaves the
    // full-disk trouble said until a real write succeeds.
    store.end_session("host");
    EXPECT_EQ(store.write_trouble().has_value(), row.said_after_a_step_that_stores_nothing);
    EXPECT_TRUE(store.insert_event("info", "kept"));
    EXPECT_EQ(store.write_trouble(), std::nullopt) << "taken again";
  }
}

// A row from a newer version: what this version cannot read is written back as it stood, until
// the user changes that setting.
TEST_F(StoreTest, WritesKeepWhatThisVersionCannotRead) {
  auto store = open_store();
  RawConnection raw(db_path());
  // The row holds a known mode, an onGatewayLost value this version doesn't know, and a theme key
  // it doesn't know at all.
  raw.exec(
      R"(INSERT INTO settings (key, value) VALUES ('app', '{"mode":"host","onGatewayLost":"ask","theme":{"a":[1]}}'))");
  Settings s = store->load_settings();
  EXPECT_EQ(s.mode, Mode::kHost);
  // The unknown "ask" loads as kWait, while its text is kept for the next write.
  EXPECT_EQ(s.on_gateway_lost, OnGatewayLost::kWait);
  s.notifications = false;
  // write_settings yields an optional name for a copy set aside; nullopt means nothing was set
  // aside.
  ASSERT_EQ(*store->write_settings(s), std::nullopt);
  const auto row = [&] { return *store->read_settings(); };
  EXPECT_EQ(row().settings, s);
  // kept pairs each key this version couldn't read with its raw JSON text, in the order stored.
  EXPECT_EQ(row().kept, (std::vector<std::pair<std::string, std::string>>{
                            {"onGatewayLost", "\"ask\""}, {"theme", "{\"a\":[1]}"}}));
  // Changing onGatewayLost drops its kept text, because the user's choice now replaces it.
  s.on_gateway_lost = OnGatewayLost::kLocal;
  ASSERT_TRUE(store->write_settings(s).ok());
  EXPECT_EQ(row().settings, s);
  EXPECT_EQ(row().kept,
            (std::vector<std::pair<std::string, std::string>>{{"theme", "{\"a\":[1]}"}}));
}

// A row that cannot be read whole is kept, byte for byte and of its kind, before it is written
// over; a write that fails keeps nothing aside and changes nothing.
TEST_F(StoreTest, AnUnreadableRowIsKeptAsideBeforeItIsWrittenOver) {
  const struct {
    const char* name;
    const char* value;  // as SQL
    Settings read;
  } rows[] = {
      {"cut short", R"('{"allowLan":false,"mode":"ho')",
       [] {
         Settings s;
         s.allow_lan = false;
         return s;
       }()},
      {"not JSON", "'garbage'", Settings{}},
      {"not text", "X'00FF7B'", Settings{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const std::string path = (dir.path() / "tavilon.db").string();
    auto opened = tavilon::open_store(path, options());
    ASSERT_TRUE(opened.ok());
    Store& store = **opened;
    RawConnection raw(path);
    raw.exec(std::string("INSERT INTO settings (key, value) VALUES ('app', ") + row.value + ")");
    // The cut-short row still yields what comes before the cut, here allowLan off; the other rows
    // give the defaults.
    EXPECT_EQ(store.load_settings(), row.read);
    // read_settings marks the row as damaged.
    EXPECT_TRUE(store.read_settings()->damaged);

    {
      // A read-only store's failed write must not copy the row aside: the table still holds one
      // row.
      auto readonly = Store::open("file:" + path + "?mode=ro", options());
      ASSERT_FALSE((*readonly)->write_settings(Settings{}).ok());
      EXPECT_EQ(raw.count("SELECT count(*) FROM settings"), 1);
    }
    Settings changed = row.read;
    changed.notifications = false;
    const auto written = store.write_settings(changed);
    ASSERT_TRUE(written.ok()) << written.error();
    // The copy's key ends with the fixture's clock.
    ASSERT_EQ(*written, "app-unreadable-" + std::to_string(now_));
    // IS compares even when a value is NULL, and the typeof check makes sure a blob stays a blob
    // and text stays text.
    EXPECT_EQ(
        raw.count("SELECT count(*) FROM settings WHERE key = '" + **written + "' AND value IS (" +
                  row.value + ") AND typeof(value) = typeof(" + row.value + ")"),
        1);
    EXPECT_EQ(store.load_settings(), changed);
    EXPECT_FALSE(store.read_settings()->damaged);
    // The row is now whole, so a second write sets nothing aside.
    ASSERT_EQ(*store.write_settings(Settings{}), std::nullopt) << "kept once";
  }
}

// A table of a newer version with a column this one cannot fill is kept as it is under a name of
// its own; the log records again, with the entries it could copy.
TEST_F(StoreTest, ATableANewerVersionWroteIsKeptAsideAndTheLogRecordsAgain) {
  {
    RawConnection raw(db_path());
    // This events table has an origin column that is NOT NULL with no default, which this
    // version's inserts can't fill.
    raw.exec(
        "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, level "
        "TEXT NOT NULL, message TEXT NOT NULL, origin TEXT NOT NULL)");
    raw.exec("CREATE INDEX events_ts ON events(ts)");
    raw.exec("INSERT INTO events (ts, level, message, origin) VALUES (1, 'info', 'old', 'tray')");
    // events_newer_1 is already taken, so the kept copy gets the next name, events_newer_2.
    raw.exec("CREATE TABLE events_newer_1 (x)");
  }
  auto store = open_store();
  EXPECT_EQ(
      store->schema_notes(),
      std::vector<std::string>{
          "Tavilon's activity log was written by a newer version of Tavilon, which this one "
          "can't add to. It is kept, as it was, as the table events_newer_2 in " +
          db_path() + "; this version records in a new one, which holds what it could copy."});
  EXPECT_TRUE(store->insert_event("info", "new"));
  const auto events = store->query_events(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "new");
  // The copied entry keeps id 1, so the new one gets id 2.
  EXPECT_EQ(events[0].id, 2);
  EXPECT_EQ(events[1], (LogEvent{1, 1, "info", "old"}));
  RawConnection raw(db_path());
  EXPECT_EQ(raw.count("SELECT count(*) FROM events_newer_2 WHERE origin = 'tray'"), 1);
  // The events_ts index must belong to the new events table.
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE name = 'events_ts' AND "
                      "tbl_name = 'events'"),
            1);

  // A newer column with a default, or none at all, is no reason: the next start keeps all.
  raw.exec("ALTER TABLE sessions ADD COLUMN origin TEXT NOT NULL DEFAULT ''");
  // After the extra column with a default is added, reopening sets nothing aside and makes no
  // note.
  store.reset();
  store = open_store();
  EXPECT_TRUE(store->schema_notes().empty());
  EXPECT_EQ(store->query_events(10).size(), 2u);
}

// A damaged activity log is the log's trouble, not the whole database's: it is kept aside as it
// was, the log records in a new one, and settings saves are not said to fail.
TEST_F(StoreTest, ADamagedActivityLogIsKeptAsideAndTheLogRecordsAgain) {
  {
    auto store = open_store();
    // 300 entries of 200 characters give the events table pages of its own to damage.
    for (int i = 0; i < 300; ++i) store->insert_event("info", std::string(200, 'x'));
  }
  int64_t page_size = 0;
  int64_t root = 0;
  {
    RawConnection raw(db_path());
    // The table's root page number and the page size locate its first page in the file: page n
    // starts at (n - 1) * page_size.
    page_size = raw.count("PRAGMA page_size");
    root = raw.count("SELECT rootpage FROM sqlite_master WHERE name = 'events'");
  }
  {
    std::FILE* f = std::fopen(db_path().c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, static_cast<long>((root - 1) * page_size), SEEK_SET);
    // Filling the root page with one repeated byte ruins the log, while the settings table stays
    // writable.
    const std::string junk(static_cast<size_t>(page_size), '\xff');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }

  auto store = open_store();
  EXPECT_EQ(store->schema_notes(),
            std::vector<std::string>{"Tavilon's activity log in " + db_path() +
                                     " was damaged. It is kept, as it was, as the table "
                                     "events_damaged_1; this version records in a new one."});
  // Each insert goes to the new log; together with "after", these four are all it holds.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store->insert_event("info", "new"));
  Settings changed;
  changed.notifications = false;
  EXPECT_TRUE(store->write_settings(changed).ok());
  EXPECT_TRUE(store->insert_event("info", "after"));
  // The save and the inserts all succeeded, so no write trouble is reported.
  EXPECT_EQ(store->write_trouble(), std::nullopt);
  EXPECT_EQ(store->query_events(10).size(), 4u);

  // The next start finds nothing to set aside.
  store.reset();
  store = open_store();
  EXPECT_TRUE(store->schema_notes().empty());
  EXPECT_EQ(store->query_events(10).size(), 4u);
}

TEST(UnixMillisNow, IsTheSystemClockInMilliseconds) {
  using namespace std::chrono;
  // The result must fall between two readings of system_clock, in milliseconds since the epoch.
  const int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t now = unix_millis_now();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(SerializeLogEvents, KeysInOrder) {
  std::string out;
  // Keys come out in the order id, ts, level, message; quotes in the message are escaped and a
  // negative ts is written as it is.
  serialize_log_events({{7, 1700000000000, "warn", "a \"b\""}, {6, -1, "info", ""}}, out);
  EXPECT_EQ(out, R"([{"id":7,"ts":1700000000000,"level":"warn","message":"a \"b\""},)"
                 R"({"id":6,"ts":-1,"level":"info","message":""}])");
  out.clear();
  // An empty list gives an empty JSON array.
  serialize_log_events({}, out);
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace tavilon
