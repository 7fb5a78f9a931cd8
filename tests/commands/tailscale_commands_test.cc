/*
 * Drives the tool commands through the real dispatcher against the fake tool, and checks each
 * reply along with what the command leaves behind: recorded tool calls, log lines, busy texts, the
 * quiet window, wake-ups, opened files and URIs, and stored settings. Replies are JSON text, or
 * "!" followed by the failure's sentence. The fixture's engine, fake tool, clock and log persist
 * across the cases of a looping test. Each pass therefore clears the calls, log or tray history it
 * checks, or it would see the previous case's leftovers.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "commands/table.h"
#include "commands/tailscale_fixture.h"
#include "tailscale/errors.h"
#include "tailscale/runner.h"

namespace tavilon::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reply every tool command gives when no tool can be found; the leading "!" is how call()
// marks a failure.
constexpr char kNoTool[] = "!Tailscale isn't installed on this computer.";
// The sign-in address's key, which "up" prints for a computer that must sign in again.
constexpr char kSignInKey[] = "3f9c0ffee1234abcd";
// What "up" says then, as the tool says it.
const std::string kUpWantsSignIn = fmt::format(
    "To authenticate, visit:\n\n\thttps://login.tailscale.com/a/{}\n\ntimeout waiting for "
    "Tailscale service to enter a Running state\n",
    kSignInKey);
// tailscale_up publishes its busy text and then clears it; busy_texts() reports the cleared one as
// kBusyNone, so a run yields exactly these two entries.
const std::vector<std::string> kUpBusy = {"Turning on Tailscale…", kBusyNone};

class ToolCommandsTest : public TailscaleCommandsTest {};

TEST_F(ToolCommandsTest, WithoutTheToolNothingHappens) {
  change_settings([](Settings& s) {
    s.want_connected = true;
    s.want_hosting = true;
  });
  // remove_tool() is false when find_tailscale_exe still finds a real tool, and the test is
  // skipped rather than failed.
  if (!remove_tool()) GTEST_SKIP() << "a tailscale tool is installed here";
  // Both wishes are set true beforehand, so the checks below also show that none of these four
  // refusals touches the stored settings.
  for (const char* name : {"tailscale_up", "start_tailscale", "sign_in", "sign_out"}) {
    EXPECT_EQ(call(name), kNoTool) << name;
  }
  EXPECT_THAT(shell->trays(), IsEmpty());
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_FALSE(woken());
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_THAT(tool.calls(), IsEmpty());
  EXPECT_THAT(opener->uris(), IsEmpty());
  EXPECT_TRUE(stored().want_connected);
  EXPECT_TRUE(stored().want_hosting);
}

TEST_F(ToolCommandsTest, UpShowsItsBusyTextAndWakesTheMonitor) {
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  EXPECT_EQ(call("tailscale_up"), "null");
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"up", "--timeout=25s"}));
  // The fake tool's up moves backend_state from Stopped to Running in its state file.
  EXPECT_EQ(tool.read_state()["backend_state"], "Running");
  EXPECT_EQ(busy_texts(), kUpBusy);
  EXPECT_TRUE(woken());
  // Unlike start_tailscale, which opens a 20 s window, tailscale_up opens no quiet window.
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_THAT(new_log(), IsEmpty());
}

TEST_F(ToolCommandsTest, UpFailuresStillClearTheBusyTextAndWake) {
  struct Case {
    const char* name;
    Json knobs;  // of "up"; null: a tool that cannot be started
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"refused",
       {{"exit_code", 1}, {"stderr", "2026/03/01 10:00:00 backend error: boom\n"}},
       "!backend error: boom"},
      // The toast of the Diagnostics "Turn on" fix shows no sign-in address.
      {"wants a new sign-in",
       {{"exit_code", 1}, {"stderr", kUpWantsSignIn}},
       std::string("!") + kSignInAgain},
      {"cannot start", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the tray history keeps busy_texts() to this case's snapshots only.
    shell->clear();
    std::string expected = c.reply;
    // Null knobs select a tool file that cannot be started; the expected reply is built from its
    // path, which exists only once written.
    if (c.knobs.is_null()) {
      const auto broken = broken_tool();
      use_tool(broken);
      expected = "!could not start " + broken.string();
    } else {
      tool.knob("up", c.knobs);
    }
    EXPECT_EQ(call("tailscale_up"), expected);
    // Even on failure the busy text is both published and cleared.
    EXPECT_EQ(busy_texts(), kUpBusy);
    EXPECT_TRUE(woken());
    EXPECT_EQ(quiet_left(), std::nullopt);
    EXPECT_THAT(new_log(), IsEmpty());
  }
}

// The engine's own turn-on, of a gateway or of a computer that uses one, logs why it failed;
// the file the user may attach to a support request holds no sign-in address.
TEST_F(ToolCommandsTest, ASignInAddressReachesNeitherTheLogNorItsExport) {
  // Each mode is one in which the engine's own tick turns the tool on, with no command involved.
  const struct {
    const char* name;
    std::function<void(Settings&)> mode;
  } cases[] = {
      {"connected",
       [](Settings& s) {
         s.mode = Mode::kClient;
         s.gateway_id = kOnlineGateway.id;
         s.want_connected = true;
       }},
      {"sharing",
       [](Settings& s) {
         s.mode = Mode::kHost;
         s.want_hosting = true;
       }},
  };
  // The log keeps the kSignInAgain sentence in place of the tool's stderr, which carries the
  // address.
  const std::string failed = std::string("Couldn't turn Tailscale on: ") + kSignInAgain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    change_settings(c.mode);
    tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
    tool.knob("up", {{"exit_code", 1}, {"stderr", kUpWantsSignIn}});
    // Past the last case's turn-on, and within the client's first minutes after start.
    clock->advance(std::chrono::seconds(61));
    tick();
    // A single tick runs up once; clearing the calls lets the next case count from zero.
    ASSERT_EQ(tool.calls("up").size(), 1u);
    tool.clear_calls();
    const std::vector<LogLine> lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (LogLine{"error", failed}));

    // A separate export file per case, so each search reads only what that export wrote.
    const std::filesystem::path file = dir.file(std::string(c.name) + "-log.txt");
    ASSERT_EQ(call("export_logs", {{"path", file.string()}}), "null");
    const std::optional<std::string> exported = read_file(file);
    ASSERT_TRUE(exported);
    EXPECT_NE(exported->find(failed), std::string::npos) << *exported;
    // The key and the host are both checked, showing the whole address is replaced, not just its
    // key.
    EXPECT_EQ(exported->find(kSignInKey), std::string::npos) << *exported;
    EXPECT_EQ(exported->find("login.tailscale.com"), std::string::npos) << *exported;
  }
}

// Entries an earlier version wrote with the tool's words whole leave the store without the
// address, to the page and to the export alike.
TEST_F(ToolCommandsTest, AnEarlierVersionsSignInAddressStaysInTheStore) {
  // Each row pairs text written straight into the store with what the commands show for it. In the
  // third row, everything from the address onward, including "then retry)", gives way to
  // kSignInAgain; the last row has no address and passes through unchanged.
  const struct {
    std::string stored;
    std::string shown;
  } rows[] = {
      {"Couldn't turn Tailscale on: " + kUpWantsSignIn,
       std::string("Couldn't turn Tailscale on: ") + kSignInAgain},
      {fmt::format("https://login.tailscale.com/a/{}", kSignInKey), kSignInAgain},
      {fmt::format("Sign-in failed (visit http://ts.example.test/register/{} then retry)",
                   kSignInKey),
       std::string("Sign-in failed (visit ") + kSignInAgain},
      {"Connected to nas.", "Connected to nas."},
  };
  clear_log();
  // Clearing first leaves the store holding only these four entries.
  for (const auto& row : rows) store_event(*engine, "error", row.stored);

  const std::string logs = call("get_events", {{"limit", 10}});
  const std::filesystem::path file = dir.file("earlier-log.txt");
  ASSERT_EQ(call("export_logs", {{"path", file.string()}}), "null");
  const std::optional<std::string> exported = read_file(file);
  ASSERT_TRUE(exported);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    // The get_events reply is JSON, so each shown text is searched for in its quoted, escaped
    // form.
    EXPECT_NE(logs.find(Json(row.shown).dump()), std::string::npos) << logs;
    EXPECT_NE(exported->find(row.shown), std::string::npos) << *exported;
  }
  // The key is also checked over the whole reply and file, beyond the per-row texts.
  EXPECT_EQ(logs.find(kSignInKey), std::string::npos) << logs;
  EXPECT_EQ(exported->find(kSignInKey), std::string::npos) << *exported;
}

// With no tray program configured, start_tailscale runs up, logs, opens a 20 s quiet window and
// wakes the monitor, but publishes no busy text.
TEST_F(ToolCommandsTest, StartBringsTheClientUpWhereThereIsNoTrayProgram) {
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  EXPECT_EQ(call("start_tailscale"), "null");
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"up", "--timeout=25s"}));
  EXPECT_THAT(opener->files(), IsEmpty());
  EXPECT_THAT(new_log(), ElementsAre(LogLine{"info", "Asked Tailscale to start."}));
  EXPECT_EQ(quiet_left(), std::chrono::seconds(20));
  EXPECT_TRUE(woken());
  EXPECT_THAT(busy_texts(), IsEmpty());
}

TEST_F(ToolCommandsTest, StartFailureLogsNothingQuietsNothingWakesNothing) {
  tool.knob("up", {{"exit_code", 1}, {"stderr", "daemon unavailable\n"}});
  // The reply is the tool's stderr without its trailing newline.
  EXPECT_EQ(call("start_tailscale"), "!daemon unavailable");
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_FALSE(woken());
}

// Where the client has a tray program of its own, starting opens it instead.
class TrayProgramTest : public TailscaleCommandsTest {
 protected:
  // The symlink puts the fake tool in bin under another name, and tray() is looked for in that
  // same folder.
  TrayProgramTest() {
    options.tray_program = "tailscale-ipn.exe";
    std::filesystem::create_directory(dir.file("bin"));
    std::filesystem::create_symlink(FakeTool::fake_path(), dir.file("bin") / "tailscale.exe");
    use_tool(dir.file("bin") / "tailscale.exe");
  }
  std::filesystem::path tray() { return dir.file("bin") / "tailscale-ipn.exe"; }
};

TEST_F(TrayProgramTest, OpensTheTrayProgramAndNeverRunsUp) {
  // The tray program only needs to exist as a file; its content is never run.
  dir.write("bin/tailscale-ipn.exe", "tray");
  EXPECT_EQ(call("start_tailscale"), "null");
  EXPECT_THAT(opener->files(), ElementsAre(tray()));
  EXPECT_THAT(tool.calls(), IsEmpty());
  EXPECT_THAT(new_log(), ElementsAre(LogLine{"info", "Asked Tailscale to start."}));
  EXPECT_EQ(quiet_left(), std::chrono::seconds(20));
  EXPECT_TRUE(woken());
}

TEST_F(TrayProgramTest, AnOpenerErrorIsTheReplyAndTheToolIsNotTried) {
  dir.write("bin/tailscale-ipn.exe", "tray");
  opener->fail_files("No application is registered for this file.");
  // The opener's own text becomes the reply, and up is not tried as a fallback.
  EXPECT_EQ(call("start_tailscale"), "!No application is registered for this file.");
  EXPECT_THAT(tool.calls(), IsEmpty());
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_FALSE(woken());
}

TEST_F(TrayProgramTest, AFolderOfThatNameIsNoProgram) {
  // A directory at the tray's path does not count, so start falls back to up.
  std::filesystem::create_directory(tray());
  EXPECT_EQ(call("start_tailscale"), "null");
  EXPECT_THAT(opener->files(), IsEmpty());
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"up", "--timeout=25s"}));
}

class SignOutTest : public TailscaleCommandsTest {
 protected:
  // Both wishes and a gateway are set so that expect_wishes_dropped can tell which fields sign_out
  // changes.
  SignOutTest() {
    change_settings([](Settings& s) {
      s.mode = Mode::kClient;
      s.gateway_id = kOnlineGateway.id;
      s.want_connected = true;
      s.want_hosting = true;
    });
  }
  // Checks the store and the published snapshot alike; the gateway id must survive.
  void expect_wishes_dropped() {
    const Settings s = stored();
    EXPECT_FALSE(s.want_connected);
    EXPECT_FALSE(s.want_hosting);
    EXPECT_EQ(s.gateway_id, kOnlineGateway.id);  // nothing else changes
    EXPECT_FALSE(snap().settings.want_connected);
    EXPECT_FALSE(snap().settings.want_hosting);
  }
};

TEST_F(SignOutTest, SignsOutLogsOnceAndWakes) {
  EXPECT_EQ(call("sign_out"), "null");
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"logout"}));
  EXPECT_EQ(tool.read_state()["backend_state"], "NeedsLogin");
  expect_wishes_dropped();
  EXPECT_THAT(new_log(), ElementsAre(LogLine{"info", "Signed out of Tailscale on this computer."}));
  EXPECT_TRUE(woken());
  EXPECT_EQ(quiet_left(), std::nullopt);
  // Every busy text published, if any, ends cleared; the loop passes when there are none.
  for (const std::string& busy : busy_texts()) EXPECT_EQ(busy, kBusyNone);
}

// Still signed in, this computer goes on as wished: the next pass finds the gateway in use as
// the wish says, and tells of no change made outside Tavilon.
TEST_F(SignOutTest, FailuresKeepTheWishesAndSayWhy) {
  struct Case {
    const char* name;
    Json knobs;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"refused",
       {{"exit_code", 1}, {"stderr", "2026/03/01 10:00:00 logout: backend is busy\n"}},
       "!logout: backend is busy"},
      {"hangs", {{"hang", true}}, "!Tailscale did not answer within 1s (tailscale logout)"},
  };
  // A 1 s limit makes the hanging case fail quickly, and the reply names that limit and the
  // command.
  options.signout_limit = std::chrono::seconds(1);
  change_settings([](Settings& s) { s.want_hosting = false; });
  // The exit node is put in use and ticked so the client is connected before the first case.
  use_exit_node(kOnlineGateway.id);
  tick();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Letting the engine settle first makes `before` a stable baseline to compare against.
    settle();
    const Settings before = stored();
    tool.knob("logout", c.knobs);
    EXPECT_EQ(call("sign_out"), c.reply);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(snap().settings, before);
    EXPECT_THAT(new_log(), IsEmpty());
    EXPECT_FALSE(woken());
    EXPECT_EQ(tool.read_state()["backend_state"], "Running");
    // With the knobs gone, next() runs a normal pass, which must report nothing and still find the
    // client connected.
    tool.clear_knobs("logout");
    next();
    EXPECT_THAT(new_log(), IsEmpty());
    EXPECT_EQ(snap().client.state, ClientState::kConnected);
  }
}

TEST_F(SignOutTest, WaitsForTheOperationLockBeforeChangingAnything) {
  // The test holds op_lock, so the command thread has to wait behind it.
  engine->op_lock.lock();
  std::string reply;
  std::thread command([&] { reply = call("sign_out"); });
  while (engine->op_lock.queued() < 2) std::this_thread::yield();
  EXPECT_TRUE(stored().want_connected);
  EXPECT_THAT(tool.calls(), IsEmpty());
  engine->op_lock.unlock();
  command.join();
  EXPECT_EQ(reply, "null");
  expect_wishes_dropped();
}

// The table binds the commands to the desktop's opener when the host is one.
class OpenerHost final : public DesktopControls, public Opener {
 public:
  // Only open_uri records anything; the other members succeed without acting.
  void quit() override {}
  void hide_main_window() override {}
  Result<void> set_autostart(bool) override { return {}; }
  Result<bool> autostart_enabled() override { return false; }
  Result<void> open_uri(const std::string& uri) override {
    uris.push_back(uri);
    return {};
  }
  Result<void> open_file(const std::filesystem::path&) override { return {}; }
  std::vector<std::string> uris;
};

TEST_F(ToolCommandsTest, TheTableOpensTheDownloadPageThroughTheHost) {
  OpenerHost host;
  // No systemd on a bus that does not exist: the real system bus is never asked.
  const CommandContext commands = make_command_context(
      host, {}, SystemAccess{"unix:path=" + dir.file("no-bus").string(), dir.file("no-pkexec")});
  const std::string reply =
      call_command(commands, engine.get(), "install_tailscale", json::object());
  // Asserting first prints the failure's text before the exact comparison.
  ASSERT_FALSE(reply.starts_with("!")) << reply;
  EXPECT_EQ(reply, "null");
  EXPECT_THAT(host.uris, ElementsAre("https://tailscale.com/download"));
  EXPECT_THAT(busy_texts(), IsEmpty());
  EXPECT_THAT(new_log(), IsEmpty());

  // The same context also runs start_tailscale; with no manager on the missing bus, it falls back
  // to up.
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  const std::string started =
      call_command(commands, engine.get(), "start_tailscale", json::object());
  ASSERT_FALSE(started.starts_with("!")) << started;
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"up", "--timeout=25s"}));
}

}  // namespace
}  // namespace tavilon::test

namespace tavilon::test {
namespace {

// An account that is neither root nor, at first, Tailscale's operator.
class OperatorTest : public TailscaleCommandsTest {
 protected:
  OperatorTest() {
    engine->account = Account{"alice", false};
    // Runs what it is given, as pkexec does once the password is accepted.
    options.pkexec = dir.write("pkexec", "#!/bin/sh\necho \"$@\" >> \"$0.log\"\nexec \"$@\"\n");
    // owner_all makes the script runnable; it appends its arguments to pkexec.log beside itself,
    // then runs them.
    std::filesystem::permissions(options.pkexec, std::filesystem::perms::owner_all);
  }
  std::optional<std::string> pkexec_log() { return read_file(dir.file("pkexec.log")); }
};

constexpr char kOperatorOnlyReply[] =
    "!Tailscale only accepts changes from its operator. Make this account the operator once: "
    "sudo tailscale set --operator=alice";

TEST_F(OperatorTest, ARefusalSaysHowToBecomeTheOperatorWhereThatIsTheRemedy) {
  // While denied and stopped, the tick sets can_change to false, so the refusal becomes the
  // operator reply.
  tailnet([](Json& s) {
    s["backend_state"] = "Stopped";
    s["commands"]["up"]["access_denied"] = true;
  });
  tick();
  ASSERT_FALSE(snap().tailscale.can_change);
  EXPECT_EQ(call("tailscale_up"), kOperatorOnlyReply);

  // The operator refused for another reason, which names no operator: the tool's words.
  tailnet([](Json& s) {
    // With the operator set, can_change is true, and the tool's words come back with the trailing
    // newline dropped, a period added and the administrator sentence appended.
    s["prefs"]["operator"] = "alice";
    s["commands"]["up"] = {{"exit_code", 1},
                           {"stderr", "Access denied: checkprefs access denied\n"}};
  });
  tick();
  ASSERT_TRUE(snap().tailscale.can_change);
  EXPECT_EQ(call("tailscale_up"),
            "!Tailscale refused the change: Access denied: checkprefs access denied. If your "
            "organization manages this computer, ask your administrator.");
}

TEST_F(OperatorTest, AllowingRunsThePasswordPromptWithTheToolAndTheLogin) {
  EXPECT_EQ(call("allow_operator"), "null");
  // pkexec received the tool's full path, then ran it, so the fake tool both recorded the call and
  // stored the operator.
  EXPECT_EQ(pkexec_log(), tool.tool().string() + " set --operator=alice\n");
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"set", "--operator=alice"}));
  EXPECT_EQ(tool.read_state()["prefs"]["operator"], "alice");
  EXPECT_TRUE(woken());
}

TEST_F(OperatorTest, TheSnapshotSaysWhetherThePromptIsThereAndWhatToTypeWithout) {
  const std::filesystem::path plain = dir.write("plain-file", "not a program");
  std::filesystem::create_directory(dir.file("a-folder"));
  // Only the runnable script counts as a prompt; a missing path, a file without exec permission
  // and a folder do not.
  const std::vector<std::pair<std::filesystem::path, bool>> cases = {
      {options.pkexec, true},
      {dir.file("no-pkexec"), false},
      {plain, false},
      {dir.file("a-folder"), false},
  };
  for (const auto& [pkexec, there] : cases) {
    SCOPED_TRACE(pkexec);
    const DesktopInfo facts =
        password_prompt_facts(SystemAccess{std::nullopt, pkexec}, engine->account);
    EXPECT_EQ(facts.password_prompt, there);
    // The commands to type are given whether or not the prompt exists.
    EXPECT_EQ(facts.operator_command, "sudo tailscale set --operator=alice");
    EXPECT_EQ(facts.login_command, "sudo tailscale login --operator=alice");
    EXPECT_TRUE(facts.tray_shown);  // not the prompt's to say
  }
  // Root signs in with another account without the prompt: nothing to type.
  const DesktopInfo root = password_prompt_facts(SystemAccess{std::nullopt, dir.file("no-pkexec")},
                                                 Account{"root", true});
  // For root, the login command is empty.
  EXPECT_EQ(root.login_command, "");
}

TEST_F(OperatorTest, AllowingFailures) {
  // The prompt dismissed (126) or refused (127): our words, never pkexec's.
  for (const int code : {126, 127}) {
    dir.write("pkexec",
              "#!/bin/sh\necho 'Error executing command as another user: Request dismissed' "
              ">&2\nexit " +
                  std::to_string(code) + "\n");
    EXPECT_EQ(call("allow_operator"), "!Tavilon didn't get permission, so nothing changed.");
    EXPECT_FALSE(woken());
  }
  // The tool's own refusal still speaks for itself.
  dir.write("pkexec", "#!/bin/sh\necho 'Access denied: prefs write access denied' >&2\nexit 1\n");
  // Exit code 1 passes the tool's words through inside the refusal sentence.
  EXPECT_EQ(call("allow_operator"),
            "!Tailscale refused the change: Access denied: prefs write access denied. If your "
            "organization manages this computer, ask your administrator.");

  // No password prompt here: the command to type instead.
  options.pkexec = dir.file("no-pkexec");
  // With no pkexec at the path, the reply gives the command to type instead.
  EXPECT_EQ(call("allow_operator"),
            "!Make this account Tailscale's operator once: sudo tailscale set --operator=alice");
  // None of these pkexec scripts runs the tool, so no call is ever recorded.
  EXPECT_THAT(tool.calls(), IsEmpty());
}

}  // namespace
}  // namespace tavilon::test
