/*
 * Tests the user-facing operations: connecting to a gateway, leaving it, starting to share,
 * switching modes and patching settings. The checks cover what each operation asks of the fake
 * Tailscale CLI and what it stores, logs, publishes and wakes. Operations share the engine's
 * op_lock with monitor passes, so several tests run an operation on one thread while a pass or
 * another operation runs on another. They then check that the two run one after the other and that
 * neither undoes the other's stored wish. Refusal and failure tests check that nothing is stored,
 * logged, published or woken.
 */
#include <csignal>
#include <cstdlib>
#include <thread>

#include "engine/fixture.h"
#include "support/setting_change.h"
#include "tailscale/prefs.h"
#include "tailscale/runner.h"

namespace tavilon::test {
namespace {

class OperationsTest : public EngineFixture {
 protected:
  // Collects the busy text of every tray snapshot published so far, in order, to show what the
  // user saw during an operation.
  std::vector<std::optional<std::string>> busy_texts() {
    std::vector<std::optional<std::string>> out;
    for (const Snapshot& t : shell->trays()) out.push_back(t.busy);
    return out;
  }
};

TEST_F(OperationsTest, ConnectSetsTheExitNodeSavesAndWakesTheMonitor) {
  tick();
  settle();
  ASSERT_TRUE(connect_gateway(*engine, std::string(kOnlineGateway.id)).ok());
  // A connect reads the status twice and the prefs once before its one set. The set uses the
  // gateway's IPv4 address and the stored LAN access setting.
  EXPECT_EQ(
      tool.calls(),
      (std::vector<Call>{{"status", "--json"},
                         {"status", "--json"},
                         {"get", "--json"},
                         {"set", "--exit-node=100.64.0.7", "--exit-node-allow-lan-access=true"}}));
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", "Connecting to gateway-frankfurt…"}}));
  const Settings s = stored();
  EXPECT_EQ(s.gateway_id, kOnlineGateway.id);
  EXPECT_EQ(s.gateway_name, "gateway-frankfurt");
  EXPECT_TRUE(s.want_connected);
  EXPECT_EQ(s.mode, Mode::kClient);
  EXPECT_EQ(busy_texts(),
            (std::vector<std::optional<std::string>>{"Connecting…", std::nullopt, std::nullopt}));
  EXPECT_EQ(snap().settings, s);
  // A connect opens the same 1200 ms quiet window as a start, and it wakes the monitor so that the
  // new state is picked up at once.
  EXPECT_EQ(monitor_wait(*engine), 1200ms);
  EXPECT_TRUE(woken());

  tick();
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
  EXPECT_EQ(new_log().back(), (LogLine{"info", "Connected to gateway-frankfurt."}));
  EXPECT_EQ(notes(),
            (std::vector<Notification>{
                {"Connected", "Your internet traffic now goes through gateway-frankfurt."}}));
}

TEST_F(OperationsTest, ConnectWithoutAnArgumentUsesTheSavedGatewayAndKeepsHostMode) {
  change_settings([](Settings& s) {
    s.mode = Mode::kHost;
    s.gateway_id = kDirectGateway.id;
    s.allow_lan = false;
  });
  ASSERT_TRUE(connect_gateway(*engine, std::nullopt).ok());
  // With no gateway given, the stored one is used, along with the stored LAN setting of false. The
  // stored mode is not forced to Client.
  EXPECT_EQ(tool.calls("set"), (std::vector<Call>{{"set", "--exit-node=100.64.0.10",
                                                   "--exit-node-allow-lan-access=false"}}));
  EXPECT_EQ(stored().mode, Mode::kHost);
}

TEST_F(OperationsTest, ConnectWarnsAboutABlockingVpnAndGoesOn) {
  services->set_conflicts({{"Alpha VPN", Severity::kBlocking, "a"},
                           {"Beta", Severity::kWarning, "b"},
                           {"Gamma VPN", Severity::kBlocking, "c"}});
  ASSERT_TRUE(connect_gateway(*engine, std::string(kOnlineGateway.id)).ok());
  // Only conflicts of blocking severity are named, joined with a comma in the order given. The
  // warning-level one is left out, and the warning is logged before the connecting line.
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{
                {"warn", "Connecting while Alpha VPN, Gamma VPN is active; they may conflict."},
                {"info", "Connecting to gateway-frankfurt…"}}));
}

TEST_F(OperationsTest, ConnectGoesOnWhenThePreferencesCannotBeRead) {
  tool.knob("get", {{"exit_code", 1}, {"stdout", ""}});
  tool.knob("debug prefs", {{"exit_code", 1}, {"stdout", ""}});
  // Unreadable prefs do not stop a connect. The sharing check that needs them is simply skipped.
  EXPECT_TRUE(connect_gateway(*engine, std::string(kOnlineGateway.id)).ok());
}

TEST_F(OperationsTest, ConnectOnAStoppedClientBringsItUpBeforeAskingForAGateway) {
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  // Tailscale is brought up before the missing gateway is found, so up is run once even though the
  // connect then fails.
  const Result<void> connected = connect_gateway(*engine, std::nullopt);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), "Choose a gateway first.");
  EXPECT_EQ(tool.calls("up").size(), 1u);
  EXPECT_EQ(busy_texts(),
            (std::vector<std::optional<std::string>>{"Turning on Tailscale…", std::nullopt}));
}

struct RefusalCase {
  const char* name;
  // When set, the id passed to connect_gateway; none asks the engine to use the stored gateway.
  std::optional<std::string> gateway_id;
  const char* sentence;
};

class ConnectRefusalTest : public OperationsTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusalTest, RefusesWithItsSentenceAndChangesNothing) {
  const RefusalCase& c = GetParam();
  // Only the sharing case needs a different tailnet, with this computer already advertising.
  if (std::string(c.name) == "sharing") {
    tailnet([](Json& s) { s["prefs"]["advertise-exit-node"] = true; });
  }
  const Settings before = stored();
  const Result<void> connected = connect_gateway(*engine, c.gateway_id);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), c.sentence);
  EXPECT_TRUE(tool.calls("set").empty());
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(new_log().empty());
  EXPECT_EQ(snap().busy, std::nullopt);
  // A refused connect opens no quiet window, wakes nobody and leaves the lock with no holder and
  // no waiter.
  EXPECT_EQ(monitor_wait(*engine), 4s);
  EXPECT_FALSE(woken());
  EXPECT_EQ(engine->op_lock.queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectRefusalTest,
    ::testing::Values(
        RefusalCase{"no_gateway", std::nullopt, "Choose a gateway first."},
        RefusalCase{"gone", "nGone", "That gateway isn't in your tailnet anymore."},
        RefusalCase{"empty_id", "", "That gateway isn't in your tailnet anymore."},
        RefusalCase{"not_approved", kPlainDevice.id,
                    "laptop isn't approved as a gateway. Approve it as an exit node in the admin "
                    "console first."},
        RefusalCase{"offline", kOfflineGateway.id,
                    "gateway-lyon is offline. Check that it's turned on and connected to the "
                    "internet."},
        RefusalCase{"sharing", kOnlineGateway.id,
                    "This computer is sharing its own connection. Stop sharing (or switch to "
                    "Client mode) before using a gateway."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsTest, ConnectRefusedByPolicyRunsNoTool) {
  // A forced exit node blocks connects before any tool runs. Once the policy also allows an
  // override, the same connect goes through.
  publish(*engine, [](Snapshot& s) { s.policies.exit_node_forced = "nForced"; });
  const Result<void> connected = connect_gateway(*engine, std::string(kOnlineGateway.id));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(),
            "Your organization manages which exit node this device uses, so Tavilon can't change "
            "it.");
  EXPECT_TRUE(tool.calls().empty());
  publish(*engine, [](Snapshot& s) { s.policies.exit_node_override_allowed = true; });
  EXPECT_TRUE(connect_gateway(*engine, std::string(kOnlineGateway.id)).ok());
}

TEST_F(OperationsTest, StartingToShareLeavesTheGatewayFirst) {
  connected_client();
  tick();
  settle();
  ASSERT_TRUE(begin_hosting(*engine).ok());
  // Starting to share first clears the exit node and then advertises, in that order, and logs one
  // line for each step.
  EXPECT_EQ(tool.calls("set"),
            (std::vector<Call>{{"set", "--exit-node="}, {"set", "--advertise-exit-node=true"}}));
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{
                {"info", "Stopped using a gateway so this computer can share its connection."},
                {"info", "Started sharing this connection as a gateway."}}));
  EXPECT_FALSE(stored().want_connected);
}

// The gateway's address: IPv4 when it has one, and none is a failure before any tool call.
TEST_F(OperationsTest, ExitNodeAddressPrefersIPv4) {
  struct Case {
    std::optional<std::vector<std::string>> ips;
    std::optional<std::string> address;  // none: refused
  };
  for (const Case& c :
       {Case{std::nullopt, std::nullopt}, Case{std::vector<std::string>{}, std::nullopt},
        Case{std::vector<std::string>{"fd7a:115c:a1e0::7", "100.64.0.7"}, "100.64.0.7"},
        Case{std::vector<std::string>{"fd7a:115c:a1e0::7"}, "fd7a:115c:a1e0::7"}}) {
    tool.clear_calls();
    Peer peer;
    peer.tailscale_ips = c.ips;
    // Called straight through with LAN access off, so each set call must carry the false flag.
    const Result<void> applied = apply_exit_node(tool.tool(), peer, false);
    if (!c.address) {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error(), "the gateway has no address");
      EXPECT_TRUE(tool.calls().empty());
    } else {
      EXPECT_TRUE(applied.ok());
      EXPECT_EQ(tool.calls("set"), (std::vector<Call>{{"set", "--exit-node=" + *c.address,
                                                       "--exit-node-allow-lan-access=false"}}));
    }
  }
}

// A connect made while the fallback was in use ends the fallback: the new gateway going
// offline later is waited for, not taken for the old fallback.
TEST_F(OperationsTest, ConnectEndsTheFallback) {
  // Sets up a client that falls back to local internet when its gateway is lost. The wait of 16 s
  // passes the quiet window before the gateway goes offline.
  connected_client();
  change_settings([](Settings& s) { s.on_gateway_lost = OnGatewayLost::kLocal; });
  tick();
  run_for(16s);
  set_online(kOnlineGateway.id, false);
  next();
  ASSERT_EQ(snap().client.state, ClientState::kFallback);
  ASSERT_TRUE(connect_gateway(*engine, std::string(kDirectGateway.id)).ok());
  // Clears the exit node in the fake state after the connect, as the fallback would have left it.
  use_exit_node("");
  set_online(kDirectGateway.id, false);
  run_for(16s);  // past the connect's quiet window
  // Were the fallback still on, the new gateway's loss would be treated as that fallback. It is
  // reported as the gateway going offline instead.
  EXPECT_EQ(snap().client.state, ClientState::kGatewayOffline);
}

TEST_F(OperationsTest, OperationsWithoutTheToolFailAtOnce) {
  ::setenv("TAVILON_TAILSCALE", dir.file("nowhere").c_str(), 1);
  // The tool path points at a missing file, so every operation fails with the not-installed error
  // before any call is made.
  EXPECT_EQ(connect_gateway(*engine, std::nullopt).error(), kNotInstalled);
  EXPECT_EQ(leave_gateway(*engine).error(), kNotInstalled);
  EXPECT_EQ(begin_hosting(*engine).error(), kNotInstalled);
  EXPECT_EQ(end_hosting(*engine).error(), kNotInstalled);
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(OperationsTest, DisconnectClearsTheExitNodeAndStaysDisconnected) {
  connected_client();
  tick();
  settle();
  ASSERT_TRUE(leave_gateway(*engine).ok());
  EXPECT_EQ(tool.calls(), (std::vector<Call>{{"set", "--exit-node="}}));
  EXPECT_EQ(new_log(), (std::vector<LogLine>{
                           {"info", "Disconnected. Traffic uses this network's internet again."}}));
  EXPECT_FALSE(stored().want_connected);
  // Leaving clears the wish but keeps the chosen gateway, so a later connect with no argument goes
  // back to it.
  EXPECT_EQ(stored().gateway_id, kOnlineGateway.id);
  EXPECT_TRUE(engine->db->list_sessions()[0].ended);
  EXPECT_EQ(busy_texts().back(), std::nullopt);
  EXPECT_TRUE(woken());
  next();
  EXPECT_EQ(snap().client.state, ClientState::kDisconnected);
  EXPECT_EQ(new_log().back(), (LogLine{"info", "Disconnected."}));
  // 20 s of passes make no new set call, so the monitor does not reconnect once the wish is off.
  run_for(20s);
  EXPECT_TRUE(tool.calls("set").size() == 1);
}

// A disconnect whose set call failed leaves the gateway in use: the wish goes back, and the
// next pass must not call the gateway one chosen outside Tavilon.
TEST_F(OperationsTest, FailedDisconnectKeepsTheWishAndReportsNothingOutside) {
  // 16 s passes the connect's quiet window before the failing disconnect.
  connected_client();
  tick();
  run_for(16s);
  settle();
  tool.knob("set", {{"exit_code", 1}, {"stderr", "access denied"}});
  const Result<void> left = leave_gateway(*engine);
  ASSERT_FALSE(left.ok());
  EXPECT_FALSE(left.error().empty());
  // The failed set leaves the wish, the session and the busy text as they were, and the monitor is
  // not woken.
  EXPECT_TRUE(stored().want_connected);
  EXPECT_EQ(snap().busy, std::nullopt);
  EXPECT_EQ(engine->db->list_sessions()[0].ended, std::nullopt);
  EXPECT_FALSE(woken());
  tool.clear_knobs("set");
  next();
  // The gateway still in use matches the kept wish, so the next pass logs nothing.
  EXPECT_TRUE(new_log().empty());
  EXPECT_EQ(snap().client.state, ClientState::kConnected);
}

// A disconnect that queues behind a running pass is not undone by that pass's write-back.
TEST_F(OperationsTest, DisconnectDuringAPassStaysDisconnected) {
  connected_client();
  tick();
  run_for(16s);
  // The get call is delayed by 300 ms so that the pass is still running while the disconnect waits
  // for the lock.
  tool.knob("get", {{"delay_ms", 300}});
  std::thread pass([&] { tick(); });
  while (tool.calls("get").empty()) std::this_thread::yield();
  // Starts only once the pass has made its get call, so the disconnect queues behind a pass
  // already holding the lock.
  std::thread disconnect([&] { EXPECT_TRUE(leave_gateway(*engine).ok()); });
  pass.join();
  disconnect.join();
  tool.clear_knobs("get");
  // The pass ran with the old wish to stay connected. Its write-back must not restore that wish
  // over the disconnect's newer one.
  EXPECT_FALSE(stored().want_connected);
  next();
  EXPECT_FALSE(stored().want_connected);
  EXPECT_EQ(snap().client.state, ClientState::kDisconnected);
}

TEST_F(OperationsTest, TwoConnectsRunOneAfterTheOther) {
  std::thread first(
      [&] { EXPECT_TRUE(connect_gateway(*engine, std::string(kOnlineGateway.id)).ok()); });
  std::thread second(
      [&] { EXPECT_TRUE(connect_gateway(*engine, std::string(kDirectGateway.id)).ok()); });
  first.join();
  second.join();
  const auto sets = tool.calls("set");
  ASSERT_EQ(sets.size(), 2u);
  // The threads may run in either order, so the last gateway is worked out from the address in the
  // second set.
  const std::string last =
      sets[1][1] == "--exit-node=100.64.0.7" ? kOnlineGateway.id : kDirectGateway.id;
  EXPECT_EQ(stored().gateway_id, last);
  // Each read the status before its own set: four status reads, set after each pair.
  const auto calls = tool.calls();
  // Each connect makes four calls: status, status, get and set. Run one after the other, the sets
  // fall at positions 3 and 7; interleaved connects would break this.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[3][0], "set");
  EXPECT_EQ(calls[7][0], "set");
}

// What Tailscale does as the switch begins, keep-awake held while it shares.
enum Doing { kIdle, kShares, kUses };

// A switch stops what the other mode does, as Tailscale shows it or as the wishes say; one whose
// stop Tailscale refused fails with its sentence and changes nothing, keep-awake included.
struct ModeCase {
  // Names the test case.
  const char* name;
  // The stored mode at the start; none means no mode has been chosen yet.
  std::optional<Mode> from;
  // What Tailscale shows the computer doing when the switch begins.
  Doing doing;
  bool wished;   // the stored wish (to share, to use the gateway) says so too
  bool refused;  // Tailscale refuses every set
  // The mode set_mode is asked to switch to.
  Mode to;
  // The set calls the switch is expected to make, in order.
  std::vector<Call> sets;
  // The log lines the switch is expected to write; empty when the stop is refused.
  std::vector<LogLine> log;
};

class ModeSwitchTest : public OperationsTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void outside(const std::vector<std::string>& args) {
    ASSERT_TRUE(run_tailscale_cli(tool.tool(), args, 10s).ok());
  }
};

TEST_P(ModeSwitchTest, StopsWhatTheOtherModeDoesOrChangesNothing) {
  const ModeCase& c = GetParam();
  const bool sharing = c.doing == kShares;
  const bool using_gateway = c.doing == kUses;
  change_settings([&](Settings& s) {
    s.mode = c.from;
    s.gateway_id = kOnlineGateway.id;
    s.want_hosting = sharing && c.wished;
    s.want_connected = using_gateway && c.wished;
  });
  if (sharing) {
    // Sharing is made in Tailscale directly, with keep-awake turned on alongside, so the switch
    // must find it even when the stored wish says nothing.
    outside({"set", "--advertise-exit-node=true"});
    set_keep_awake(*engine, true);
  }
  if (using_gateway) use_exit_node(kOnlineGateway.id);
  tool.clear_calls();
  if (c.refused) {
    // The expected error below keeps only the text after the tool's log prefix, without the
    // trailing newline.
    tool.knob("set", {{"exit_code", 1}, {"stderr", "2026/03/01 10:00:00 set: backend is busy\n"}});
  }
  const Settings before = stored();

  const Result<void> switched = set_mode(*engine, c.to);

  EXPECT_EQ(sets(), c.sets);
  EXPECT_EQ(new_log(), c.log);
  const Result<Prefs> prefs = cli_prefs(tool.tool());
  ASSERT_TRUE(prefs.ok());
  // A refusal counts only if there was something to stop. With nothing running, the switch makes
  // no set and succeeds anyway.
  const bool stopped = !c.refused || c.sets.empty();
  if (!stopped) {
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error(), "set: backend is busy");
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(woken());
  } else {
    ASSERT_TRUE(switched.ok()) << switched.error();
    EXPECT_EQ(stored().mode, c.to);
    EXPECT_FALSE(c.to == Mode::kClient ? stored().want_hosting : stored().want_connected);
    EXPECT_TRUE(woken());
  }
  // Refused, all goes on as it was; else only what the new mode does.
  EXPECT_EQ(prefs->advertise_exit_node, sharing && (!stopped || c.to == Mode::kHost));
  EXPECT_EQ(prefs->exit_node.empty(), !(using_gateway && (!stopped || c.to == Mode::kClient)));
  EXPECT_EQ(keep_awake_held(*engine), sharing && (!stopped || c.to == Mode::kHost));
}

const Call kStop{"set", "--advertise-exit-node=false"};
const Call kLeave{"set", "--exit-node="};
const LogLine kStopped{"info", "Stopped sharing this connection to switch to Client mode."};
const LogLine kLeft{"info", "Disconnected from the gateway to switch to Host mode."};
const LogLine kAsClient{"info", "Mode set to Client."};
const LogLine kAsHost{"info", "Mode set to Host."};
constexpr Mode kClient = Mode::kClient;
constexpr Mode kHost = Mode::kHost;
constexpr std::nullopt_t kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Mode, ModeSwitchTest,
    ::testing::Values(
        ModeCase{"to_client", kHost, kShares, true, false, kClient, {kStop}, {kStopped, kAsClient}},
        ModeCase{"to_client_refused", kHost, kShares, true, true, kClient, {kStop}, {}},
        ModeCase{
            "first_client", kNone, kShares, false, false, kClient, {kStop}, {kStopped, kAsClient}},
        ModeCase{"first_client_refused", kNone, kShares, false, true, kClient, {kStop}, {}},
        ModeCase{"to_host", kClient, kUses, true, false, kHost, {kLeave}, {kLeft, kAsHost}},
        ModeCase{"to_host_refused", kClient, kUses, true, true, kHost, {kLeave}, {}},
        ModeCase{"first_host", kNone, kUses, false, false, kHost, {kLeave}, {kLeft, kAsHost}},
        ModeCase{"first_host_refused", kNone, kUses, false, true, kHost, {kLeave}, {}},
        ModeCase{"nothing_to_stop", kNone, kIdle, false, true, kClient, {}, {kAsClient}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop Tailscale took but never answered well (its tool cut off at its time limit; here it
// ends by a signal once it has made the change) fails the switch. What it stopped is the next
// passes' to bring back, as the wish still says, and no change made outside Tavilon.
TEST_F(OperationsTest, ASwitchWhoseStopWasTakenButNotAnsweredIsNoChangeOutside) {
  // Runs the same check twice: from a connected client to Host, then from a sharing host to
  // Client.
  for (const Mode to : {Mode::kHost, Mode::kClient}) {
    SCOPED_TRACE(mode_text(to));
    const bool to_host = to == Mode::kHost;
    if (to_host) {
      connected_client();
    } else {
      change_settings([](Settings& s) {
        s.mode = Mode::kHost;
        s.want_hosting = true;
      });
      // For the host case the exit node is cleared, so only sharing is running when the switch
      // begins.
      tailnet([](Json& s) { s["exit_node"] = ""; });
      ASSERT_TRUE(run_tailscale_cli(tool.tool(), {"set", "--advertise-exit-node=true"}, 10s).ok());
    }
    tick();
    run_for(16s);
    settle();
    // The set is killed by SIGKILL, so the switch sees a failure even though the change was made.
    tool.knob("set", {{"signal", SIGKILL}});
    ASSERT_FALSE(set_mode(*engine, to).ok());
    tool.clear_knobs("set");
    // The 8 s covers at least one pass, which brings back what the stop undid because the stored
    // mode and wish were left unchanged.
    run_for(8s);
    EXPECT_EQ(stored().mode, to_host ? Mode::kClient : Mode::kHost);
    EXPECT_TRUE(to_host ? stored().want_connected : stored().want_hosting);
    const Result<Prefs> prefs = cli_prefs(tool.tool());
    ASSERT_TRUE(prefs.ok());
    EXPECT_TRUE(to_host ? !prefs->exit_node.empty() : prefs->advertise_exit_node);
    for (const LogLine& line : new_log()) {
      EXPECT_EQ(line.message.find("outside Tavilon"), std::string::npos) << line.message;
    }
  }
}

class PatchTest : public OperationsTest {
 protected:
  // A patch that cannot be read is returned as an error before the engine is touched.
  Result<Settings> patch(const char* json) {
    const Result<SettingsPatch> read = read_settings_patch(json);
    if (!read) return Error{read.error()};
    return apply_settings_patch(*engine, *read);
  }
};

TEST_F(PatchTest, KeysTheEngineOwnsAreIgnored) {
  const Settings before = stored();
  const Result<Settings> after = patch(
      R"({"wantHosting":true,"mode":"host","gatewayId":"x","wantConnected":true,"notifications":false})");
  ASSERT_TRUE(after.ok());
  Settings expected = before;
  expected.notifications = false;
  EXPECT_EQ(*after, expected);
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(snap().settings, expected);
  // Even a patch that reaches no tool wakes the monitor so that the next pass uses the new
  // settings.
  EXPECT_TRUE(woken());
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_TRUE(new_log().empty());
}

TEST_F(PatchTest, EachSettingIsTakenOnlyWhenThePageMayChangeIt) {
  for (const SettingRow& row : kSettingRows) {
    SCOPED_TRACE(std::string(row.key));
    // Each row starts from default settings, so any difference after the patch comes from that
    // row's key alone.
    store(Settings{});
    const Settings changed = with_changed_setting(row);
    const std::string key(row.key);
    const Result<Settings> after =
        patch_settings(*engine, {{key, nlohmann::json::parse(settings_json(changed))[key]}});
    ASSERT_TRUE(after.ok()) << after.error();
    // A key owned by someone other than the page is ignored, which leaves the defaults.
    const Settings expected = may_change(row.owner, SettingOwner::kPage) ? changed : Settings{};
    EXPECT_EQ(*after, expected);
    EXPECT_EQ(stored(), expected);
  }
}

TEST_F(PatchTest, LanAccessIsCarriedToTailscaleOnlyWhileConnected) {
  // true matches the stored value, so nothing runs. false is only saved, since no gateway is in
  // use.
  ASSERT_TRUE(patch(R"({"allowLan":true})").ok());   // unchanged
  ASSERT_TRUE(patch(R"({"allowLan":false})").ok());  // not connected: only saved
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_FALSE(stored().allow_lan);
  connected_client();
  tick();
  tool.clear_calls();
  ASSERT_TRUE(patch(R"({"allowLan":true})").ok());
  // While connected, a LAN change is sent to Tailscale with only the LAN access flag.
  EXPECT_EQ(tool.calls(), (std::vector<Call>{{"set", "--exit-node-allow-lan-access=true"}}));
  EXPECT_TRUE(stored().allow_lan);
}

TEST_F(PatchTest, FailedLanCommandStoresNothing) {
  connected_client();
  tick();
  tool.knob("set", {{"exit_code", 1}, {"stderr", "access denied"}});
  // The set fails, so neither key in the patch is stored or published: the patch is taken whole or
  // not at all.
  const Result<Settings> after = patch(R"({"allowLan":false,"notifications":false})");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(stored().allow_lan);
  EXPECT_TRUE(stored().notifications);
  EXPECT_TRUE(snap().settings.allow_lan);
}

TEST_F(PatchTest, UnattendedIsOnlySavedOnThisPlatform) {
  change_settings([](Settings& s) { s.want_hosting = true; });
  // Even with the wish to share stored, an unattended change runs no tool and is only saved.
  ASSERT_TRUE(patch(R"({"unattended":false})").ok());
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_FALSE(stored().unattended);
}

TEST_F(PatchTest, KeepAwakeFollowsHostingInHostMode) {
  change_settings([](Settings& s) {
    s.mode = Mode::kHost;
    s.want_hosting = true;
    s.keep_awake = false;
  });
  ASSERT_TRUE(patch(R"({"keepAwake":true})").ok());
  EXPECT_TRUE(keep_awake->wait_held(1));
  ASSERT_TRUE(keep_awake_answered());
  EXPECT_TRUE(keep_awake_held(*engine));
  // Asking for keep-awake again while it is held takes no second inhibition, so taken stays at 1.
  ASSERT_TRUE(patch(R"({"keepAwake":true})").ok());  // on twice: one inhibition
  EXPECT_EQ(keep_awake->taken(), 1);
  ASSERT_TRUE(patch(R"({"keepAwake":false})").ok());
  EXPECT_TRUE(keep_awake->wait_held(0));
  EXPECT_FALSE(keep_awake_held(*engine));
  ASSERT_TRUE(patch(R"({"keepAwake":false})").ok());  // off when off: nothing
  change_settings([](Settings& s) { s.mode = Mode::kClient; });
  // In Client mode the setting is saved but takes no hold, so the count stays at 1 from the
  // earlier grant.
  ASSERT_TRUE(patch(R"({"keepAwake":true})").ok());
  EXPECT_FALSE(keep_awake_held(*engine));
  EXPECT_EQ(keep_awake->taken(), 1);
}

struct BadPatchCase {
  const char* name;
  const char* patch;
  const char* error;
};

class BadPatchTest : public PatchTest, public ::testing::WithParamInterface<BadPatchCase> {};

TEST_P(BadPatchTest, FailsAndChangesNothing) {
  const Settings before = stored();
  const Result<Settings> after = patch(GetParam().patch);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), GetParam().error);
  EXPECT_EQ(stored(), before);
  // A failed patch publishes no tray snapshot and does not wake the monitor.
  EXPECT_TRUE(shell->trays().empty());
  EXPECT_FALSE(woken());
}

INSTANTIATE_TEST_SUITE_P(
    Patch, BadPatchTest,
    ::testing::Values(BadPatchCase{"string_for_bool", R"({"notifications":false,"allowLan":"on"})",
                                   "invalid type: string \"on\", expected a boolean"},
                      BadPatchCase{"null_for_bool", R"({"allowLan":null})",
                                   "invalid type: null, expected a boolean"},
                      BadPatchCase{"number_for_name", R"({"gatewayName":5})",
                                   "invalid type: integer `5`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatchTest, OddPatchesAreHandled) {
  change_settings([](Settings& s) {
    s.gateway_id = "nGw";
    s.gateway_name = "name";
  });
  // A null gatewayName clears the name but keeps the id. The unknown theme key is ignored.
  Result<Settings> after = patch(R"({"gatewayName":null,"theme":"dark"})");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->gateway_name, std::nullopt);
  EXPECT_EQ(after->gateway_id, "nGw");
  // Patches that are not JSON objects are accepted as changing nothing, yet each still publishes
  // one tray snapshot and wakes the monitor.
  for (const char* odd : {"null", "[1,2]", "\"text\"", "7"}) {
    shell->clear();
    after = patch(odd);
    ASSERT_TRUE(after.ok()) << odd;
    EXPECT_EQ(*after, stored());
    EXPECT_EQ(shell->trays().size(), 1u) << odd;
    EXPECT_TRUE(woken()) << odd;
  }
}

TEST_F(PatchTest, WithoutTheToolALanChangeIsStillSaved) {
  connected_client();
  tick();
  ::setenv("TAVILON_TAILSCALE", dir.file("nowhere").c_str(), 1);
  // With the tool missing, the set cannot run, but the LAN change is still saved and the patch
  // succeeds.
  ASSERT_TRUE(patch(R"({"allowLan":false})").ok());
  EXPECT_FALSE(stored().allow_lan);
}

}  // namespace
}  // namespace tavilon::test
