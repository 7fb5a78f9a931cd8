// Start-up: what building the Engine reads, and the keyring asked beside it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
