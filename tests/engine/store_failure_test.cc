// What the engine says and shows when the database takes no change: the change is refused with
// why, and the page keeps showing what is stored.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine/fixture.h"
#include "support/full_disk.h"

namespace tavilon::test {
namespace {

// How a database comes to take no change.
struct Refusal {
  const char* name;
  // Makes the database at `path`, which a first store made, refuse writes; returns the uri to
  // open it by.
  std::function<std::string(class StoreFailureTest*, const std::string& path)> make;
  // The words the refusal is given in.
  std::function<std::string(const std::string& path)> words;
  bool full = false;  // on a disk that fills once it is open
  bool read_only = false;
};

class StoreFailureTest : public EngineFixture, public ::testing::WithParamInterface<Refusal> {
 protected:
  StoreFailureTest() {
    connected_client();
    tick();
    settle();
    const std::string path = dir.file("tavilon.db").string();
    auto opened = Store::open(
        GetParam().make(this, path),
        StoreOptions{std::chrono::milliseconds(20), [this] { return clock->wall_unix_ms(); },
                     std::chrono::milliseconds(20)});
    if (!opened) throw std::runtime_error(opened.error());
    engine->db = std::move(*opened);
    if (GetParam().full) disk.fill();
    words = GetParam().words(path);
  }
  ~StoreFailureTest() override { sqlite3_close(holder); }

 public:
  // Another program inside a write transaction.
  std::string hold_lock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    return path;
  }

 protected:
  // The passes within a reconnect's throttle bring the stored gateway back as their own repair,
  // not as a change made outside Tavilon; then the database takes changes again.
  void expect_the_stored_gateway_back() {
    tool.clear_calls();
    run_for(std::chrono::seconds(12));
    EXPECT_EQ(sets(), (std::vector<Call>{
                          {"set", "--exit-node=100.64.0.7", "--exit-node-allow-lan-access=true"}}));
    release();
    for (const LogLine& line : log()) {
      EXPECT_EQ(line.message.find("outside Tavilon"), std::string::npos);
    }
  }

  // Another program goes, or the disk has room again.
  void release() {
    sqlite3_close(holder);
    holder = nullptr;
    disk.free_space();
    if (GetParam().read_only) engine->db = open_schema_store(dir.file("tavilon.db"), clock);
  }

  // Stores `change` as a user's earlier session would have, the refusal lifted for it alone.
  void stored_before(const std::function<void(Settings&)>& change) {
    if (holder) sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    disk.free_space();
    {
      const auto other = open_schema_store(dir.file("tavilon.db"), clock);
      Settings s = other->load_settings();
      change(s);
      ASSERT_TRUE(other->write_settings(s).ok());
    }
    if (holder) sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (GetParam().full) disk.fill();
  }

  FullDisk disk;
  sqlite3* holder = nullptr;
  std::string words;
};

TEST_P(StoreFailureTest, APatchNotStoredIsRefusedAndNotShown) {
  const Settings before = stored();
  const Result<Settings> patched = patch_settings(*engine, {{"notifications", false}});
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(patched.error(), "Couldn't save the setting: " + words + ".");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(snap().settings, before);
  ASSERT_FALSE(shell->trays().empty());
  EXPECT_TRUE(shell->trays().back().settings.notifications);
}

// The exit node set for a choice that was not stored is taken off again, and the next pass brings
// back the stored gateway as its own repair, not as a change made outside Tavilon.
TEST_P(StoreFailureTest, AConnectNotStoredIsTakenBackAndTheStoredGatewayComesBack) {
  const Settings before = stored();
  const Result<void> connected = connect_gateway(*engine, std::string(kDirectGateway.id));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), "Couldn't connect to gateway-home: " + words + ".");
  EXPECT_EQ(sets(), (std::vector<Call>{
                        {"set", "--exit-node=100.64.0.10", "--exit-node-allow-lan-access=true"},
                        {"set", "--exit-node="}}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(snap().settings, before);

  expect_the_stored_gateway_back();
  EXPECT_EQ(stored(), before);
}

// A mode switch that was not stored leaves the old mode, and the passes bring back what the
// switch ended.
TEST_P(StoreFailureTest, AModeSwitchNotStoredKeepsTheOldMode) {
  const Settings before = stored();
  const Result<void> switched = set_mode(*engine, Mode::kHost);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error(), "Couldn't switch to Host mode: " + words + ".");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(snap().mode, Mode::kClient);
  EXPECT_EQ(snap().settings, before);

  expect_the_stored_gateway_back();
  for (const LogLine& line : log()) EXPECT_NE(line.message, "Mode set to Host.");
}

// A database that takes no changes is said on the page and in the log once, and again when it
// takes them again.
TEST_P(StoreFailureTest, ADatabaseThatTakesNoChangesIsSaidOnce) {
  const std::string trouble = "Tavilon can't save changes: " + words +
                              ". Until it can, changed settings are not kept and the activity "
                              "log records nothing.";
  (void)patch_settings(*engine, {{"notifications", false}});
  log_event(*engine, "info", "dropped");
  tick();
  tick();
  EXPECT_EQ(snap().store.trouble, trouble);
  int said = 0;
  std::optional<std::string> shown;
  for (const Snapshot& t : shell->trays()) {
    said += t.store.trouble != shown && t.store.trouble == trouble;
    shown = t.store.trouble;
  }
  EXPECT_EQ(said, 1);

  release();
  ASSERT_TRUE(patch_settings(*engine, {{"notifications", false}}).ok());
  tick();
  EXPECT_EQ(snap().store.trouble, std::nullopt);
  const std::vector<LogLine> lines = log();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), LogLine{"info", "Tavilon can save changes again."}),
      1);
}

// A disconnect that was not stored runs no tool call: the gateway stays in use, as stored.
TEST_P(StoreFailureTest, ADisconnectNotStoredLeavesTheGatewayInUse) {
  const Settings before = stored();
  const Result<void> left = leave_gateway(*engine);
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error(), "Couldn't disconnect: " + words + ".");
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(snap().settings, before);
  run_for(std::chrono::seconds(12));
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
  for (const LogLine& line : log())
    EXPECT_EQ(line.message.find("outside Tavilon"), std::string::npos);
}

// Sharing started but not stored is taken back; stopped but not stored goes on.
TEST_P(StoreFailureTest, SharingStartedOrStoppedNotStoredIsAsStored) {
  tailnet([](Json& s) { s.erase("exit_node"); });
  stored_before([](Settings& s) {
    s.mode = Mode::kHost;
    s.want_connected = false;
  });
  tick();
  tool.clear_calls();
  const Settings before = stored();
  const Result<void> started = begin_hosting(*engine);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Couldn't start sharing: " + words + ".");
  EXPECT_EQ(sets(), (std::vector<Call>{{"set", "--advertise-exit-node=true"},
                                       {"set", "--advertise-exit-node=false"}}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(snap().settings, before);
  tool.clear_calls();
  run_for(std::chrono::seconds(12));
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(snap().host.state, HostState::kOff);
  EXPECT_FALSE(snap().host.keep_awake);

  stored_before([](Settings& s) { s.want_hosting = true; });
  run_for(std::chrono::seconds(20));
  ASSERT_EQ(snap().host.state, HostState::kOnline);
  tool.clear_calls();
  const Result<void> stopped = end_hosting(*engine);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Couldn't stop sharing: " + words + ".");
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(stored().want_hosting);
  run_for(std::chrono::seconds(12));
  EXPECT_EQ(snap().host.state, HostState::kOnline);
  EXPECT_TRUE(snap().settings.want_hosting);
  for (const LogLine& line : log())
    EXPECT_EQ(line.message.find("outside Tavilon"), std::string::npos);
}

// A sign-out that Tailscale made but the database did not take is said as such.
TEST_P(StoreFailureTest, ASignOutNotStoredIsSaid) {
  const Settings before = stored();
  const Result<void> out = sign_out(*engine, std::chrono::seconds(10));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Signed out, but couldn't save that: " + words + ".");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(snap().settings, before);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StoreFailureTest,
    ::testing::Values(
        Refusal{
            "Locked",
            [](StoreFailureTest* test, const std::string& path) { return test->hold_lock(path); },
            [](const std::string&) { return "another program is using Tavilon's database"; }},
        Refusal{"DiskFull",
                [](StoreFailureTest*, const std::string& path) { return FullDisk::uri(path); },
                [](const std::string&) { return "the disk is full"; }, true},
        Refusal{
            "ReadOnly",
            [](StoreFailureTest*, const std::string& path) { return "file:" + path + "?mode=ro"; },
            [](const std::string& path) { return "Tavilon can't write its database at " + path; },
            false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavilon::test
