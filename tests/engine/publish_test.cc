/*
 * Tests the engine's publish path. Each publish stamps a Snapshot with the clock's wall time and
 * hands every copy to the tray. The page gets the serialized text when it differs from what the
 * page last had, apart from the stamp. Other tests cover quiet windows that shorten the monitor's
 * wait, notifications that follow the stored setting, log events and settings updates. The NoPage
 * fixture starts with the page closed, so no text is written until snapshot_for_page records what
 * the page holds.
 */
#include <nlohmann/json.hpp>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

using PublishTest = EngineFixture;

// Building alone logs one start line and emits nothing; an updated_at of 0 shows that no publish
// has stamped the Snapshot yet.
TEST_F(PublishTest, BuildingLogsTheStartWithoutAnEventAndPublishesNothing) {
  EXPECT_EQ(log(), (std::vector<LogLine>{{"info", kStartedMessage}}));
  EXPECT_TRUE(shell->emitted().empty());
  const Snapshot s = snap();
  EXPECT_EQ(s.platform, "linux");
  EXPECT_FALSE(s.tailscale.installed);
  EXPECT_EQ(s.client.state, ClientState::kDisconnected);
  EXPECT_EQ(s.host.state, HostState::kOff);
  EXPECT_EQ(s.updated_at, 0);
}

TEST_F(PublishTest, TheFirstSnapshotSaysWhatTheDesktopOffers) {
  auto opened = Store::open(dir.file("second.db").string());
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE((*opened)->run_schema().ok());
  EngineParts parts{std::move(*opened), shell, clock, services, keep_awake};
  parts.desktop.password_prompt = true;
  parts.desktop.operator_command = "sudo tailscale set --operator=alice";
  parts.desktop.login_command = "sudo tailscale login --operator=alice";
  auto second = build_engine(std::move(parts));
  publish_first_snapshot(*second, false);
  // Only the second engine's first publish carries the desktop parts it was built with; the
  // fixture's engine keeps a default DesktopInfo.
  EXPECT_EQ(shell->trays().back().desktop,
            (DesktopInfo{true, true, "sudo tailscale set --operator=alice",
                         "sudo tailscale login --operator=alice"}));
  EXPECT_EQ(snap().desktop, DesktopInfo{});
}

TEST_F(PublishTest, FirstPublishStampsEmitsAndUpdatesTheTrayFromOneCopy) {
  publish_first_snapshot(*engine, true);
  const auto snapshots = shell->payloads("snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(shell->trays().size(), 1u);
  const Snapshot tray = shell->trays().front();
  EXPECT_TRUE(tray.autostart);
  EXPECT_EQ(tray.updated_at, clock->wall_unix_ms());
  // The page text is the serialization of the same Snapshot the tray received, so both carry one
  // stamp and one autostart value.
  EXPECT_EQ(snapshots.front(), snapshot_json(tray));
}

TEST_F(PublishTest, SetBusyWithNothingStillPublishes) {
  set_busy(*engine, std::nullopt);
  set_busy(*engine, "Connecting…");
  clock->advance(5ms);
  set_busy(*engine, std::nullopt);
  const auto trays = shell->trays();
  // Each set_busy reaches the tray, even one that changes nothing.
  ASSERT_EQ(trays.size(), 3u);
  EXPECT_EQ(trays[0].busy, std::nullopt);
  EXPECT_EQ(trays[1].busy, "Connecting…");
  EXPECT_EQ(trays[2].busy, std::nullopt);
  // The clock moved 5ms between the second and third calls, so the stamps, counted in
  // milliseconds, differ by 5.
  EXPECT_EQ(trays[2].updated_at, trays[1].updated_at + 5);
  // The page had the first already, but for its stamp.
  EXPECT_EQ(shell->payloads("snapshot").size(), 2u);
}

TEST_F(PublishTest, ThePageIsSentNoSnapshotItHasButForTheStamp) {
  const auto gateway = [](std::string id) {
    GatewayEntry g;
    g.id = std::move(id);
    return g;
  };
  publish(*engine, [&](Snapshot& s) { s.gateways = {gateway("n1"), gateway("n2")}; });
  ASSERT_EQ(shell->payloads("snapshot").size(), 1u);

  // The same again, in a list of its own, as a pass that finds everything as before makes it.
  clock->advance(4s);
  publish(*engine, [&](Snapshot& s) { s.gateways = {gateway("n1"), gateway("n2")}; });
  // The second list equals the first, so the page gets no text although 4s passed.
  EXPECT_EQ(shell->payloads("snapshot").size(), 1u);
  const auto trays = shell->trays();
  ASSERT_EQ(trays.size(), 2u);  // the tray is handed every change, as before
  EXPECT_EQ(trays[1].updated_at, trays[0].updated_at + 4000);

  // A change the page was not sent (sync_settings sends none) goes with the next publish,
  // though that publish changes nothing itself.
  ASSERT_TRUE(sync_settings(*engine, [](Settings& s) { s.notifications = !s.notifications; }).ok());
  publish(*engine, [](Snapshot&) {});
  // The empty publish is sent because the page's copy still lacks the settings change that
  // sync_settings made.
  ASSERT_EQ(shell->payloads("snapshot").size(), 2u);
  const auto sent = nlohmann::json::parse(shell->payloads("snapshot").back());
  EXPECT_EQ(sent["settings"]["notifications"], snap().settings.notifications);
  EXPECT_EQ(sent["gateways"].size(), 2u);

  // Any other difference is sent.
  publish(*engine, [&](Snapshot& s) { s.gateways = {gateway("n1")}; });
  EXPECT_EQ(shell->payloads("snapshot").size(), 3u);
  EXPECT_EQ(shell->payloads("snapshot").back(), snapshot_json(snap()));
}

TEST_F(PublishTest, ALaterQuietWindowReplacesTheEarlierOne) {
  quiet_for(*engine, std::chrono::seconds(120));
  quiet_for(*engine, std::chrono::seconds(8));
  clock->advance(7s);
  // The 8s window replaced the 120s one: 7s in, the wait is 1200ms.
  EXPECT_EQ(monitor_wait(*engine), 1200ms);
  clock->advance(1s);  // exactly at the deadline counts as passed
  // At 8s the window has ended and the wait is back to 4s.
  EXPECT_EQ(monitor_wait(*engine), 4s);
}

TEST_F(PublishTest, NotificationsFollowTheStoredSettingNotTheSnapshot) {
  notify_user(*engine, "Connected", "Body");
  change_settings([](Settings& s) { s.notifications = false; });
  // change_settings alters only the stored value, so the Snapshot still shows notifications on,
  // yet the second note is dropped.
  ASSERT_TRUE(snap().settings.notifications);
  notify_user(*engine, "Hidden", "Body");
  EXPECT_EQ(notes(), (std::vector<Notification>{{"Connected", "Body"}}));
}

TEST_F(PublishTest, LogEventStoresAndEmitsEventLogged) {
  log_event(*engine, "warn", "Something happened.");
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"warn", "Something happened."}}));
  // The event has no body: its payload is the JSON null.
  EXPECT_EQ(shell->payloads("event-logged"), std::vector<std::string>{"null"});
}

TEST_F(PublishTest, UpdateSettingsSavesAndPublishesModeAndSettings) {
  Settings s;
  s.mode = Mode::kHost;
  s.allow_lan = false;
  EXPECT_EQ(update_settings(*engine, [&](Settings& stored) { stored = s; }).stored, s);
  EXPECT_EQ(stored(), s);
  // One update makes one tray publish, carrying both the mode and the whole settings.
  ASSERT_EQ(shell->trays().size(), 1u);
  EXPECT_EQ(shell->trays().back().mode, Mode::kHost);
  EXPECT_EQ(shell->trays().back().settings, s);
}

// Hidden in the tray, before the window has ever opened.
class NoPageTest : public EngineFixture {
 protected:
  NoPageTest() : EngineFixture(default_tailnet(), /*page_open=*/false) {}
};

TEST_F(NoPageTest, NoSnapshotTextIsWrittenUntilThePageAsksThenEveryPublishSendsIt) {
  tick();
  set_busy(*engine, "Connecting…");
  // With the page closed, ticks and publishes reach the tray but write no snapshot text.
  EXPECT_TRUE(shell->payloads("snapshot").empty());
  ASSERT_GE(shell->trays().size(), 2u);
  EXPECT_EQ(shell->trays().back().busy, "Connecting…");
  const uint64_t last = shell->tray_sequences().back();

  // The page loads: it gets the whole current Snapshot, numbered as the last change.
  EXPECT_EQ(snapshot_for_page(*engine).value(), snapshot_json(snap()));
  // Answering the page records the last tray sequence as what the page has.
  EXPECT_EQ(shell->page_has(), std::vector<uint64_t>{last});

  set_busy(*engine, std::nullopt);
  ASSERT_EQ(shell->payloads("snapshot").size(), 1u);
  EXPECT_EQ(shell->payloads("snapshot")[0], snapshot_json(snap()));
  // Once the page holds a Snapshot, the next publish sends text numbered one past it, the same
  // number the tray gets.
  EXPECT_EQ(shell->snapshot_sequences(), std::vector<uint64_t>{last + 1});
  EXPECT_EQ(shell->tray_sequences().back(), last + 1);
}

}  // namespace
}  // namespace tavilon::test
