/*
 * Exercises the engine's client mode against the fixture's fake Tailscale tool, fake services and
 * fake clock. Each test shapes the settings and the tailnet state, drives passes with tick(),
 * next(), run_for() or explicit clock advances, and then checks several things: the published
 * snapshot, the stored settings, sessions, log lines, notifications and the tool calls made.
 * ClientTest adds start_connected() as the common connected starting point. LanChoiceTest,
 * ChosenGatewayTest and FailedLookupTest run the same body over tables of cases. Tests usually
 * call settle() before the step they examine, and the checks after it expect only what that step
 * produced.
 */
#include <cstdlib>
#include <filesystem>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

// Shared fixture for the client tests; its one addition to EngineFixture is start_connected(),
// which later tests build on.
class ClientTest : public EngineFixture {
 protected:
  // Connected to the online gateway for a while, with nothing logged, notified or called yet.
  void start_connected(OnGatewayLost lost = OnGatewayLost::kWait) {
    connected_client();
    change_settings([&](Settings& s) {
      s.on_gateway_lost = lost;
      // Public-address checks are off for tests that start here, so lookups play no part in their
      // expectations; the tests that count lookups do not use this helper.
      s.check_public_ip = false;
    });
    // With LAN access already allowed in the tailnet, no repair set is expected afterwards;
    // LanAccessIsRepairedAtMostOnceAMinuteAndNeverWhenQuiet turns it off to provoke one.
    tailnet([](Json& s) { s["prefs"]["exit-node-allow-lan-access"] = true; });
    tick();
    ASSERT_EQ(snap().client.state, ClientState::kConnected);
    // Settling last lets each test's first checks of new_log(), notes() and sets() see only what
    // follows this point.
    settle();
  }
};

TEST_F(ClientTest, ExitNodeChosenOutsideIsAdoptedAndConnectsInTheSamePass) {
  // Client mode with no stored gateway, so the exit node set below is one the engine has not
  // chosen itself.
  change_settings([](Settings& s) { s.mode = Mode::kClient; });
  tick();
  settle();
  // Sets the exit node directly in the fake tool, as a change made outside the app; the next pass
  // has to notice and adopt it.
  use_exit_node(kOnlineGateway.id);
  next();
  // One pass logs both the adoption and the connection, so no separate connecting pass is needed.
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{
                {"info", "Now using gateway-frankfurt as the gateway (changed outside Tavilon)."},
                {"info", "Connected to gateway-frankfurt."}}));
  EXPECT_EQ(notes(),
            (std::vector<Notification>{
                {"Connected", "Your internet traffic now goes through gateway-frankfurt."}}));
  const Settings s = stored();
  EXPECT_EQ(s.gateway_id, kOnlineGateway.id);
  EXPECT_EQ(s.gateway_name, "gateway-frankfurt");
  EXPECT_TRUE(s.want_connected);
  const Snapshot snapshot = snap();
  EXPECT_EQ(snapshot.client.state, ClientState::kConnected);
  EXPECT_EQ(snapshot.settings, s);
  ASSERT_TRUE(snapshot.client.since);
  // Adopting the gateway opens exactly one session.
  EXPECT_EQ(engine->db->list_sessions().size(), 1u);
  // Nothing is settled before this pass, so new_log() still returns the same two lines; a size of
  // 2 means this pass logged nothing more.
  next();
  EXPECT_EQ(new_log().size(), 2u);
}

// The stored gateway, used again outside Tavilon after a disconnect, is adopted as wanted.
TEST_F(ClientTest, StoredGatewayUsedOutsideWhileNotWantedIsAdopted) {
  // The gateway is stored, but want_connected is not set here, so the outside use must also turn
  // the wish on.
  change_settings([](Settings& s) {
    s.mode = Mode::kClient;
    s.gateway_id = kOnlineGateway.id;
    s.gateway_name = kOnlineGateway.host_name;
  });
  tick();
  settle();
  use_exit_node(kOnlineGateway.id);
  next();
  // Only the first line is checked; the adoption line must come before anything else the pass
  // logs.
  EXPECT_EQ(
      new_log().front(),
      (LogLine{"info", "Now using gateway-frankfurt as the gateway (changed outside Tavilon)."}));
  EXPECT_TRUE(stored().want_connected);
}

TEST_F(ClientTest, ExitNodeChosenOutsideInsideAQuietWindowIsAdoptedSilently) {
  change_settings([](Settings& s) { s.mode = Mode::kClient; });
  tick();
  settle();
  // Inside the 15 s quiet window the outside change is still adopted, but the "changed outside
  // Tavilon" line is left out and only the connection is logged.
  quiet_for(*engine, std::chrono::seconds(15));
  use_exit_node(kOnlineGateway.id);
  next();
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", "Connected to gateway-frankfurt."}}));
  EXPECT_TRUE(stored().want_connected);
}

// Until a mode is chosen a pass reads and shows what Tailscale does, and changes nothing: it
// adopts no gateway, tells of no connection, repairs no local-network access and falls back
// from nothing.
TEST_F(ClientTest, BeforeAModeIsChosenAPassOnlyLooks) {
  // Mode is never chosen here; kLocal and allow_lan are set only to show that neither the fallback
  // nor the LAN repair acts.
  change_settings([](Settings& s) {
    s.on_gateway_lost = OnGatewayLost::kLocal;
    s.allow_lan = true;
  });
  // LAN access in the tailnet disagrees with allow_lan, which in client mode would bring a repair
  // set.
  tailnet([](Json& s) { s["prefs"]["exit-node-allow-lan-access"] = false; });
  tick();
  settle();
  const Settings before = stored();
  use_exit_node(kOnlineGateway.id);
  run_for(12s);
  // The state still follows the tool: first connected through the exit node, then gateway offline
  // once it goes away.
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
  ASSERT_TRUE(snap().client.gateway);
  EXPECT_EQ(snap().client.gateway->id, kOnlineGateway.id);
  set_online(kOnlineGateway.id, false);
  run_for(12s);
  EXPECT_EQ(snap().client.state, ClientState::kGatewayOffline);
  // Yet no set was made, nothing was logged or notified, and the stored settings are unchanged.
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(new_log().empty());
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(stored(), before);
}

TEST_F(ClientTest, ExitNodeRemovedOutsideDisconnectsWithoutReconnecting) {
  start_connected();
  // An empty id clears the exit node, as the Tailscale menu would.
  use_exit_node("");
  next();
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{
                {"info", "Disconnected outside Tavilon (for example from the Tailscale menu)."},
                {"info", "Disconnected."}}));
  EXPECT_FALSE(stored().want_connected);
  EXPECT_EQ(snap().client.state, ClientState::kDisconnected);
  // No set puts the exit node back; compare ExitNodeRemovedInsideAQuietWindowIsSetAgain, where one
  // does.
  EXPECT_TRUE(sets().empty());
  ASSERT_EQ(engine->db->list_sessions().size(), 1u);
  // The session opened by start_connected is closed rather than removed.
  EXPECT_TRUE(engine->db->list_sessions()[0].ended);
}

// Published and held agree, as for the host: without the tool the client is not shown
// connected, so its session ends; the wish stays, and the connection comes back with the tool.
TEST_F(ClientTest, ToolThatDisappearsWhileConnectedEndsTheSession) {
  // A private copy of the fake tool, named through TAVILON_TAILSCALE, lets the test delete and
  // restore it without touching the fixture's own tool.
  const std::filesystem::path copy = dir.file("bin/tailscale");
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(tool.tool(), copy);
  ::setenv("TAVILON_TAILSCALE", copy.c_str(), 1);
  start_connected();
  ASSERT_EQ(engine->db->list_sessions().size(), 1u);
  // With the tool gone, the next pass cannot read Tailscale at all.
  std::filesystem::remove(copy);
  next();
  EXPECT_EQ(snap().client.state, ClientState::kNeedsAttention);
  // since is cleared together with the session ending, so the published state and the sessions
  // agree.
  EXPECT_EQ(snap().client.since, std::nullopt);
  ASSERT_EQ(engine->db->list_sessions().size(), 1u);
  EXPECT_TRUE(engine->db->list_sessions()[0].ended);
  // The wish and the gateway survive, which is what lets the connection return below without any
  // user action.
  EXPECT_TRUE(stored().want_connected);
  EXPECT_EQ(stored().gateway_id, kOnlineGateway.id);

  // Restoring the tool opens a second, open-ended session, and since is taken from that session's
  // start.
  std::filesystem::copy_file(tool.tool(), copy);
  next();
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
  ASSERT_EQ(engine->db->list_sessions().size(), 2u);
  EXPECT_EQ(engine->db->list_sessions()[1].ended, std::nullopt);
  EXPECT_EQ(snap().client.since, engine->db->list_sessions()[1].started);
}

TEST_F(ClientTest, ExitNodeRemovedInsideAQuietWindowIsSetAgain) {
  start_connected();
  // Inside an 8 s quiet window a removed exit node is treated as not meant.
  quiet_for(*engine, std::chrono::seconds(8));
  use_exit_node("");
  next();
  EXPECT_TRUE(new_log().empty());
  EXPECT_EQ(
      sets(),
      (std::vector<Call>{{"set", "--exit-node=100.64.0.7", "--exit-node-allow-lan-access=true"}}));
  EXPECT_EQ(snap().client.state, ClientState::kConnecting);
  EXPECT_TRUE(stored().want_connected);
}

TEST_F(ClientTest, GatewayLostWithLocalFallsBackThenReconnects) {
  start_connected(OnGatewayLost::kLocal);
  set_online(kOnlineGateway.id, false);
  next();
  // Falling back clears the exit node by setting it to an empty value.
  EXPECT_EQ(sets(), (std::vector<Call>{{"set", "--exit-node="}}));
  EXPECT_EQ(snap().client.state, ClientState::kFallback);
  EXPECT_EQ(snap().client.message, "Using this network's internet until the gateway is back.");
  EXPECT_EQ(
      new_log(),
      (std::vector<LogLine>{{"warn",
                             "gateway-frankfurt is offline. Using this network's internet until "
                             "it's back."}}));
  EXPECT_EQ(notes(),
            (std::vector<Notification>{
                {"Gateway offline",
                 "gateway-frankfurt isn't responding. Using this network's internet until it's "
                 "back."}}));
  settle();

  // A second offline pass neither repeats the set nor notifies again.
  next();  // still away: fallback, nothing more
  EXPECT_EQ(snap().client.state, ClientState::kFallback);
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(notes().empty());

  set_online(kOnlineGateway.id, true);
  next();
  // When the gateway returns, the exit node is set again with LAN access, and the state passes
  // through connecting.
  EXPECT_EQ(
      sets(),
      (std::vector<Call>{{"set", "--exit-node=100.64.0.7", "--exit-node-allow-lan-access=true"}}));
  EXPECT_EQ(snap().client.state, ClientState::kConnecting);
  next();
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
  // Back through connecting, so the transition reads as a new connection.
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", "gateway-frankfurt is back. Reconnected."},
                                             {"info", "Connected to gateway-frankfurt."}}));
  // The return is notified as a fresh connection, matching the connecting step above.
  EXPECT_EQ(notes(),
            (std::vector<Notification>{
                {"Connected", "Your internet traffic now goes through gateway-frankfurt."}}));
  EXPECT_TRUE(stored().want_connected);
}

TEST_F(ClientTest, GatewayBackFromOfflineIsReportedAsReconnected) {
  start_connected(OnGatewayLost::kWait);
  set_online(kOnlineGateway.id, false);
  next();
  settle();
  set_online(kOnlineGateway.id, true);
  next();
  // With kWait there was no fallback to undo, so the return is logged as a single "Reconnected"
  // line and notified as such, unlike the two lines in the kLocal case.
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", "Reconnected to gateway-frankfurt."}}));
  EXPECT_EQ(notes(),
            (std::vector<Notification>{
                {"Reconnected", "Your internet traffic now goes through gateway-frankfurt."}}));
}

TEST_F(ClientTest, GatewayLostWithWaitPausesWithoutToolCalls) {
  start_connected(OnGatewayLost::kWait);
  set_online(kOnlineGateway.id, false);
  // With kWait the pass makes no set: traffic stays on the missing exit node.
  next();
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(snap().client.state, ClientState::kGatewayOffline);
  EXPECT_EQ(snap().client.message,
            "The gateway isn't responding. Internet traffic is paused until it's back.");
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"warn", "gateway-frankfurt stopped responding."}}));
  EXPECT_EQ(notes(),
            (std::vector<Notification>{
                {"Gateway offline",
                 "gateway-frankfurt isn't responding. Internet traffic is paused until it's "
                 "back."}}));
  // A second offline pass adds nothing; nothing was settled in between, so one line and one note
  // still mean the pass added none.
  next();
  EXPECT_EQ(new_log().size(), 1u);
  EXPECT_EQ(notes().size(), 1u);
}

// A gateway in use that no longer offers an exit node (its approval withdrawn) carries no
// traffic: it is lost as an offline one is, and said so, until it is approved again.
TEST_F(ClientTest, GatewayInUseThatLosesItsApprovalIsLost) {
  // Reloads the fake tool's state, flips the peer's ExitNodeOption and saves it, so the next pass
  // sees the approval change.
  const auto approve = [&](bool approved) {
    tool.reload();
    tool.peer(kOnlineGateway.id)["ExitNodeOption"] = approved;
    tool.save();
  };
  // One row per OnGatewayLost value. Each row gives what the pass that sees the withdrawal should
  // set, show, log and notify, and the message on the passes after it.
  const struct {
    OnGatewayLost lost;
    std::vector<Call> sets;
    ClientState state;
    std::string message;
    std::vector<LogLine> log;
    Notification note;
    std::string message_after;  // at the passes after
  } rows[] = {
      {OnGatewayLost::kWait,
       {},
       ClientState::kGatewayOffline,
       "gateway-frankfurt isn't approved as a gateway right now. Internet traffic is paused until "
       "it's approved again.",
       {{"warn", "gateway-frankfurt is no longer approved as a gateway."}},
       {"Gateway not approved",
        "gateway-frankfurt is no longer approved as a gateway. Internet traffic is paused until "
        "it's approved again."},
       "gateway-frankfurt isn't approved as a gateway right now. Internet traffic is paused until "
       "it's approved again."},
      {OnGatewayLost::kLocal,
       {{"set", "--exit-node="}},
       ClientState::kFallback,
       "Using this network's internet until the gateway is approved again.",
       {{"warn",
         "gateway-frankfurt is no longer approved as a gateway. Using this network's internet "
         "until it's approved again."}},
       {"Gateway not approved",
        "gateway-frankfurt is no longer approved as a gateway. Using this network's internet "
        "until it's approved again."},
       "Using this network's internet until the gateway is approved again."},
  };
  // Each row first restores approval and starts connected again, so a row does not depend on where
  // the previous one ended.
  for (const auto& row : rows) {
    // Labels failures with the row's OnGatewayLost value as an integer.
    SCOPED_TRACE(static_cast<int>(row.lost));
    approve(true);
    start_connected(row.lost);
    approve(false);
    next();
    EXPECT_EQ(sets(), row.sets);
    EXPECT_EQ(snap().client.state, row.state);
    EXPECT_EQ(snap().client.message, row.message);
    EXPECT_EQ(new_log(), row.log);
    EXPECT_EQ(notes(), std::vector<Notification>{row.note});
    settle();
    // The next pass keeps the state and message and adds no log line and no set.
    next();
    EXPECT_EQ(snap().client.state, row.state);
    EXPECT_EQ(snap().client.message, row.message_after);
    EXPECT_EQ(new_log(), std::vector<LogLine>{});
    EXPECT_EQ(sets(), std::vector<Call>{});
    // Approved again, it is used again.
    approve(true);
    // Once approved again, the gateway is in use again within 8 s, and the wish was never dropped.
    run_for(8s);
    EXPECT_EQ(snap().client.state, ClientState::kConnected);
    EXPECT_TRUE(stored().want_connected);
  }
}

// A gateway the user picks while the lost one is away is a new connection, not the lost one
// back: falling back (the choice is saved, and the pass connects) and waiting (it connects).
TEST_F(ClientTest, GatewayPickedWhileTheLostOneIsAwayIsSaidAsConnectingToIt) {
  // Each pair gives the policy and the state it should produce while the gateway is away: fallback
  // for kLocal, gateway offline for kWait.
  for (const auto& [lost, away] : {std::pair{OnGatewayLost::kLocal, ClientState::kFallback},
                                   std::pair{OnGatewayLost::kWait, ClientState::kGatewayOffline}}) {
    SCOPED_TRACE(static_cast<int>(lost));
    // Bringing the gateway back online first undoes the previous iteration's offline state before
    // starting connected again.
    set_online(kOnlineGateway.id, true);
    start_connected(lost);
    set_online(kOnlineGateway.id, false);
    next();
    ASSERT_EQ(snap().client.state, away);
    settle();
    // Picking kDirectGateway through select_gateway is a user choice, not the lost gateway
    // returning.
    ASSERT_TRUE(select_gateway(*engine, kDirectGateway.id).ok());
    run_for(12s);
    EXPECT_EQ(snap().client.state, ClientState::kConnected);
    // The log names the new gateway as connecting and then connected, never as a reconnection.
    EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", "Connecting to gateway-home\u2026"},
                                               {"info", "Connected to gateway-home."}}));
    EXPECT_EQ(notes(), (std::vector<Notification>{
                           {"Connected", "Your internet traffic now goes through gateway-home."}}));
  }
}

// The fall-back set is tried at most every 10 s while it fails.
TEST_F(ClientTest, FailedFallbackIsRetriedEvery10Seconds) {
  start_connected(OnGatewayLost::kLocal);
  set_online(kOnlineGateway.id, false);
  // Every set now fails with exit code 1, so the fallback never takes effect and the state stays
  // gateway offline rather than fallback.
  tool.knob("set", {{"exit_code", 1}, {"stderr", "access denied"}});
  next();
  EXPECT_EQ(snap().client.state, ClientState::kGatewayOffline);
  EXPECT_EQ(sets().size(), 1u);
  // 8 s later there is still only the first attempt; the pass after that makes the second.
  run_for(8s);
  EXPECT_EQ(sets().size(), 1u);
  next();
  EXPECT_EQ(sets().size(), 2u);
}

// The tool's own word on the exit node counts: a node marked online in the peer map but not
// in ExitNodeStatus is not answering.
TEST_F(ClientTest, ExitNodeStatusOfflineIsGatewayOffline) {
  start_connected();
  // The peer itself stays online; only the tool's ExitNodeStatus reports the exit node as not
  // online, and that alone decides the state.
  tailnet([](Json& s) {
    s["status_extra"]["ExitNodeStatus"] = {
        {"ID", kOnlineGateway.id}, {"Online", false}, {"TailscaleIPs", {"100.64.0.7/32"}}};
  });
  next();
  EXPECT_EQ(snap().client.state, ClientState::kGatewayOffline);
}

TEST_F(ClientTest, GatewayLostInsideAQuietWindowDoesNotFallBack) {
  start_connected(OnGatewayLost::kLocal);
  // Inside a 15 s quiet window the loss is shown, but the kLocal fallback set is held back.
  quiet_for(*engine, std::chrono::seconds(15));
  set_online(kOnlineGateway.id, false);
  next();
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(snap().client.state, ClientState::kGatewayOffline);
}

// Worked timeline: LAN access is turned off during an 8 s quiet window, and no set follows. After
// 8 s more, the repair is made. LAN access is then turned off again. After 56 s there is still one
// repair. At 60 s after the first repair, a second one is made.
TEST_F(ClientTest, LanAccessIsRepairedAtMostOnceAMinuteAndNeverWhenQuiet) {
  start_connected();
  tailnet([](Json& s) { s["prefs"]["exit-node-allow-lan-access"] = false; });
  quiet_for(*engine, std::chrono::seconds(8));
  next();
  EXPECT_TRUE(sets().empty());
  clock->advance(8s);
  tick();
  const Call repair{"set", "--exit-node-allow-lan-access=true"};
  EXPECT_EQ(sets(), std::vector<Call>{repair});
  tailnet([](Json& s) { s["prefs"]["exit-node-allow-lan-access"] = false; });
  run_for(56s);
  EXPECT_EQ(sets().size(), 1u);
  run_for(4s);
  EXPECT_EQ(sets(), (std::vector<Call>{repair, repair}));
}

// The boolean parameter is the LAN choice under test: true allows LAN access and false closes it.
class LanChoiceTest : public ClientTest, public ::testing::WithParamInterface<bool> {};

// A local-network choice made while the gateway is offline, which no tool call carries then,
// reaches Tailscale by the time the gateway is back, either way.
TEST_P(LanChoiceTest, MadeWhileTheGatewayIsOfflineReachesTailscaleByItsReturn) {
  const bool allow = GetParam();
  connected_client();
  // Settings and tailnet both start with the opposite of the choice, so the change has to be
  // carried to Tailscale.
  change_settings([&](Settings& s) {
    s.allow_lan = !allow;
    s.check_public_ip = false;
  });
  tailnet([&](Json& s) { s["prefs"]["exit-node-allow-lan-access"] = !allow; });
  tick();
  set_online(kOnlineGateway.id, false);
  next();
  ASSERT_EQ(snap().client.state, ClientState::kGatewayOffline);
  settle();
  // The choice is made through patch_settings under the key allowLan; while the gateway is
  // offline, no tool call of any kind follows.
  ASSERT_TRUE(patch_settings(*engine, {{"allowLan", allow}}).ok());
  EXPECT_TRUE(tool.calls().empty());
  set_online(kOnlineGateway.id, true);
  // On the first pass with the gateway back, only the LAN flag is set, without --exit-node, and
  // the fake tool's stored prefs now match.
  next();
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
  EXPECT_EQ(sets(), (std::vector<Call>{{"set", std::string("--exit-node-allow-lan-access=") +
                                                   (allow ? "true" : "false")}}));
  EXPECT_EQ(tool.read_state()["prefs"]["exit-node-allow-lan-access"], allow);
}

// Names the two instances "allowed" and "closed" after the parameter.
INSTANTIATE_TEST_SUITE_P(Client, LanChoiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "allowed" : "closed"; });

// Unreadable preferences say nothing about local-network access.
TEST_F(ClientTest, FailedPreferencesReadRepairsNothing) {
  start_connected();
  // Both ways of reading preferences fail with empty output, so LAN state is unknown.
  tool.knob("get", {{"exit_code", 1}, {"stdout", ""}});
  tool.knob("debug prefs", {{"exit_code", 1}, {"stdout", ""}});
  next();
  // Two passes make no repair set, and the connection is still shown as connected.
  next();
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
}

TEST_F(ClientTest, StoppedTailscaleIsBroughtUpOnlyInTheStartWindow) {
  // Worked timeline: Tailscale is stopped, and at 60 s a pass brings it up once and logs it. It is
  // stopped again, and at 89 s it is not brought up a second time; the state becomes needs
  // attention. At 200 s there is still only the one up.
  connected_client();
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  clock->advance(60s);
  tick();
  EXPECT_EQ(tool.calls("up").size(), 1u);
  EXPECT_EQ(snap().client.state, ClientState::kConnecting);
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{{"info", "Turning Tailscale on to restore the connection."}}));
  // The fake's up brought it back; stop it again.
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  clock->advance(29s);
  tick();
  EXPECT_EQ(tool.calls("up").size(), 1u);
  EXPECT_EQ(snap().client.state, ClientState::kNeedsAttention);
  EXPECT_EQ(snap().client.message, "Tailscale is turned off.");

  clock->advance(111s);  // 200 s after start
  tick();
  EXPECT_EQ(tool.calls("up").size(), 1u);
  EXPECT_EQ(snap().client.message, "Tailscale is turned off.");
}

TEST_F(ClientTest, BringingUpRetriesWithTheFlagsTheToolAsksFor) {
  connected_client();
  tailnet([](Json& s) {
    s["backend_state"] = "Stopped";
    s["prefs"]["shields-up"] = true;
  });
  // With require_all_flags the fake rejects the first up, which carries only --timeout=25s. The
  // engine retries with flags that include --shields-up from the prefs above. Only the turning-on
  // line is logged.
  tool.knob("up", {{"require_all_flags", true}});
  tick();
  const auto ups = tool.calls("up");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0], (Call{"up", "--timeout=25s"}));
  EXPECT_NE(std::find(ups[1].begin(), ups[1].end(), "--shields-up"), ups[1].end());
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{{"info", "Turning Tailscale on to restore the connection."}}));
}

TEST_F(ClientTest, FailedBringingUpIsLoggedAndStillConnecting) {
  connected_client();
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  tool.knob("up", {{"exit_code", 1}, {"stderr", "some failure"}});
  tick();
  const auto lines = new_log();
  // The first line is the turning-on line. The second is the error, and rfind at position 0 checks
  // that its message starts with the fixed prefix.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[1].message.rfind("Couldn't turn Tailscale on: ", 0), 0u) << lines[1].message;
  EXPECT_EQ(snap().client.state, ClientState::kConnecting);
}

// One row of ChosenGatewayTest: the stored gateway id, whether auto_reconnect is on, and the state
// and message expected. A null message means no message is expected.
struct ChosenCase {
  const char* name;
  const char* gateway_id;
  bool auto_reconnect;
  ClientState state;
  const char* message;
};

// Parameterised over ChosenCase rows, each naming its own instance.
class ChosenGatewayTest : public ClientTest, public ::testing::WithParamInterface<ChosenCase> {};

// Wanting a gateway that is not in use, after the start window and outside quiet windows.
TEST_P(ChosenGatewayTest, StateAndMessage) {
  const ChosenCase& c = GetParam();
  change_settings([&](Settings& s) {
    s.mode = Mode::kClient;
    s.gateway_id = c.gateway_id;
    s.gateway_name = "saved-name";
    s.want_connected = true;
    s.auto_reconnect = c.auto_reconnect;
  });
  // Leaving the start window first keeps the start-window handling out of these cases.
  leave_start_window();
  tick();
  // In none of the cases does the pass try a set.
  EXPECT_TRUE(tool.calls("set").empty());
  EXPECT_EQ(snap().client.state, c.state);
  EXPECT_EQ(snap().client.message,
            c.message ? std::optional<std::string>(c.message) : std::nullopt);
}

// Four rows. no_reconnect uses the online gateway with auto_reconnect off and gets the offline
// message. offline uses an offline gateway. not_approved uses a plain device, and the message
// carries its name. gone uses an id absent from the tailnet.
INSTANTIATE_TEST_SUITE_P(
    Client, ChosenGatewayTest,
    ::testing::Values(ChosenCase{"no_reconnect", kOnlineGateway.id, false,
                                 ClientState::kGatewayOffline,
                                 "The gateway is offline. Tavilon connects as soon as it's back."},
                      ChosenCase{"offline", kOfflineGateway.id, true, ClientState::kGatewayOffline,
                                 "The gateway is offline. Tavilon connects as soon as it's back."},
                      ChosenCase{"not_approved", kPlainDevice.id, true,
                                 ClientState::kNeedsAttention,
                                 "laptop isn't approved as a gateway right now."},
                      ChosenCase{"gone", "nGone", true, ClientState::kNeedsAttention,
                                 "The selected gateway is no longer available. Choose another."}),
    [](const auto& info) { return std::string(info.param.name); });

// A reconnect whose set fails is shown and logged, and tried again at most every 8 s.
TEST_F(ClientTest, FailedReconnectIsShownAndRetriedEvery8Seconds) {
  change_settings([](Settings& s) {
    s.mode = Mode::kClient;
    s.gateway_id = kOnlineGateway.id;
    s.want_connected = true;
  });
  // Every set fails with exit code 1 and the stderr "access denied".
  tool.knob("set", {{"exit_code", 1}, {"stderr", "access denied"}});
  tick();
  EXPECT_EQ(snap().client.state, ClientState::kNeedsAttention);
  ASSERT_TRUE(snap().client.message);
  // The error line ends with the same text as the snapshot's message.
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"error", "Couldn't connect to gateway-frankfurt: " +
                                                           *snap().client.message}}));
  // The first next() still counts only the first failed set; the second next() adds the retry.
  next();
  EXPECT_EQ(sets().size(), 1u);
  next();
  EXPECT_EQ(sets().size(), 2u);
}

TEST_F(ClientTest, BackendStatesThatNeedTheUserAreShown) {
  // Each backend state is paired with the message it must produce.
  for (const auto& [backend, message] :
       {std::pair{"NeedsLogin", "Sign in to Tailscale to connect."},
        std::pair{"NeedsMachineAuth", "An administrator needs to approve this device."}}) {
    // backend is copied into the capture because, before C++20, a lambda cannot capture a
    // structured binding.
    tailnet([&, backend = backend](Json& s) { s["backend_state"] = backend; });
    next();
    EXPECT_EQ(snap().client.state, ClientState::kNeedsAttention) << backend;
    EXPECT_EQ(snap().client.message, message) << backend;
  }
}

TEST_F(ClientTest, GoneGatewayIsShownFromTheSavedName) {
  change_settings([](Settings& s) {
    // The id is absent from the tailnet, so the shown name can only come from the stored
    // gateway_name.
    s.gateway_id = "nGone";
    s.gateway_name = "old-box";
    s.want_connected = true;
  });
  tick();
  ASSERT_TRUE(snap().client.gateway);
  EXPECT_EQ(snap().client.gateway->id, "nGone");
  EXPECT_EQ(snap().client.gateway->name, "old-box");
}

TEST_F(ClientTest, PingResultIsPublishedAndCarriedOverUntilTheNextPing) {
  start_connected();
  // 15 s after connecting, a ping goes to the gateway's address and gives 34 ms over DERP(fra),
  // not direct.
  clock->advance(15s);
  tick();
  EXPECT_EQ(tool.calls("ping").size(), 1u);
  EXPECT_EQ(tool.calls("ping")[0].back(), "100.64.0.7");
  Snapshot s = snap();
  EXPECT_EQ(s.client.latency_ms, 34.0);
  EXPECT_EQ(s.client.direct, false);
  EXPECT_EQ(s.client.via, "DERP(fra)");
  // The next pass does not ping again and keeps the earlier result.
  next();
  EXPECT_EQ(tool.calls("ping").size(), 1u);
  EXPECT_EQ(snap().client.latency_ms, 34.0);
  EXPECT_EQ(snap().client.direct, false);
  EXPECT_EQ(snap().client.via, "DERP(fra)");
  // A failed ping clears the latency and the path kind; the path text stays.
  tool.knob("ping", {{"exit_code", 1}, {"stdout", ""}});
  // 12 s later the second ping fails.
  clock->advance(12s);
  tick();
  EXPECT_EQ(tool.calls("ping").size(), 2u);
  EXPECT_EQ(snap().client.latency_ms, std::nullopt);
  EXPECT_EQ(snap().client.direct, std::nullopt);
  EXPECT_EQ(snap().client.via, "DERP(fra)");
}

TEST_F(ClientTest, PingResultIsNotCarriedToAnotherGateway) {
  start_connected();
  clock->advance(15s);
  tick();
  ASSERT_EQ(snap().client.latency_ms, 34.0);
  // Switching to kDirectGateway outside the app drops the latency measured on the previous
  // gateway.
  use_exit_node(kDirectGateway.id);
  next();
  ASSERT_EQ(snap().client.state, ClientState::kConnected);
  EXPECT_EQ(snap().client.gateway->id, kDirectGateway.id);
  EXPECT_EQ(snap().client.latency_ms, std::nullopt);
}

TEST_F(ClientTest, PublicAddressIsLookedUpAfterAPauseWhenTheRouteChanges) {
  // The fake service answers with an address whose through value is "x".
  services->set_public_ip(
      PublicIp{"198.51.100.4", "Frankfurt", "HE", "DE", "Host", clock->wall_unix_ms(), "x"});
  tick();  // disconnected: route "local"
  EXPECT_EQ(services->lookups(), 1);
  EXPECT_EQ(snap().public_ip->through, "x");
  // A pass on the same route does not look the address up again.
  next();
  EXPECT_EQ(services->lookups(), 1);
  use_exit_node(kOnlineGateway.id);
  // The route change brings a second lookup; through now names the gateway in place of the
  // service's "x".
  next();
  EXPECT_EQ(services->lookups(), 2);
  EXPECT_EQ(snap().public_ip->through, "gateway-frankfurt");
  // Each lookup was preceded by a 1.5 s sleep on the fake clock.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{1500ms, 1500ms}));
}

// Right after a route change the old address is known to be wrong: a failed lookup clears
// it and is tried again once after 30 s, then at the normal interval.
TEST_F(ClientTest, FailedLookupAfterARouteChangeClearsTheAddressAndRetriesSooner) {
  services->set_public_ip(
      PublicIp{"198.51.100.4", "Frankfurt", "HE", "DE", "Host", clock->wall_unix_ms(), "x"});
  tick();  // disconnected: route "local"
  ASSERT_EQ(services->lookups(), 1);
  // From here on, lookups fail.
  services->set_public_ip(std::nullopt);
  use_exit_node(kOnlineGateway.id);
  next();
  EXPECT_EQ(services->lookups(), 2);
  // The failed lookup after the route change clears the old address.
  EXPECT_EQ(snap().public_ip, std::nullopt);
  // Worked timeline: after 28 s there is no retry, and at 30 s there is one. For 60 s after that
  // there is nothing more. The fourth lookup comes only after 30 min, at the normal interval, and
  // this time it succeeds.
  run_for(28s);
  EXPECT_EQ(services->lookups(), 2);
  next();  // 30 s after the failed lookup
  EXPECT_EQ(services->lookups(), 3);
  run_for(60s);
  EXPECT_EQ(services->lookups(), 3);
  services->set_public_ip(
      PublicIp{"203.0.113.7", "Frankfurt", "HE", "DE", "Gw", clock->wall_unix_ms(), std::nullopt});
  clock->advance(30min);
  tick();
  EXPECT_EQ(services->lookups(), 4);
  ASSERT_TRUE(snap().public_ip);
  EXPECT_EQ(snap().public_ip->through, "gateway-frankfurt");
}

// A failed lookup takes away only what it knows to be wrong: the address of the route just
// left, and only while no newer address has been published since.
struct FailedLookupCase {
  const char* name;
  bool route_changes;        // else the same route, its address half an hour old
  bool published_meanwhile;  // a diagnostics run publishes an address during the lookup
  const char* shown_after;   // the address shown after the failed lookup, or nullptr
};

// gtest prints a case by its name in failure messages.
void PrintTo(const FailedLookupCase& c, std::ostream* os) { *os << c.name; }

// Built directly on EngineFixture; it does not use start_connected.
class FailedLookupTest : public EngineFixture,
                         public ::testing::WithParamInterface<FailedLookupCase> {};

TEST_P(FailedLookupTest, ClearsOnlyWhatItKnowsToBeWrong) {
  const FailedLookupCase& c = GetParam();
  // For an unchanged route, the address is dated 31 minutes back (1,860,000 ms), so the pass looks
  // it up again, as the second lookup below shows.
  const int64_t checked = clock->wall_unix_ms() - (c.route_changes ? 0 : 31 * 60'000);
  services->set_public_ip(PublicIp{"198.51.100.4", "Frankfurt", "HE", "DE", "Isp", checked, {}});
  tick();  // disconnected: route "local"
  ASSERT_EQ(services->lookups(), 1);
  services->set_public_ip(std::nullopt);
  if (c.published_meanwhile) {
    // The publish runs during the lookup, so a newer address is already shown when the lookup
    // fails.
    services->on_next_lookup([&] {
      publish(*engine, [&](Snapshot& s) {
        s.public_ip = PublicIp{"203.0.113.7", "Lyon", "ARA", "FR", "Gw", clock->wall_unix_ms(), {}};
      });
    });
  }
  if (c.route_changes) use_exit_node(kOnlineGateway.id);
  next();
  EXPECT_EQ(services->lookups(), 2);
  if (c.shown_after) {
    ASSERT_TRUE(snap().public_ip);
    EXPECT_EQ(snap().public_ip->ip, c.shown_after);
  } else {
    EXPECT_EQ(snap().public_ip, std::nullopt);
  }
}

// new_route clears the address. same_route_stale keeps the old one.
// new_route_newer_address_published keeps the one published during the lookup.
INSTANTIATE_TEST_SUITE_P(PublicAddress, FailedLookupTest,
                         ::testing::Values(FailedLookupCase{"new_route", true, false, nullptr},
                                           FailedLookupCase{"same_route_stale", false, false,
                                                            "198.51.100.4"},
                                           FailedLookupCase{"new_route_newer_address_published",
                                                            true, true, "203.0.113.7"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, NoPublicAddressLookupWhileNeedingAttention) {
  // While Tailscale needs a login, no lookup is made at all.
  tailnet([](Json& s) { s["backend_state"] = "NeedsLogin"; });
  tick();
  EXPECT_EQ(services->lookups(), 0);
}

TEST_F(ClientTest, BlockingVpnIsWarnedOncePerAppearance) {
  tick();
  services->set_conflicts({{"Alpha VPN", Severity::kBlocking, "a"},
                           {"Beta VPN", Severity::kBlocking, "b"},
                           {"Gamma", Severity::kWarning, "c"}});
  // Only the two blocking conflicts are named, joined in the order they were given; Gamma, a
  // warning, is left out.
  run_for(40s);  // the scan publishes them within 30 s
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"warn",
                                              "Another VPN is routing this computer's traffic: "
                                              "Alpha VPN, Beta VPN."}}));
  EXPECT_EQ(
      notes(),
      (std::vector<Notification>{
          {"Another VPN is active",
           "Alpha VPN, Beta VPN is routing your traffic. Disconnect it to avoid problems."}}));
}

TEST_F(ClientTest, NoTransitionIsReportedOnTheFirstPass) {
  // The first pass has no earlier state to compare against, so a connected start logs and notifies
  // nothing.
  connected_client();
  tick();
  EXPECT_TRUE(new_log().empty());
  EXPECT_TRUE(notes().empty());
}

}  // namespace
}  // namespace tavilon::test
