/*
 * Tests the tray's toggle and menu handlers against an engine fixture. Each test sets the settings
 * and ticks so a snapshot exists, then calls tray_toggle or on_menu_event. It then checks the fake
 * tool's set calls, the stored wishes, the shell's shown windows, notifications and navigation
 * payloads, and the engine's log.
 */
#include "tray/actions.h"

#include <gtest/gtest.h>

#include "engine/fixture.h"
#include "tray/tray.h"

namespace tavilon::test {
namespace {

class TrayActionsTest : public EngineFixture {
 protected:
  // Only the set calls are kept, since ticks also call the fake tool for other commands.
  std::vector<Call> set_calls() { return tool.calls("set"); }

  // Passed to on_menu_event by the tests that send menu events.
  ArrivalOrder operations;
};

// With no gateway saved, toggling only opens the window: nothing is logged, notified or set.
TEST_F(TrayActionsTest, ToggleWithoutAChosenGatewayShowsTheWindowOnly) {
  tick();
  tray_toggle(*engine);
  EXPECT_EQ(shell->windows_shown(), 1);
  EXPECT_TRUE(new_log().empty());
  EXPECT_TRUE(shell->notes().empty());
  EXPECT_TRUE(set_calls().empty());
}

// The gateway id is not in the fake tailnet, so the toggle fails; the failure is still notified
// under the "Tavilon" title even though notifications are off.
TEST_F(TrayActionsTest, FailedToggleIsLoggedAndNotifiedEvenWithNotificationsOff) {
  change_settings([](Settings& s) {
    s.mode = Mode::kClient;
    s.gateway_id = "nGoneCNTRL";
    s.notifications = false;
  });
  tick();
  tray_toggle(*engine);
  const std::string sentence = "That gateway isn't in your tailnet anymore.";
  ASSERT_FALSE(new_log().empty());
  EXPECT_EQ(new_log().back(), (LogLine{"error", sentence}));
  EXPECT_EQ(shell->notes(), (std::vector<Notification>{{"Tavilon", sentence}}));
  EXPECT_EQ(shell->windows_shown(), 0);
}

// The first toggle sets the exit node and stores want_connected; the following tick lets the
// monitor see the connection before the second toggle clears both.
TEST_F(TrayActionsTest, ToggleConnectsToTheSavedGatewayAndThenDisconnects) {
  change_settings([](Settings& s) {
    s.mode = Mode::kClient;
    s.gateway_id = kOnlineGateway.id;
  });
  tick();
  tray_toggle(*engine);
  EXPECT_EQ(tool.read_state()["exit_node"], kOnlineGateway.id);
  EXPECT_TRUE(stored().want_connected);
  tick();
  ASSERT_EQ(snap().client.state, ClientState::kConnected);

  tray_toggle(*engine);
  EXPECT_EQ(tool.read_state()["exit_node"], "");
  EXPECT_FALSE(stored().want_connected);
  // The monitor's own "Connected" note aside, no failure was reported.
  for (const Notification& n : shell->notes()) EXPECT_NE(n.title, "Tavilon") << n.body;
}

// The tick after each toggle lets the host state move away from kOff; the toggle itself changes
// only the stored wish.
TEST_F(TrayActionsTest, ToggleInHostModeStartsAndStopsSharing) {
  change_settings([](Settings& s) { s.mode = Mode::kHost; });
  tick();
  ASSERT_EQ(snap().host.state, HostState::kOff);
  tray_toggle(*engine);
  EXPECT_TRUE(stored().want_hosting);
  tick();
  ASSERT_NE(snap().host.state, HostState::kOff);
  tray_toggle(*engine);
  EXPECT_FALSE(stored().want_hosting);
}

// What the toggle does for each client state shown, with a saved gateway.
TEST_F(TrayActionsTest, ToggleInClientModeFollowsTheShownState) {
  struct Case {
    ClientState state;
    Call call;  // the one set call
  };
  // Leaving passes an empty --exit-node; connecting uses the online gateway's address and allows
  // LAN access.
  const Call leave{"set", "--exit-node="};
  const Call connect{"set", "--exit-node=100.64.0.7", "--exit-node-allow-lan-access=true"};
  change_settings([](Settings& s) {
    s.mode = Mode::kClient;
    s.gateway_id = kOnlineGateway.id;
  });
  tick();
  // Connecting, gateway offline and fallback all make the toggle leave; needs-attention makes it
  // connect again. publish overrides the shown state without a tick.
  for (const Case& c :
       {Case{ClientState::kConnecting, leave}, Case{ClientState::kGatewayOffline, leave},
        Case{ClientState::kFallback, leave}, Case{ClientState::kNeedsAttention, connect}}) {
    // Cleared so that each case sees only the set call its own toggle makes.
    tool.clear_calls();
    publish(*engine, [&](Snapshot& s) { s.client.state = c.state; });
    tray_toggle(*engine);
    EXPECT_EQ(set_calls(), std::vector<Call>{c.call}) << static_cast<int>(c.state);
    EXPECT_EQ(shell->windows_shown(), 0);
  }
}

// Diagnostics opens the window and navigates with a JSON string payload; Open only opens the
// window; the status line does nothing.
TEST_F(TrayActionsTest, DiagnosticsItemShowsTheWindowAndNavigates) {
  on_menu_event(engine, kTrayDiagnostics, operations);
  EXPECT_EQ(shell->windows_shown(), 1);
  EXPECT_EQ(shell->payloads("navigate"), std::vector<std::string>{"\"diagnostics\""});
  on_menu_event(engine, kTrayOpen, operations);
  EXPECT_EQ(shell->windows_shown(), 2);
  on_menu_event(engine, kTrayStatus, operations);  // read-only lines do nothing
  EXPECT_EQ(shell->windows_shown(), 2);
}

}  // namespace
}  // namespace tavilon::test
