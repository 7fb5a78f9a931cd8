#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "commands/tailscale_fixture.h"
#include "engine/pass.h"
#include "tailscale/signin_output.h"

namespace tavilon::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string> kSigninBusy = {"Opening Tailscale sign-in…", kBusyNone};
const LogLine kOpenedLine{"info", "Opened the Tailscale sign-in page in your browser."};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SignInTest : public TailscaleCommandsTest {
 protected:
  // Long enough for any tool that prints; tests of a silent tool shorten it.
  SignInTest() { options.signin_wait = std::chrono::seconds(30); }
  void expect_silence() { options.signin_wait = std::chrono::milliseconds(100); }

  // The sign-in tool prints exactly this on each stream.
  void prints(const std::string& out, const std::string& err, bool hang = false) {
    tool.knob("up", {{"stdout", out}, {"stderr", err}, {"hang", hang}});
  }
  std::optional<pid_t> kept_child() {
    return engine->memory.inspect_signin(
        [](const std::optional<KeptSignIn>& kept) -> std::optional<pid_t> {
          if (!kept) return std::nullopt;
          return kept->child.pid();
        });
  }
  // Waits until the kept child has exited, or a pass has taken its end already; false when it
  // has not within a generous bound.
  bool kept_child_exits() {
    int exit_fd = -1;
    bool kept = false;
    engine->memory.inspect_signin([&](const std::optional<KeptSignIn>& sign_in) {
      kept = sign_in.has_value();
      if (kept) exit_fd = sign_in->child.exit_fd();
    });
    if (!kept) return true;
    if (exit_fd < 0) return false;
    pollfd exited{exit_fd, POLLIN, 0};
    return ::poll(&exited, 1, /*generous bound, ms*/ 60'000) == 1;
  }
  // The errors logged since the log was last cleared.
  std::vector<LogLine> errors() {
    std::vector<LogLine> lines = new_log();
    std::erase_if(lines, [](const LogLine& line) { return line.level != "error"; });
    return lines;
  }
  // Under way, and the page waits for it; `open_by_hand`: the address the browser did not take.
  void expect_under_way(std::optional<std::string> open_by_hand = std::nullopt) {
    EXPECT_EQ(busy_texts(), kSigninBusy);
    EXPECT_EQ(quiet_left(), std::chrono::seconds(120));
    EXPECT_TRUE(woken());
    EXPECT_TRUE(kept_child().has_value());
    ASSERT_TRUE(snap().signing_in.has_value());
    EXPECT_EQ(snap().signing_in->open_by_hand, open_by_hand);
  }
  void expect_answered(const std::string& address) {
    EXPECT_THAT(opener->uris(), ElementsAre(address));
    EXPECT_THAT(new_log(), ElementsAre(kOpenedLine));
    expect_under_way();
  }
  void expect_unanswered() {
    EXPECT_THAT(opener->uris(), IsEmpty());
    EXPECT_THAT(new_log(), IsEmpty());
    expect_under_way();
  }
};

TEST_F(SignInTest, NewAccountChoosesLoginElseUp) {
  tailnet([](Json& s) { s["backend_state"] = "NeedsLogin"; });
  const std::vector<std::pair<json, Call>> cases = {
      {json::object(), {"up"}},
      {{{"newAccount", nullptr}}, {"up"}},
      {{{"newAccount", false}}, {"up"}},
      {{{"newAccount", true}}, {"login"}},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args.dump());
    tool.clear_calls();
    EXPECT_EQ(call("sign_in", args), json(kSignInUrl).dump());
    EXPECT_THAT(tool.calls(), ElementsAre(expected));
  }
}

TEST_F(SignInTest, FindsTheFirstAddressOnEitherStream) {
  struct Case {
    const char* name;
    std::string out, err;
    std::string address;
  };
  std::string noise;
  for (int i = 0; i < 40; ++i) noise += "line " + std::to_string(i) + " of chatter\n";
  const std::vector<Case> cases = {
      {"after a tab on stdout", "\nTo authenticate, visit:\n\n\thttps://a.test/1\n\n", "",
       "https://a.test/1"},
      {"after a tab on stderr", "", "\nTo authenticate, visit:\n\n\thttps://a.test/2\n\n",
       "https://a.test/2"},
      {"text after it", "Visit https://a.test/3 to sign in\n", "", "https://a.test/3"},
      {"two on one line", "https://a.test/first https://a.test/second\n", "",
       "https://a.test/first"},
      {"bare markers skipped",
       "https://\nonly https:// here\nhttps://\u3000wide\nhttps://a.test/4\n", "",
       "https://a.test/4"},
      {"carriage return", "https://a.test/5\r\n", "", "https://a.test/5"},
      {"no final line feed", "", "https://a.test/6", "https://a.test/6"},
      {"after more lines than the channel holds", noise + "https://a.test/7\n", "",
       "https://a.test/7"},
      {"after an overlong line", std::string(200000, 'x') + "\nhttps://a.test/8\n", "",
       "https://a.test/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell->clear();
    clear_log();
    opener = std::make_shared<RecordingOpener>();
    prints(c.out, c.err);
    EXPECT_EQ(call("sign_in"), json(c.address).dump());
    expect_answered(c.address);
  }
}

TEST_F(SignInTest, ALineThatIsNotUtf8DoesNotStopTheReader) {
  // "\xff\xfe bad\n" then an address on the same stream.
  tool.knob("up",
            {{"stdout_hex", "fffe206261640a68747470733a2f2f612e746573742f390a"}, {"stderr", ""}});
  EXPECT_EQ(call("sign_in"), json("https://a.test/9").dump());
  expect_answered("https://a.test/9");
}

TEST_F(SignInTest, AToolThatGoesOnPrintingMegabytesIsNotHeldUp) {
  tool.knob("up", {{"stdout", "https://a.test/mb\n"},
                   {"stderr", ""},
                   {"pad_stdout", 4'000'000},
                   {"pad_stderr", 4'000'000},
                   {"pad_char", "\n"}});
  EXPECT_EQ(call("sign_in"), json("https://a.test/mb").dump());
  // Nobody listens any more, yet the child can write everything and exit.
  ASSERT_TRUE(kept_child().has_value());
  EXPECT_TRUE(kept_child_exits());
}

TEST_F(SignInTest, ASilentToolIsAnsweredFromTheStatusAfterTheDeadline) {
  expect_silence();
  tailnet([](Json& s) { s["auth_url"] = "https://login.tailscale.test/a/status"; });
  prints("", "", /*hang=*/true);
  EXPECT_EQ(call("sign_in"), json("https://login.tailscale.test/a/status").dump());
  expect_answered("https://login.tailscale.test/a/status");
  const pid_t child = *kept_child();
  EXPECT_FALSE(process_gone(child));
  EXPECT_FALSE(engine->memory.inspect_signin(
      [](const std::optional<KeptSignIn>& kept) { return kept->child.has_exited(); }));
}

TEST_F(SignInTest, NoAddressAnywhereRepliesNull) {
  struct Case {
    const char* name;
    std::string auth_url;
    bool hang;
  };
  const std::vector<Case> cases = {
      {"silent tool, empty status", "", true},
      {"tool exits at once", "", false},
      {"plain http in the status", "http://login.tailscale.test/a/1", false},
      {"script in the status", "javascript:alert(1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell->clear();
    // A tool that exits ends the wait by itself.
    options.signin_wait = std::chrono::hours(1);
    if (c.hang) expect_silence();
    tailnet([&](Json& s) { s["auth_url"] = c.auth_url; });
    prints("", "", c.hang);
    EXPECT_EQ(call("sign_in"), "null");
    expect_unanswered();
  }
}

TEST_F(SignInTest, TheWordsOfAChildStillRunningAtTheDeadlineAreNoRefusal) {
  expect_silence();
  tailnet([](Json& s) { s["auth_url"] = "https://login.tailscale.test/a/status"; });
  prints("", "Access denied: prefs write access denied\n", /*hang=*/true);
  EXPECT_EQ(call("sign_in"), json("https://login.tailscale.test/a/status").dump());
  expect_answered("https://login.tailscale.test/a/status");
}

TEST_F(SignInTest, AToolThatExitsAtOnceIsAnsweredFromTheStatusWithoutWaiting) {
  options.signin_wait = std::chrono::hours(1);
  tailnet([](Json& s) { s["auth_url"] = "https://login.tailscale.test/a/pending"; });
  prints("", "");
  EXPECT_EQ(call("sign_in"), json("https://login.tailscale.test/a/pending").dump());
  expect_answered("https://login.tailscale.test/a/pending");
}

// Not said as opened: the sign-in view offers the address to open by hand, and the log never
// holds it, nor the opener's words, which may.
TEST_F(SignInTest, TheBrowserFailingToOpenIsNotSaidAsOpened) {
  opener->fail_uris("could not open https://a.test/10");
  prints("https://a.test/10\n", "");
  EXPECT_EQ(call("sign_in"), json("https://a.test/10").dump());
  EXPECT_THAT(opener->uris(), ElementsAre("https://a.test/10"));
  EXPECT_THAT(new_log(), IsEmpty());
  expect_under_way("https://a.test/10");
}

// The tool may fail after it gave the address, when the command has answered long since: the
// pass that sees the kept child's end says so in the log and the Snapshot, as that sign-in's
// error, unless Tailscale shows the sign-in done. One begun to change accounts is done only by a
// sign-in made after it began, never by the account that was signed in. Either way the sign-in
// is no longer under way.
TEST_F(SignInTest, AnEndAfterTheAddressIsThatSignInsError) {
  struct Case {
    const char* name;
    Json knobs;
    bool completes;  // the sign-in is done: Tailscale shows the account signed in
    std::optional<std::string> sentence;
    bool switching = false;  // another account's, begun while this one is signed in
  };
  const std::string silent = "Tailscale's sign-in ended without an answer (exit status 1).";
  const std::vector<Case> cases = {
      {"exit 1 at once", {{"exit_code", 1}}, false, silent},
      {"exit 1 after 2 s with a text",
       {{"linger_ms", 2000},
        {"last_stderr", "backend error: sign-in cancelled\n"},
        {"exit_code", 1}},
       false,
       "backend error: sign-in cancelled"},
      {"exit 1 after 2 s without one", {{"linger_ms", 2000}, {"exit_code", 1}}, false, silent},
      {"SIGKILL", {{"signal", 9}}, false, "Tailscale's sign-in was ended by signal 9 (SIGKILL)."},
      {"SIGTERM", {{"signal", 15}}, false, "Tailscale's sign-in was ended by signal 15 (SIGTERM)."},
      // What it said before is no answer.
      {"SIGSEGV after a text",
       {{"last_stderr", "unexpected fault address 0x0\n"}, {"signal", 11}},
       false,
       "Tailscale's sign-in was ended by signal 11 (SIGSEGV)."},
      {"exit 0 after the status shows signed in", {{"linger_ms", 500}}, true, std::nullopt},
      {"a signal after the status shows signed in",
       {{"linger_ms", 500}, {"signal", 15}},
       true,
       std::nullopt},
      {"switching: exit 1 while the former account is still signed in",
       {{"exit_code", 1}},
       false,
       silent,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* command = c.switching ? "login" : "up";
    tool.clear_knobs(command);
    tool.knob(command, c.knobs);
    tailnet([&](Json& s) {
      s["backend_state"] = c.switching ? "Running" : "NeedsLogin";
      s["auth_url"] = "";
      s["login_completes"] = c.completes;
    });
    tick();
    settle();
    const std::optional<SignInFailure> before = snap().sign_in_failure;

    ASSERT_EQ(call("sign_in", {{"newAccount", c.switching}}), json(kSignInUrl).dump());
    tick();  // sees it running, or its end already
    ASSERT_TRUE(kept_child_exits());
    tick();

    EXPECT_EQ(kept_child(), std::nullopt);  // reaped
    EXPECT_EQ(snap().signing_in, std::nullopt);
    if (c.sentence) {
      EXPECT_THAT(errors(),
                  ElementsAre(LogLine{"error", "Couldn't sign in to Tailscale: " + *c.sentence}));
      EXPECT_EQ(snap().sign_in_failure, (SignInFailure{*c.sentence, clock->wall_unix_ms()}));
    } else {
      EXPECT_THAT(errors(), IsEmpty());
      EXPECT_EQ(snap().sign_in_failure, before);
    }
  }
}

// Signed in, then signed out again before the tool ends: the sign-in was done, so its end is no
// failure of it.
TEST_F(SignInTest, AnEndAfterTheSignInWasDoneSaysNothing) {
  prints("https://a.test/done\n", "", /*hang=*/true);
  ASSERT_EQ(call("sign_in"), json("https://a.test/done").dump());
  tailnet([](Json& s) { s["backend_state"] = "Running"; });
  tick();
  EXPECT_EQ(snap().signing_in, std::nullopt);  // done, though its tool still runs
  tailnet([](Json& s) { s["backend_state"] = "NeedsLogin"; });
  settle();
  ASSERT_EQ(::kill(*kept_child(), SIGTERM), 0);
  ASSERT_TRUE(kept_child_exits());
  tick();
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_EQ(snap().sign_in_failure, std::nullopt);
}

// A pass takes an end while a new sign-in begins: the new one's page must not hear of it.
TEST_F(SignInTest, AnEndTakenBeforeTheNextSignInBeganSaysNothing) {
  tailnet([](Json& s) { s["backend_state"] = "NeedsLogin"; });
  for (const bool next_begins : {false, true}) {
    SCOPED_TRACE(next_begins ? "a sign-in begins meanwhile" : "none begins");
    tool.knob("up", {{"exit_code", 1}});
    ASSERT_EQ(call("sign_in"), json(kSignInUrl).dump());
    ASSERT_TRUE(kept_child_exits());
    settle();
    std::optional<EndedSignIn> ended = take_ended_signin(*engine);
    ASSERT_TRUE(ended.has_value());
    if (next_begins) engine->memory.begin_signin().reset();
    report_signin_end(*engine, std::move(*ended), /*signed_in=*/false, /*node=*/"");
    EXPECT_EQ(errors().size(), next_begins ? 0u : 1u);
  }
}

// The quit ends every child, the kept sign-in's too: that is no failure of the sign-in. The
// pass that takes the end waits for the process's end instead of telling of it (at the child's
// reap, and at the status read: no child starts after the quit). Looked at a few seconds after
// the pass took the end, ample for a report: a loaded machine can only make one come later.
TEST_F(SignInTest, AnEndTheQuitCausedSaysNothing) {
  GTEST_FLAG_SET(death_test_style, "fast");
  prints("https://a.test/quit\n", "", /*hang=*/true);
  EXPECT_EXIT(
      {
        if (call("sign_in") != json("https://a.test/quit").dump()) ::_exit(2);
        clear_log();
        end_all_children(std::chrono::seconds(30));
        std::thread([this] { tick(); }).detach();
        while (kept_child()) ::usleep(10'000);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::_exit(errors().empty() && !snap().sign_in_failure ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignInTest, ASecondSignInStopsTheFirstChild) {
  prints("https://a.test/11\n", "", /*hang=*/true);
  ASSERT_EQ(call("sign_in"), json("https://a.test/11").dump());
  const pid_t first = *kept_child();
  EXPECT_FALSE(process_gone(first));

  ASSERT_EQ(call("sign_in"), json("https://a.test/11").dump());
  EXPECT_TRUE(process_gone(first));
  const pid_t second = *kept_child();
  EXPECT_NE(second, first);
  EXPECT_FALSE(process_gone(second));
  // Killed by the second, the first failed nothing.
  tick();
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_EQ(snap().sign_in_failure, std::nullopt);
}

TEST_F(SignInTest, AChildThatExitsButLeavesItsPipesOpenBlocksNothing) {
  // The tool starts something that inherits its outputs, then exits.
  const auto script = dir.write("tailscale-sh",
                                "#!/bin/sh\n"
                                "if [ \"$1\" = up ]; then sleep 300 & fi\n"
                                "exit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  use_tool(script);
  expect_silence();
  EXPECT_EQ(call("sign_in"), "null");
  expect_unanswered();
}

TEST_F(SignInTest, AToolThatCannotStartIsReportedAndStopsNothingMore) {
  prints("https://a.test/12\n", "", /*hang=*/true);
  ASSERT_EQ(call("sign_in"), json("https://a.test/12").dump());
  const pid_t first = *kept_child();
  shell->clear();
  clear_log();
  ASSERT_TRUE(woken());

  use_tool(broken_tool());
  engine->memory.set_quiet_until(std::nullopt);
  EXPECT_EQ(call("sign_in"), "!could not start Tailscale sign-in");
  EXPECT_TRUE(process_gone(first));  // the previous sign-in was stopped first
  EXPECT_EQ(kept_child(), std::nullopt);
  EXPECT_EQ(snap().signing_in, std::nullopt);
  EXPECT_EQ(busy_texts(), kSigninBusy);
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_FALSE(woken());
}

TEST_F(SignInTest, WithoutTheToolTheRunningSignInKeepsRunning) {
  prints("https://a.test/13\n", "", /*hang=*/true);
  ASSERT_EQ(call("sign_in"), json("https://a.test/13").dump());
  const pid_t first = *kept_child();
  shell->clear();
  if (!remove_tool()) GTEST_SKIP() << "a tailscale tool is installed here";
  EXPECT_EQ(call("sign_in"), "!Tailscale isn't installed on this computer.");
  EXPECT_EQ(kept_child(), first);
  EXPECT_FALSE(process_gone(first));
  EXPECT_THAT(shell->trays(), IsEmpty());
}

// An account that is not root signs in with another Tailscale account. Tailscale's `login`
// makes a new profile, which names no operator, and current releases refuse such an account
// partway: the fake does so from any caller but root.
class OtherAccountSignInTest : public SignInTest {
 protected:
  OtherAccountSignInTest() {
    engine->account = Account{"alice", false};
    if (const char* caller = std::getenv("FAKE_TAILSCALE_CALLER")) saved_caller_ = caller;
    ::setenv("FAKE_TAILSCALE_CALLER", "alice", 1);
    tool.knob("login", {{"new_profile", true}});
    tailnet([](Json& s) {
      s["prefs"]["operator"] = "alice";
      s["login_stream"] = "stdout";
    });
    // Runs what it is given as root, as pkexec does once the password is accepted.
    pkexec("echo \"$@\" >> \"$0.log\"\nFAKE_TAILSCALE_CALLER=root exec \"$@\"\n");
  }
  ~OtherAccountSignInTest() override {
    if (saved_caller_) {
      ::setenv("FAKE_TAILSCALE_CALLER", saved_caller_->c_str(), 1);
    } else {
      ::unsetenv("FAKE_TAILSCALE_CALLER");
    }
  }
  void pkexec(const std::string& body) {
    options.pkexec = dir.write("pkexec", "#!/bin/sh\n" + body);
    std::filesystem::permissions(options.pkexec, std::filesystem::perms::owner_all);
  }
  std::optional<std::string> prompted() { return read_file(dir.file("pkexec.log")); }
  std::string operator_now() { return tool.read_state()["prefs"].value("operator", ""); }

 private:
  std::optional<std::string> saved_caller_;
};

TEST_F(OtherAccountSignInTest, GoesThroughThePasswordPromptAndKeepsTheOperator) {
  EXPECT_EQ(call("sign_in", {{"newAccount", true}}), json(kSignInUrl).dump());
  EXPECT_EQ(prompted(), tool.tool().string() + " login --operator=alice\n");
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"login", "--operator=alice"}));
  EXPECT_EQ(operator_now(), "alice");
  expect_answered(kSignInUrl);
}

TEST_F(OtherAccountSignInTest, TheWaitForTheAddressLeavesTimeToAnswerThePrompt) {
  options.signin_wait = std::chrono::milliseconds(100);
  options.signin_prompt_wait = std::chrono::seconds(60);
  // The password takes a second to type; only then does the tool print the address.
  pkexec("sleep 1\nFAKE_TAILSCALE_CALLER=root exec \"$@\"\n");
  EXPECT_EQ(call("sign_in", {{"newAccount", true}}), json(kSignInUrl).dump());
  expect_answered(kSignInUrl);
  EXPECT_THAT(tool.calls("status"), IsEmpty());  // found in the tool's output, not the status
}

TEST_F(OtherAccountSignInTest, OnlyAnotherAccountsSignInByAnAccountThatIsNotRootIsPrompted) {
  struct Case {
    const char* name;
    bool root;
    bool new_account;
    Call call;
  };
  const std::vector<Case> cases = {
      {"the plain sign-in keeps its profile", false, false, {"up"}},
      {"root needs no prompt", true, true, {"login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool.clear_calls();
    engine->account.root = c.root;
    ::setenv("FAKE_TAILSCALE_CALLER", c.root ? "root" : "alice", 1);
    tailnet([](Json& s) {
      s["backend_state"] = "NeedsLogin";
      s["auth_url"] = kSignInUrl;
    });
    EXPECT_EQ(call("sign_in", {{"newAccount", c.new_account}}), json(kSignInUrl).dump());
    EXPECT_THAT(tool.calls(), ElementsAre(c.call));
    EXPECT_EQ(prompted(), std::nullopt);
  }
}

constexpr char kOperatorOnly[] =
    "Tailscale only accepts changes from its operator. Make this account the operator once: "
    "sudo tailscale set --operator=alice";

// A sign-in the tool refuses before it gives an address is that refusal, on every path, said
// in the reply and the log, even when the tool said nothing; the status's pending address is
// not taken for it.
TEST_F(OtherAccountSignInTest, ARefusedSignInIsTheToolsSentence) {
  std::string chatter;
  for (int i = 0; i < 5000; ++i) {
    chatter += "2024/05/01 12:00:00 chatter " + std::to_string(i) + "\n";
  }
  const Json invalid_key = {
      {"exit_code", 1}, {"stdout", ""}, {"stderr", "backend error: invalid key: not found\n"}};
  struct Case {
    const char* name;
    bool root;
    bool new_account;
    const char* operator_user;
    const char* knobbed;  // the command whose run fails by the knobs, or none
    Json knobs;
    Call call;
    std::string sentence;  // empty: only its start and its length are known
    bool prefs_unreadable = false;
  };
  const Json silent = {{"exit_code", 1}, {"stdout", ""}, {"stderr", ""}};
  const std::string no_answer = "Tailscale's sign-in ended without an answer (exit status 1).";
  const std::vector<Case> cases = {
      {"an account that is not the operator", false, false, "", nullptr, {}, {"up"}, kOperatorOnly},
      {"another account's sign-in by root",
       true,
       true,
       "",
       "login",
       invalid_key,
       {"login"},
       "backend error: invalid key: not found"},
      {"another account's sign-in through the password prompt", false, true, "alice", "login",
       invalid_key, Call{"login", "--operator=alice"}, "backend error: invalid key: not found"},
      {"a refusal that goes on and on",
       false,
       false,
       "alice",
       "up",
       Json{{"exit_code", 1}, {"stdout", ""}, {"stderr", chatter}},
       {"up"},
       ""},
      {"a tool that fails without a word", false, false, "alice", "up", silent, {"up"}, no_answer},
      {"the same through the password prompt", false, true, "alice", "login", silent,
       Call{"login", "--operator=alice"}, no_answer},
      {"a tool ended by a signal",
       false,
       false,
       "alice",
       "up",
       Json{{"signal", 9}, {"stdout", ""}, {"stderr", "chatter\n"}},
       {"up"},
       "Tailscale's sign-in was ended by signal 9 (SIGKILL)."},
      // The tool names the operator as its remedy where the preferences said nothing.
      {"an account whose preferences could not be read",
       false,
       false,
       "",
       nullptr,
       {},
       {"up"},
       kOperatorOnly,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->account.root = c.root;
    ::setenv("FAKE_TAILSCALE_CALLER", c.root ? "root" : "alice", 1);
    tool.clear_knobs("up");
    tool.clear_knobs("login");
    tool.clear_knobs("debug prefs");
    if (c.knobbed) tool.knob(c.knobbed, c.knobs);
    if (c.prefs_unreadable) tool.knob("debug prefs", {{"exit_code", 1}, {"stdout", ""}});
    tailnet([&](Json& s) {
      s["backend_state"] = "NeedsLogin";
      s["operator_only"] = true;
      s["prefs"]["operator"] = c.operator_user;
      s["auth_url"] = "https://login.tailscale.test/a/stale";
    });
    tick();  // learns whether this account may change Tailscale
    settle();
    (void)woken();
    engine->memory.set_quiet_until(std::nullopt);

    const std::string reply = call("sign_in", {{"newAccount", c.new_account}});
    if (c.sentence.empty()) {
      EXPECT_TRUE(reply.starts_with("!chatter 0 chatter 1 ")) << reply.substr(0, 200);
      EXPECT_LE(reply.size(), 1 + kSigninSaidBytes);
    } else {
      EXPECT_EQ(reply, "!" + c.sentence);
    }
    EXPECT_THAT(tool.calls(), ElementsAre(c.call));
    EXPECT_THAT(new_log(),
                ElementsAre(LogLine{"error", "Couldn't sign in to Tailscale: " + reply.substr(1)}));
    EXPECT_EQ(busy_texts(), kSigninBusy);
    EXPECT_THAT(opener->uris(), IsEmpty());
    EXPECT_EQ(kept_child(), std::nullopt);
    EXPECT_EQ(quiet_left(), std::nullopt);
    EXPECT_FALSE(woken());
  }
}

// On a computer where nobody has signed in yet the operator step comes first, and then the
// account's own sign-in goes through.
TEST_F(OtherAccountSignInTest, AllowedWhileSignedOutTheAccountSignsIn) {
  tool.clear_knobs("login");
  tailnet([](Json& s) {
    s["backend_state"] = "NeedsLogin";
    s["operator_only"] = true;
    s["prefs"]["operator"] = "";
  });
  tick();
  ASSERT_FALSE(snap().tailscale.can_change);
  EXPECT_EQ(call("sign_in"), std::string("!") + kOperatorOnly);

  EXPECT_EQ(call("allow_operator"), "null");
  EXPECT_EQ(prompted(), tool.tool().string() + " set --operator=alice\n");
  EXPECT_EQ(operator_now(), "alice");
  tick();
  EXPECT_TRUE(snap().tailscale.can_change);
  EXPECT_EQ(call("sign_in"), json(kSignInUrl).dump());
}

TEST_F(OtherAccountSignInTest, WithoutThePasswordPromptSaysWhatToType) {
  options.pkexec = dir.file("no-pkexec");
  EXPECT_EQ(call("sign_in", {{"newAccount", true}}),
            "!To sign in with another account, run this in a terminal: sudo tailscale login "
            "--operator=alice");
  EXPECT_THAT(tool.calls(), IsEmpty());
  EXPECT_THAT(shell->trays(), IsEmpty());
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_FALSE(woken());
}

TEST_F(OtherAccountSignInTest, ADismissedOrRefusedPromptIsSaidInOurWords) {
  for (const int code : {126, 127}) {
    SCOPED_TRACE(code);
    shell->clear();
    pkexec("echo 'Error executing command as another user: Not authorized' >&2\nexit " +
           std::to_string(code) + "\n");
    EXPECT_EQ(call("sign_in", {{"newAccount", true}}),
              "!Tavilon didn't get permission, so nothing changed.");
    EXPECT_THAT(tool.calls(), IsEmpty());
    EXPECT_EQ(operator_now(), "alice");
    EXPECT_EQ(busy_texts(), kSigninBusy);
    EXPECT_EQ(kept_child(), std::nullopt);
    EXPECT_THAT(opener->uris(), IsEmpty());
    EXPECT_THAT(new_log(), IsEmpty());
    EXPECT_EQ(quiet_left(), std::nullopt);
    EXPECT_FALSE(woken());
  }
}

}  // namespace
}  // namespace tavilon::test
