/*
 * Tests the engine's gateway-hosting side against a fixture that fakes the Tailscale command line,
 * the tailnet's state, the admin device API, keep-awake and the clock. Each test changes that fake
 * world, either through tailnet, tool knobs or a command run outside the engine, and steps the
 * monitor with tick, next or run_for. It then checks what the step left behind: the tool calls,
 * the stored settings, the published host status, log lines, notifications, keep-awake holds and
 * recorded sessions. settle is called before the step under test so that new_log, notes and sets
 * report only what that step produced.
 */
#include "engine/fixture.h"
#include "tailscale/runner.h"

namespace tavilon::test {
namespace {

class HostTest : public EngineFixture {
 protected:
  // Sharing, approved and online, with nothing logged, notified or called yet.
  void start_online() {
    // Each step is asserted so that a test built on this helper stops early if sharing never came
    // up, instead of failing later for an unrelated reason.
    tick();
    ASSERT_TRUE(begin_hosting(*engine).ok());
    next();
    ASSERT_EQ(snap().host.state, HostState::kOnline);
    // keep-awake is asked for during the pass that brought sharing online, and the answer may
    // arrive after that pass. Waiting for the answer here gives later passes a settled keep-awake
    // state.
    ASSERT_TRUE(keep_awake_answered());
    settle();
  }
  // What a user does in Tailscale's own menu.
  void outside(const std::vector<std::string>& args) {
    // Runs the same CLI the engine uses, with a 10 s limit, so that the change lands in the fake
    // Tailscale state as if a user had made it.
    ASSERT_TRUE(run_tailscale_cli(tool.tool(), args, 10s).ok());
    // The outside run is cleared from the call record so that sets() and calls() afterwards show
    // only what the engine itself ran.
    tool.clear_calls();
  }
};

TEST_F(HostTest, StartingSharesSavesAndGoesOnline) {
  tick();
  settle();
  // Starting to share makes exactly one set call and stores Host mode with the wish to share. It
  // also drops any wish to stay connected as a client.
  ASSERT_TRUE(begin_hosting(*engine).ok());
  EXPECT_EQ(sets(), (std::vector<Call>{{"set", "--advertise-exit-node=true"}}));
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{{"info", "Started sharing this connection as a gateway."}}));
  const Settings s = stored();
  EXPECT_EQ(s.mode, Mode::kHost);
  EXPECT_TRUE(s.want_hosting);
  EXPECT_FALSE(s.want_connected);
  // A start opens a quiet window in which the monitor passes come every 1200 ms rather than the
  // usual 4 s.
  EXPECT_EQ(monitor_wait(*engine), 1200ms);
  std::vector<std::optional<std::string>> busy;
  for (const Snapshot& t : shell->trays()) busy.push_back(t.busy);
  // Three tray snapshots are published during the start: the first shows the busy text and the
  // next two clear it.
  EXPECT_EQ(busy,
            (std::vector<std::optional<std::string>>{"Starting…", std::nullopt, std::nullopt}));

  next();
  const HostStatus host = snap().host;
  EXPECT_EQ(host.state, HostState::kOnline);
  EXPECT_TRUE(host.advertising);
  EXPECT_TRUE(host.approved);
  EXPECT_TRUE(host.since);
  // unattended reads true even though no --unattended flag is ever passed, as the next test
  // checks.
  EXPECT_EQ(host.unattended, true);
  EXPECT_TRUE(keep_awake->wait_held(1));
  EXPECT_EQ(snap().client, ClientStatus{});
  EXPECT_EQ(new_log().back(),
            (LogLine{"info", "Gateway is online. Approved devices can connect."}));
  EXPECT_EQ(notes(), (std::vector<Notification>{
                         {"Gateway online",
                          "Approved devices can now route their traffic through this computer."}}));
  // The pass that asked for keep-awake may be done before the system answers; the next shows it.
  ASSERT_TRUE(keep_awake_answered());
  // A second pass is needed because the pass that asked for keep-awake published its status before
  // the answer came.
  next();
  EXPECT_TRUE(snap().host.keep_awake);
}

TEST_F(HostTest, NeverAsksForUnattendedOnThisPlatform) {
  // The stored setting says unattended and the tailnet's prefs say not, yet the engine must never
  // try to bring them into line.
  change_settings([](Settings& s) { s.unattended = true; });
  tailnet([](Json& s) { s["prefs"]["unattended"] = false; });
  start_online();
  // 200 s spans many passes, including the first 180 s after the start, so any attempt to pass the
  // flag would show up in the recorded calls.
  run_for(200s);
  for (const Call& call : tool.calls()) {
    for (const std::string& arg : call) EXPECT_EQ(arg.find("--unattended"), std::string::npos);
  }
  EXPECT_EQ(snap().host.unattended, true);
}

TEST_F(HostTest, AwaitingApprovalThenApprovedThroughTheAdminDeviceList) {
  // With the tailnet not approving exit nodes on its own, approval can come only from the admin
  // device list.
  tailnet([](Json& s) { s["approve_exit_node"] = false; });
  tick();
  ASSERT_TRUE(begin_hosting(*engine).ok());
  settle();
  next();
  EXPECT_EQ(snap().host.state, HostState::kAwaitingApproval);
  EXPECT_EQ(snap().host.message, "Waiting for an administrator to approve this gateway.");
  EXPECT_FALSE(snap().host.approved);

  services->set_token("tskey-api-test");
  // The device list marks this node approved by enabling both default routes, IPv4 and IPv6.
  services->set_devices(std::vector<ApiDevice>{ApiDevice{
      .node_id = kSelfNode.id, .enabled_routes = std::vector<std::string>{"0.0.0.0/0", "::/0"}}});
  next();  // learns of the token, fetches the list
  next();
  // Exactly one fetch was made across both passes, so the list is not fetched again on every pass.
  EXPECT_EQ(services->fetches(), 1);
  EXPECT_EQ(snap().host.state, HostState::kOnline);
  EXPECT_TRUE(snap().host.approved);
}

TEST_F(HostTest, OneDefaultRouteInTheAdminListDoesNotApprove) {
  tailnet([](Json& s) { s["approve_exit_node"] = false; });
  services->set_token("tskey-api-test");
  // Only the IPv4 default route is enabled. Both default routes are needed, so the host keeps
  // waiting for approval.
  services->set_devices(std::vector<ApiDevice>{
      ApiDevice{.node_id = kSelfNode.id, .enabled_routes = std::vector<std::string>{"0.0.0.0/0"}}});
  tick();
  ASSERT_TRUE(begin_hosting(*engine).ok());
  next();
  next();
  EXPECT_EQ(snap().host.state, HostState::kAwaitingApproval);
}

TEST_F(HostTest, FailedAdminFetchIsLoggedAndRetriedAfterAMinute) {
  services->set_token("tskey-api-test");
  services->set_devices(Error{"The Tailscale API refused the token."});
  tick();
  // The first pass picks up the token and the second makes the failed fetch, which is logged at
  // warn level along with the API's own text.
  tick();
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{{"warn",
                                   "Couldn't load devices from the Tailscale API: The Tailscale "
                                   "API refused the token."}}));
  // Passes come 4 s apart, so 56 s later the minute has not yet run out and no second fetch has
  // been made. The pass 4 s after that reaches 60 s and fetches again.
  run_for(56s);
  EXPECT_EQ(services->fetches(), 1);
  run_for(4s);
  EXPECT_EQ(services->fetches(), 2);
}

// A computer that stays offline fails every minute: the log says so when the failures start,
// when what fails changes, and again once a list was read in between.
TEST_F(HostTest, AFailingAdminFetchIsLoggedWhenItStartsAndWhenItsTextChanges) {
  // Builds the expected warn line, so that only the error text differs between entries.
  const auto line = [](const std::string& error) {
    return LogLine{"warn", "Couldn't load devices from the Tailscale API: " + error};
  };
  const std::string offline = "error sending request for url (https://127.0.0.1:9/api/v2)";
  const std::string refused = "Tailscale API error 502: 502 Bad Gateway";
  services->set_token("tskey-api-test");
  services->set_devices(Error{offline});
  tick();
  run_for(180s);
  services->set_devices(Error{refused});
  run_for(120s);
  services->set_devices(std::vector<ApiDevice>{});
  run_for(60s);
  services->set_devices(Error{refused});
  run_for(120s);
  // Fetches come once a minute: one at the first pass, three in the next 180 s, two in 120 s, one
  // in 60 s and two in the last 120 s, which makes nine.
  EXPECT_EQ(services->fetches(), 9);
  // Four offline failures log once. The switch to the refused text logs once. The empty list read
  // successfully resets the record, so the next refused failure logs again even though its text
  // matches the last one logged.
  EXPECT_EQ(new_log(), (std::vector<LogLine>{line(offline), line(refused), line(refused)}));
}

TEST_F(HostTest, RevokedApprovalWarnsAndNotifies) {
  start_online();
  // Revoking approval after the host was online gives a warn line and a notification. A host that
  // was never approved gives neither, as the next test shows.
  tailnet([](Json& s) { s["approve_exit_node"] = false; });
  next();
  EXPECT_EQ(snap().host.state, HostState::kAwaitingApproval);
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{{"warn", "Gateway approval was revoked in the admin console."}}));
  EXPECT_EQ(notes(), (std::vector<Notification>{{"Gateway approval removed",
                                                 "An administrator turned off this gateway."}}));
}

TEST_F(HostTest, AdvertisedByAPassThenAwaitingLogsSharingStarted) {
  tailnet([](Json& s) { s["approve_exit_node"] = false; });
  // The wish to share is stored before any pass, so the first pass itself advertises, with no
  // begin_hosting call.
  change_settings([](Settings& s) {
    s.mode = Mode::kHost;
    s.want_hosting = true;
  });
  tick();
  EXPECT_EQ(snap().host.state, HostState::kStarting);
  EXPECT_EQ(sets(), (std::vector<Call>{{"set", "--advertise-exit-node=true"}}));
  next();
  EXPECT_EQ(snap().host.state, HostState::kAwaitingApproval);
  // When sharing starts from a pass and lands in awaiting approval, the engine logs one combined
  // line and sends no notification.
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{
                {"info", "Sharing started. Waiting for an administrator to approve it."}}));
  EXPECT_TRUE(notes().empty());
}

TEST_F(HostTest, StoppingSharingReleasesEverything) {
  start_online();
  // Stopping clears the wish to share but keeps Host mode. It releases keep-awake at once and
  // marks the sharing session as ended.
  ASSERT_TRUE(end_hosting(*engine).ok());
  EXPECT_EQ(sets(), (std::vector<Call>{{"set", "--advertise-exit-node=false"}}));
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", "Stopped sharing this connection."}}));
  EXPECT_FALSE(stored().want_hosting);
  EXPECT_EQ(stored().mode, Mode::kHost);
  EXPECT_TRUE(keep_awake->wait_held(0));
  EXPECT_FALSE(keep_awake_held(*engine));
  ASSERT_EQ(engine->db->list_sessions().size(), 1u);
  EXPECT_TRUE(engine->db->list_sessions()[0].ended);
  next();
  EXPECT_EQ(snap().host.state, HostState::kOff);
  EXPECT_FALSE(snap().host.keep_awake);
  // The one new line is the pass's own report of the state going off. The stop's line was already
  // read above.
  EXPECT_EQ(new_log().size(), 1u);
  // Stopping twice is no failure.
  ASSERT_TRUE(end_hosting(*engine).ok());
  // The second stop also succeeds and runs the set call again, so the count reaches two.
  EXPECT_EQ(sets().size(), 2u);
}

// A stop whose set call failed leaves the computer advertising; the next pass must not call
// that sharing switched on outside Tavilon.
TEST_F(HostTest, FailedStopKeepsTheWishAndReportsNothingOutside) {
  // 16 s is past the 15 s quiet window opened by the start, so the failed stop cannot hide behind
  // it.
  start_online();
  run_for(16s);  // past the start's quiet window
  settle();
  tool.knob("set", {{"exit_code", 1}, {"stderr", "permission denied"}});
  const Result<void> stopped = end_hosting(*engine);
  ASSERT_FALSE(stopped.ok());
  EXPECT_FALSE(stopped.error().empty());
  // A failed stop changes nothing: the wish, the keep-awake hold and the open session all stay as
  // they were.
  EXPECT_TRUE(stored().want_hosting);
  EXPECT_TRUE(keep_awake_held(*engine));
  EXPECT_EQ(engine->db->list_sessions()[0].ended, std::nullopt);
  tool.clear_knobs("set");
  next();
  // The next pass sees advertising that matches the kept wish, so it logs nothing about a change
  // made outside.
  EXPECT_TRUE(new_log().empty());
  EXPECT_EQ(snap().host.state, HostState::kOnline);
  // The failed stop opened no quiet window, so the next wait is the usual 4 s rather than 1200 ms.
  EXPECT_EQ(monitor_wait(*engine), 4s);
}

TEST_F(HostTest, SharingSwitchedOnOutsideIsAdopted) {
  // Host mode is stored without the wish to share, so the advertising found at the next pass can
  // only have come from outside.
  change_settings([](Settings& s) { s.mode = Mode::kHost; });
  tick();
  outside({"set", "--advertise-exit-node=true"});
  next();
  EXPECT_EQ(
      new_log().front(),
      (LogLine{"info", "This computer is sharing its connection (turned on outside Tavilon)."}));
  // Adopting the outside change stores the wish, so later passes keep the gateway up.
  EXPECT_TRUE(stored().want_hosting);
  EXPECT_EQ(snap().host.state, HostState::kOnline);
}

TEST_F(HostTest, SharingSwitchedOnOutsideInsideAQuietWindowIsAdoptedSilently) {
  change_settings([](Settings& s) { s.mode = Mode::kHost; });
  tick();
  // Within a quiet window the engine still adopts outside sharing, but it logs no line calling the
  // change outside.
  quiet_for(*engine, std::chrono::seconds(15));
  outside({"set", "--advertise-exit-node=true"});
  next();
  for (const LogLine& line : new_log()) EXPECT_EQ(line.message.find("outside"), std::string::npos);
  EXPECT_TRUE(stored().want_hosting);
}

TEST_F(HostTest, SharingSwitchedOffOutsideAfterTheStartWindow) {
  start_online();
  // 200 s is past the first 180 s after the start, so a lost advertisement now counts as the
  // user's choice and is not restored.
  run_for(200s);
  settle();
  outside({"set", "--advertise-exit-node=false"});
  next();
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", "Sharing was turned off outside Tavilon."}}));
  EXPECT_FALSE(stored().want_hosting);
  EXPECT_EQ(snap().host.state, HostState::kOff);
  // The engine runs no set call. It follows the outside change instead of reversing it.
  EXPECT_TRUE(sets().empty());
  next();
  EXPECT_EQ(snap().host.state, HostState::kOff);
  // The taken count is printed if the hold is still there, to show how many inhibitions were asked
  // for.
  EXPECT_FALSE(keep_awake_held(*engine)) << keep_awake->taken();
  EXPECT_TRUE(keep_awake->wait_held(0));
  EXPECT_TRUE(engine->db->list_sessions().back().ended);
}

TEST_F(HostTest, AdvertisementLostInTheStartWindowIsRestored) {
  start_online();
  // 16 s is past the 15 s quiet window but still inside the first 180 s. Within that span a lost
  // advertisement is put back rather than adopted.
  run_for(16s);  // past the start's quiet window, still in the first 180 s
  outside({"set", "--advertise-exit-node=false"});
  next();
  EXPECT_EQ(snap().host.state, HostState::kStarting);
  EXPECT_EQ(sets(), (std::vector<Call>{{"set", "--advertise-exit-node=true"}}));
  EXPECT_TRUE(stored().want_hosting);
}

// Published and held agree: without the tool the hold and the session end, and both come
// back with it.
TEST_F(HostTest, ToolThatDisappearsWhileSharingEndsTheHoldAndTheSession) {
  // Points the engine at a private copy of the tool through TAVILON_TAILSCALE, so the test can
  // delete and restore the tool without touching the fixture's own.
  const std::filesystem::path copy = dir.file("bin/tailscale");
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(tool.tool(), copy);
  ::setenv("TAVILON_TAILSCALE", copy.c_str(), 1);
  start_online();
  ASSERT_TRUE(keep_awake->wait_held(1));
  std::filesystem::remove(copy);
  next();
  EXPECT_FALSE(snap().host.keep_awake);
  EXPECT_FALSE(keep_awake_held(*engine));
  EXPECT_TRUE(keep_awake->wait_held(0));
  ASSERT_EQ(engine->db->list_sessions().size(), 1u);
  EXPECT_TRUE(engine->db->list_sessions()[0].ended);
  // Only what runs while sharing is released. The stored wish stays, so the tool's return brings
  // sharing back.
  EXPECT_TRUE(stored().want_hosting);

  std::filesystem::copy_file(tool.tool(), copy);
  next();
  EXPECT_EQ(snap().host.state, HostState::kOnline);
  // Restoring the tool takes a new inhibition, and its answer is again shown one pass later.
  EXPECT_TRUE(keep_awake->wait_held(1));
  ASSERT_TRUE(keep_awake_answered());
  next();
  EXPECT_TRUE(snap().host.keep_awake);
}

// Unreadable preferences say nothing about sharing.
TEST_F(HostTest, FailedPreferencesReadIsNotSharingSwitchedOff) {
  start_online();
  run_for(200s);
  settle();
  // Both ways of reading the prefs fail, so the pass has no reading of the advertise flag at all.
  tool.knob("get", {{"exit_code", 1}, {"stdout", ""}});
  tool.knob("debug prefs", {{"exit_code", 1}, {"stdout", ""}});
  next();
  // An unreadable read is not taken as the flag being off: there is no log line, no adoption and
  // no restoring set call.
  EXPECT_TRUE(new_log().empty());
  EXPECT_TRUE(stored().want_hosting);
  EXPECT_EQ(snap().host.state, HostState::kOnline);
  EXPECT_TRUE(sets().empty());
}

TEST_F(HostTest, PreferencesFallBackToTheDebugDump) {
  start_online();
  run_for(200s);
  settle();
  // Only the get call fails, so the pass falls back to one debug prefs call and still reads
  // advertising as on.
  tool.knob("get", {{"exit_code", 1}, {"stdout", ""}});
  next();
  EXPECT_EQ(tool.calls("debug").size(), 1u);
  EXPECT_TRUE(new_log().empty());
  EXPECT_EQ(snap().host.state, HostState::kOnline);
  EXPECT_TRUE(snap().host.advertising);
}

TEST_F(HostTest, StoppedTailscaleIsBroughtUpAtMostOnceAMinute) {
  start_online();
  // The pass that sees Tailscale stopped shows it to the user and runs up once.
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  next();
  EXPECT_EQ(snap().host.state, HostState::kNeedsAttention);
  EXPECT_EQ(snap().host.message, "Tailscale is turned off.");
  EXPECT_EQ(tool.calls("up").size(), 1u);
  // The second line logged is the one about turning Tailscale back on.
  EXPECT_EQ(
      new_log()[1],
      (LogLine{"info", "Tailscale was off. Turning it back on so the gateway stays available."}));
  // The fake is set back to stopped so that each later pass still sees it stopped after the up.
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  // With 52 s gone, no second up has been run. By 60 s the minute has passed and the second up is
  // made.
  run_for(52s);
  EXPECT_EQ(tool.calls("up").size(), 1u);
  run_for(8s);
  EXPECT_EQ(tool.calls("up").size(), 2u);
}

TEST_F(HostTest, BackendStatesThatNeedTheUserAreShown) {
  start_online();
  for (const auto& [backend, message] :
       {std::pair{"NeedsLogin", "Sign in to Tailscale to share this connection."},
        std::pair{"NeedsMachineAuth", "An administrator needs to approve this device."}}) {
    // Structured bindings cannot be captured by a lambda before C++20, so backend is copied in
    // through an init-capture.
    tailnet([&, backend = backend](Json& s) { s["backend_state"] = backend; });
    next();
    EXPECT_EQ(snap().host.state, HostState::kNeedsAttention) << backend;
    EXPECT_EQ(snap().host.message, message) << backend;
  }
}

// A failed advertisement is shown and logged, and tried again at most every 15 s.
TEST_F(HostTest, FailedAdvertisementIsShownAndRetriedEvery15Seconds) {
  // Because the wish is stored, the first pass tries to advertise and the failure comes from that
  // pass.
  change_settings([](Settings& s) {
    s.mode = Mode::kHost;
    s.want_hosting = true;
  });
  tool.knob("set", {{"exit_code", 1}, {"stderr", "permission denied"}});
  tick();
  EXPECT_EQ(snap().host.state, HostState::kNeedsAttention);
  ASSERT_TRUE(snap().host.message);
  EXPECT_EQ(new_log(),
            (std::vector<LogLine>{{"error", "Couldn't start sharing: " + *snap().host.message}}));
  // After 12 s no retry has been made. The 4 s pass after that is past 15 s and retries.
  run_for(12s);
  EXPECT_EQ(sets().size(), 1u);
  run_for(4s);
  EXPECT_EQ(sets().size(), 2u);
}

TEST_F(HostTest, SignInNeededWhileSharingKeepsAwakeAndTheSession) {
  start_online();
  tailnet([](Json& s) { s["backend_state"] = "NeedsLogin"; });
  next();
  EXPECT_EQ(snap().host.state, HostState::kNeedsAttention);
  EXPECT_EQ(snap().host.message, "Sign in to Tailscale to share this connection.");
  // Needing sign-in is shown to the user, but the engine keeps the keep-awake hold and the open
  // session, unlike when the tool disappears.
  EXPECT_TRUE(snap().host.keep_awake);
  EXPECT_EQ(engine->db->list_sessions()[0].ended, std::nullopt);
}

TEST_F(HostTest, KeepAwakeOffInTheSettingsStopsIt) {
  start_online();
  ASSERT_TRUE(keep_awake->wait_held(1));
  change_settings([](Settings& s) { s.keep_awake = false; });
  next();
  EXPECT_FALSE(snap().host.keep_awake);
  EXPECT_TRUE(keep_awake->wait_held(0));
  // Turning the setting off ends the one inhibition and takes no new one.
  EXPECT_EQ(keep_awake->taken(), 1);
}

TEST_F(HostTest, BlockedByPolicyBeforeAnyToolCall) {
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  // The policy is published straight into the snapshot. Refusal must come before any tool call,
  // including the up that a stopped client would otherwise get.
  publish(*engine, [](Snapshot& s) { s.policies.hosting_blocked = true; });
  const Result<void> started = begin_hosting(*engine);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "Your organization doesn't allow this device to share its connection.");
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(HostTest, StartingOnAStoppedClientBringsItUpWithoutABusyText) {
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  ASSERT_TRUE(begin_hosting(*engine).ok());
  EXPECT_EQ(tool.calls("up").size(), 1u);
  // Starting on a stopped client brings it up, but no tray shows the turning-on busy text that a
  // connect shows in the same situation.
  for (const Snapshot& t : shell->trays()) EXPECT_NE(t.busy, "Turning on Tailscale…");
}

}  // namespace
}  // namespace tavilon::test
