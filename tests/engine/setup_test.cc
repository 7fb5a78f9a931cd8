// Start-up: what building the Engine reads, and the keyring asked beside it.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

class SetupTest : public EngineFixture {
 protected:
  // A second Engine on a database of its own, built with the fixture's services.
  std::shared_ptr<Engine> build_second() {
    auto opened = Store::open(dir.file("second.db").string());
    EXPECT_TRUE(opened.ok());
    EXPECT_TRUE((*opened)->run_schema().ok());
    return build_engine({std::move(*opened), shell, clock, services, keep_awake});
  }

  // Until the shell has had `count` tray updates; false when that does not happen within a
  // generous bound.
  bool wait_trays(size_t count) {
    for (int i = 0; i < 10000 && shell->trays().size() < count; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return shell->trays().size() >= count;
  }
};

TEST_F(SetupTest, TheKeyringIsAskedBesideTheStartAndATokenIsPublishedWhenItAnswers) {
  services->set_token("tskey-api-x");
  // The keyring answers only when the test lets it, and says where it was asked from.
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  std::atomic<bool> building = false;
  std::atomic<bool> asked_while_building = false;
  std::atomic<int> asked = 0;
  services->on_next_token_load([&] {
    asked_while_building = building.load();
    ++asked;
    std::unique_lock<std::mutex> lock(mu);
    // Bounded, so a start that waits for the keyring fails here instead of hanging.
    cv.wait_for(lock, 30s, [&] { return answer; });
  });

  // Building ends before the question starts: its thread may ask at once.
  building = true;
  auto second = build_second();
  building = false;
  ask_for_api_key(second);

  EXPECT_FALSE(asked_while_building);
  EXPECT_FALSE(copy_snapshot(*second).has_api_key);
  EXPECT_TRUE(shell->trays().empty());
  {
    std::lock_guard<std::mutex> lock(mu);
    answer = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_trays(1));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(shell->trays()[0].has_api_key);
  EXPECT_TRUE(copy_snapshot(*second).has_api_key);
  // The fixture's own Engine was not touched.
  EXPECT_FALSE(snap().has_api_key);
}

// What the monitor's first pass finds; the tool is not there when `missing`.
struct FirstLook {
  const char* name;
  bool missing;
  Json status_knobs;  // null: status answers
  bool installed;
  bool running;
};

// A start as the program makes it: the page is not open yet.
class FirstLookTest : public EngineFixture, public ::testing::WithParamInterface<FirstLook> {
 protected:
  FirstLookTest() : EngineFixture(default_tailnet(), /*page_open=*/false) {}
};

// Until the first pass has looked for the tool the page is sent nothing and its request is
// refused, so it keeps its loading state, and the tray is handed Snapshots that say the tool
// was not looked for (it shows them as starting). Whatever the pass finds, missing included,
// is the page's first Snapshot.
TEST_P(FirstLookTest, NothingSaysTailscaleIsMissingBeforeAPassHasLookedForIt) {
  const FirstLook& c = GetParam();
  publish_first_snapshot(*engine, true);
  EXPECT_FALSE(snapshot_for_page(*engine).ok());  // the page has loaded and asks
  services->set_token("tskey-api-x");
  publish(*engine, [](Snapshot& s) { s.has_api_key = true; });  // as the keyring's answer
  set_busy(*engine, std::nullopt);
  EXPECT_TRUE(shell->payloads("snapshot").empty());
  EXPECT_TRUE(shell->page_has().empty());
  ASSERT_EQ(shell->trays().size(), 3u);
  for (const Snapshot& s : shell->trays()) EXPECT_TRUE(s.tailscale.unknown);

  if (c.missing) ::setenv("TAVILON_TAILSCALE", dir.file("nowhere/tailscale").c_str(), 1);
  if (!c.status_knobs.is_null()) tool.knob("status", c.status_knobs);
  tick();

  const std::vector<std::string> texts = shell->payloads("snapshot");
  ASSERT_FALSE(texts.empty());
  const Json first = Json::parse(texts.front());
  EXPECT_EQ(first["tailscale"]["installed"], c.installed);
  EXPECT_EQ(first["tailscale"]["running"], c.running);
  EXPECT_EQ(first["autostart"], true);
  EXPECT_EQ(first["hasApiKey"], true);
  EXPECT_FALSE(shell->trays().back().tailscale.unknown);
  EXPECT_EQ(shell->trays().back().tailscale.installed, c.installed);
  const Result<std::string> reply = snapshot_for_page(*engine);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, snapshot_json(snap()));
}

INSTANTIATE_TEST_SUITE_P(
    Passes, FirstLookTest,
    ::testing::Values(FirstLook{"tailscale_runs", false, nullptr, true, true},
                      FirstLook{"tool_missing", true, nullptr, false, false},
                      FirstLook{"daemon_not_answering", false,
                                Json{{"exit_code", 1},
                                     {"stdout", ""},
                                     {"stderr", "failed to connect to local tailscaled"}},
                                true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavilon::test

namespace tavilon::test {
namespace {

// What a start finds wrong with the database is said in the log and, once, on the page.
class StartOnAFaultyDatabaseTest : public EngineFixture {
 protected:
  // The Engine built anew on the fixture's database as `change` left it, opened by `uri`.
  std::shared_ptr<Engine> start(const std::function<void(sqlite3*)>& change, std::string uri = "") {
    engine.reset();
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
    change(raw);
    sqlite3_close(raw);
    auto opened = Store::open(uri.empty() ? path() : uri);
    EXPECT_TRUE(opened.ok());
    EXPECT_TRUE((*opened)->run_schema().ok());
    engine = build_engine({std::move(*opened), shell, clock, services, keep_awake});
    return engine;
  }
  std::string path() { return dir.file("tavilon.db").string(); }
  static void exec(sqlite3* db, const char* sql) {
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
};

// The page of the settings table holds garbage: the start goes on with the defaults, and says so.
TEST_F(StartOnAFaultyDatabaseTest, ADamagedSettingsPageIsSaid) {
  change_settings([](Settings& s) { s.notifications = false; });
  start([&](sqlite3* db) {
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT rootpage, page_size FROM sqlite_master, pragma_page_size WHERE "
                       "name = 'settings'",
                       -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const long page = sqlite3_column_int(stmt, 0);
    const long size = sqlite3_column_int(stmt, 1);
    sqlite3_finalize(stmt);
    std::FILE* f = std::fopen(path().c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, (page - 1) * size, SEEK_SET);
    const std::string garbage(size, '\xA5');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  });
  const std::string said = "Tavilon couldn't read its saved settings: Tavilon's database at " +
                           path() +
                           " is damaged. It uses the default settings; to start afresh, quit "
                           "Tavilon and move the file aside.";
  EXPECT_EQ(snap().store.notices, std::vector<std::string>{said});
  EXPECT_EQ(snap().settings, Settings{});
  EXPECT_EQ(log().back(), (LogLine{"warn", said}));
}

// A newer version's activity log, which this one cannot add to: kept aside, and the log
// records again.
TEST_F(StartOnAFaultyDatabaseTest, AnActivityLogOfANewerVersionIsSetAsideAndRecordsAgain) {
  start([&](sqlite3* db) {
    exec(db, "DROP TABLE events");
    exec(db,
         "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, level "
         "TEXT NOT NULL, message TEXT NOT NULL, origin TEXT NOT NULL)");
  });
  ASSERT_EQ(snap().store.notices.size(), 1u);
  EXPECT_NE(snap().store.notices[0].find("as the table events_newer_1 in " + path()),
            std::string::npos);
  EXPECT_EQ(log(),
            (std::vector<LogLine>{{"info", kStartedMessage}, {"warn", snap().store.notices[0]}}));
  log_event(*engine, "info", "Recorded.");
  EXPECT_EQ(new_log().back(), (LogLine{"info", "Recorded."}));
}

// A settings row a newer version wrote: what can be read stands, and the log says what not.
TEST_F(StartOnAFaultyDatabaseTest, ASettingsValueOfANewerVersionIsSaid) {
  start([&](sqlite3* db) {
    exec(db,
         "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', "
         "'{\"mode\":\"host\",\"onGatewayLost\":\"ask\"}')");
  });
  EXPECT_EQ(snap().mode, Mode::kHost);
  EXPECT_EQ(log().back(),
            (LogLine{"warn",
                     "Tavilon can't read the saved value of onGatewayLost (a newer version's, or "
                     "damaged): until you change it, it takes its default, and the saved value is "
                     "kept."}));
  EXPECT_TRUE(snap().store.notices.empty());
}

// A database this account can read but not write is said at the start, not found out by
// losing changes.
TEST_F(StartOnAFaultyDatabaseTest, ADatabaseThatCannotBeWrittenIsSaidAtTheStart) {
  start([](sqlite3*) {}, "file:" + path() + "?mode=ro");
  EXPECT_EQ(snap().store.trouble,
            "Tavilon can't save changes: Tavilon can't write its database at " + path() +
                ". Until it can, changed settings are not kept and the activity log records "
                "nothing.");
  // Said once: the first publish has nothing new to say.
  publish(*engine, [](Snapshot&) {});
  EXPECT_EQ(shell->trays().back().store.trouble, snap().store.trouble);
}

}  // namespace
}  // namespace tavilon::test
