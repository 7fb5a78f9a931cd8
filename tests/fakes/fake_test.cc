/*
 * Checks the fake tailscale program end to end by running it as a child process and looking at its
 * exit code, both output streams, its JSON state file and its call log. run_fake starts the fake
 * through spawn_fake, reads both pipes with drain until they close, then waits for the child and
 * packs the result into a Ran. The children get this process's environ, so the
 * FAKE_TAILSCALE_STATE that the fixture's FakeTool sets (the last test checks this) points each
 * call at that test's state. Tests change that state through fake_ and save it before a call.
 * Tests that set FAKE_TAILSCALE_CALLER put back its old value afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tool.h"

// Declared here so posix_spawn can hand the child this process's whole environment, including the
// FAKE_TAILSCALE_* variables set by the fixture or by setenv.
extern char** environ;

namespace tavilon::test {
namespace {

// The result of one finished call: the full bytes of both streams and a shell-style exit code.
struct Ran {
  // Stays -1 until run_fake fills it. A child ended by signal N reads as 128 + N.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts the fake with `args`; stdin from /dev/null, both outputs piped.
pid_t spawn_fake(const std::vector<std::string>& args, int& out_fd, int& err_fd) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these parent-side ends out of any child, including those other threads
  // spawn at the same moment (see the concurrency test). An inherited write end would keep a pipe
  // open, and drain would wait until that other child exits.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets end-of-file on stdin and never shares the test runner's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the new descriptor, so only 1 and 2 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const std::string path = FakeTool::fake_path().string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
  // The parent's write ends are closed right after the spawn. If this process kept them open,
  // drain would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  return pid;
}

// Reads both pipes at once until both end or `stop` says enough; true when both ended.
template <typename Stop>
bool drain(int out_fd, int err_fd, Ran& run, Stop stop, int poll_ms = -1) {
  // Both pipes are polled together because the fake alternates 4096-byte pieces between its
  // streams while both have data. A reader that drained stdout to its end first would leave the
  // fake blocked on a full stderr pipe, and neither side would move.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2;
  char buf[65536];
  // stop is checked before each poll, so a caller can leave as soon as the text it waits for has
  // arrived. What was read so far stays in run.
  while (open > 0 && !stop()) {
    // With the default -1 the poll waits forever. With a limit, a spell of silence returns false
    // while both pipes are still open; the hang test uses this to show that nothing more comes.
    const int ready = ::poll(fds, 2, poll_ms);
    if (ready == 0) return false;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included because a closed, empty pipe may report only that. The read then
      // returns 0, and that stream counts as ended.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll ignores a negative descriptor, so a finished stream drops out of later polls. A
        // read error ends the stream the same way.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // True only when both streams reached their end, never when stop or the time limit cut the
  // reading short.
  return open == 0;
}

// Blocks until the child has exited. The stop callback never fires, so both pipes are read to
// their end before waitpid.
Ran run_fake(const std::vector<std::string>& args) {
  Ran run;
  int out_fd, err_fd;
  const pid_t pid = spawn_fake(args, out_fd, err_fd);
  drain(out_fd, err_fd, run, [] { return false; });
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reporting signal N as 128 + N lets tests check a "signal" knob the same way as an exit code.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Json::parse throws on output that is not JSON, which fails the calling test.
Json status_of(const Ran& run) { return Json::parse(run.out); }

// The Peer map is keyed by PublicKey, so a peer is found by scanning for its ID field. When none
// matches, the result is a static null value, so the reference is always valid.
const Json& peer_with_id(const Json& status, std::string_view id) {
  for (const auto& [key, peer] : status["Peer"].items())
    if (peer["ID"] == id) return peer;
  static const Json none;
  return none;
}

// Each test gets its own FakeTool, constructed before the test body and destroyed after it.
class FakeToolTest : public ::testing::Test {
 protected:
  FakeTool fake_;
};

TEST_F(FakeToolTest, StatusCarriesTheRealToolsShapeWithKeysNobodyReads) {
  const Ran run = run_fake({"status", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json status = status_of(run);
  for (const char* key : {"Version", "TUN", "BackendState", "HaveNodeKey", "AuthURL",
                          "TailscaleIPs", "Self", "Health", "MagicDNSSuffix", "CurrentTailnet",
                          "CertDomains", "Peer", "User", "ClientVersion"})
    EXPECT_TRUE(status.contains(key)) << key;
  EXPECT_EQ(status["BackendState"], "Running");
  // With no exit node in the default state, the key is left out altogether rather than printed as
  // null.
  EXPECT_FALSE(status.contains("ExitNodeStatus"));
  const Json& self = status["Self"];
  EXPECT_EQ(self["ID"], kSelfNode.id);
  for (const char* key : {"PublicKey", "PeerAPIURL", "Capabilities", "CapMap", "InNetworkMap",
                          "InMagicSock", "InEngine", "sshHostKeys", "PrimaryRoutes", "KeyExpiry"})
    EXPECT_TRUE(self.contains(key)) << key;
  EXPECT_TRUE(self["CapMap"].is_object());
  // JSON object keys are strings, so user ID 123 is looked up as "123".
  EXPECT_EQ(status["User"]["123"]["LoginName"], "alice@example.com");

  ASSERT_EQ(status["Peer"].size(), 4u);
  // An empty string sorts before any key, so the first comparison always passes. The strict
  // less-than also rules out repeated keys.
  std::string previous_key;  // the tool prints its maps sorted by key
  for (const auto& [key, peer] : status["Peer"].items()) {
    EXPECT_LT(previous_key, key);
    previous_key = key;
    // rfind with position 0 returning 0 is a prefix test.
    EXPECT_EQ(key.rfind("nodekey:", 0), 0u);
    EXPECT_EQ(peer["PublicKey"], key);
    EXPECT_FALSE(peer.contains("fake_ping"));
  }
  const Json& online = peer_with_id(status, kOnlineGateway.id);
  EXPECT_EQ(online["HostName"], kOnlineGateway.host_name);
  EXPECT_EQ(online["DNSName"], std::string("gateway-frankfurt.") + kMagicDnsSuffix + ".");
  EXPECT_TRUE(online["ExitNodeOption"]);
  EXPECT_TRUE(online["Online"]);
  EXPECT_EQ(online["Location"]["City"], "Frankfurt");
  // The exit-node routes come after the node's own addresses, so "::/0" is the last entry.
  EXPECT_EQ(online["AllowedIPs"].back(), "::/0");
  EXPECT_FALSE(peer_with_id(status, kOfflineGateway.id)["Online"]);
  EXPECT_FALSE(peer_with_id(status, kPlainDevice.id)["ExitNodeOption"]);
}

TEST_F(FakeToolTest, StateOverridesAndNullsReachTheOutput) {
  fake_.peer(kPlainDevice.id)["KeyExpiry"] = nullptr;
  // status_extra replaces whole top-level keys, even with null, and can add keys the tool never
  // prints.
  fake_.state()["status_extra"] = {{"CurrentTailnet", nullptr}, {"Extra", {{"a", {1, 2}}}}};
  fake_.state()["health"] = {"Some health warning"};
  fake_.save();
  const Json status = status_of(run_fake({"status", "--json"}));
  EXPECT_TRUE(peer_with_id(status, kPlainDevice.id)["KeyExpiry"].is_null());
  EXPECT_TRUE(status["CurrentTailnet"].is_null());
  EXPECT_EQ(status["Extra"]["a"][1], 2);
  EXPECT_EQ(status["Health"][0], "Some health warning");
}

TEST_F(FakeToolTest, WithoutDefaultsNodesPrintExactlyAsGiven) {
  fake_.state()["fill_defaults"] = false;
  fake_.state()["self"] = {{"ID", "s"}, {"Online", nullptr}};
  fake_.state()["peers"] = Json::array({{{"ID", "p"}, {"fake_ping", {{"via", "x"}}}}});
  fake_.save();
  const Json status = status_of(run_fake({"status", "--json"}));
  EXPECT_EQ(status["Self"], (Json{{"ID", "s"}, {"Online", nullptr}}));
  ASSERT_EQ(status["Peer"].size(), 1u);
  // Even with defaults off, the fake's own "fake_ping" key is stripped from the output.
  EXPECT_EQ(status["Peer"].begin().value(), (Json{{"ID", "p"}}));
}

TEST_F(FakeToolTest, ReadOnlyCommandsPrintTheirForms) {
  const Ran version = run_fake({"version"});
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "1.76.6");
  const Json netcheck = Json::parse(run_fake({"netcheck", "--format=json"}).out);
  EXPECT_TRUE(netcheck["UDP"]);
  // The preferred region's number is used as a decimal-string key into RegionLatency.
  EXPECT_EQ(netcheck["RegionLatency"][std::to_string(netcheck["PreferredDERP"].get<int>())],
            21000000);
  EXPECT_TRUE(Json::parse(run_fake({"syspolicy", "list", "--json"}).out)["Settings"].empty());

  fake_.state()["netcheck"] = {{"UDP", false}, {"CaptivePortal", true}};
  fake_.state()["syspolicy"] = {
      {"Settings", {{"ExitNodeID", {{"Value", "n1"}, {"Origin", {{"Name", "GPO"}}}}}}}};
  fake_.save();
  // With a state object given, netcheck prints it on one line, with the keys in the order the test
  // gave them and a trailing newline.
  EXPECT_EQ(run_fake({"netcheck", "--format=json"}).out,
            "{\"UDP\":false,\"CaptivePortal\":true}\n");
  EXPECT_EQ(
      Json::parse(run_fake({"syspolicy", "list", "--json"}).out)["Settings"]["ExitNodeID"]["Value"],
      "n1");
}

TEST_F(FakeToolTest, SetExitNodeByAddressOrNameFillsExitNodeStatus) {
  // The name is given in a letter case that differs from HostName, to show that matching ignores
  // case.
  for (const std::string target : {kOnlineGateway.ip, "Gateway-Frankfurt"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(run_fake({"set", "--exit-node=" + target}).exit_code, 0);
    const Json status = status_of(run_fake({"status", "--json"}));
    ASSERT_TRUE(status.contains("ExitNodeStatus"));
    EXPECT_EQ(status["ExitNodeStatus"]["ID"], kOnlineGateway.id);
    EXPECT_EQ(status["ExitNodeStatus"]["Online"], true);
    // Exit-node addresses are printed as single-host prefixes, so an IPv4 address gains "/32".
    EXPECT_EQ(status["ExitNodeStatus"]["TailscaleIPs"][0], std::string(kOnlineGateway.ip) + "/32");
    EXPECT_TRUE(peer_with_id(status, kOnlineGateway.id)["ExitNode"]);
    EXPECT_FALSE(peer_with_id(status, kDirectGateway.id)["ExitNode"]);
    EXPECT_EQ(Json::parse(run_fake({"get", "--json"}).out)["exit-node"], kOnlineGateway.ip);
    // get prints the exit node's address, while debug prefs holds its ID.
    EXPECT_EQ(Json::parse(run_fake({"debug", "prefs"}).out)["ExitNodeID"], kOnlineGateway.id);

    // Clearing at the end of each round means the next round starts with no exit node.
    ASSERT_EQ(run_fake({"set", "--exit-node="}).exit_code, 0);
    const Json cleared = status_of(run_fake({"status", "--json"}));
    EXPECT_FALSE(cleared.contains("ExitNodeStatus"));
    EXPECT_FALSE(peer_with_id(cleared, kOnlineGateway.id)["ExitNode"]);
  }
}

TEST_F(FakeToolTest, RefusedChangesFailLikeTheToolAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_start;
  };
  const Case cases[] = {
      {{"set", std::string("--exit-node=") + kPlainDevice.ip},
       std::string("node ") + kPlainDevice.ip + " is not advertising an exit node"},
      {{"set", "--exit-node=100.64.9.9"}, "no node found in netmap with IP 100.64.9.9"},
      {{"set", "--exit-node=nobody"},
       "invalid value \"nobody\" for --exit-node; must be IP or unique node name"},
      {{"set", "--advertise-exit-node", std::string("--exit-node=") + kOnlineGateway.ip},
       "Cannot advertise an exit node and use an exit node at the same time."},
      {{"set", "--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"set", "--shields-up=maybe"}, "invalid boolean value \"maybe\" for -shields-up"},
      {{"up", "--timeout"}, "flag needs an argument: -timeout"},
      {{"frobnicate"}, "unknown subcommand: frobnicate"},
  };
  // Every call, refused or not, bumps the "calls" counts, so those are left out of the
  // before/after comparison.
  const Json before = fake_.read_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Ran run = run_fake(c.args);
    EXPECT_EQ(run.exit_code, 1);
    // rfind with position 0 tests that stderr starts with the expected reason; the USAGE text may
    // follow it.
    EXPECT_EQ(run.err.rfind(c.stderr_start, 0), 0u) << run.err;
    // A refused call writes nothing on stdout.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_NE(run_fake({"set", "--bogus"}).err.find("USAGE"), std::string::npos);
  Json after = fake_.read_state();
  after.erase("calls");
  Json expected = before;
  expected.erase("calls");
  EXPECT_EQ(after, expected);
}

TEST_F(FakeToolTest, TheOperatorAndTheDaemonsRefusal) {
  ASSERT_EQ(run_fake({"set", "--operator=alice"}).exit_code, 0);
  EXPECT_EQ(Json::parse(run_fake({"get", "--json"}).out)["operator"], "alice");
  EXPECT_EQ(Json::parse(run_fake({"debug", "prefs"}).out)["OperatorUser"], "alice");

  // The knob refuses the write even though the caller would otherwise pass.
  fake_.knob("set", {{"access_denied", true}});
  const Ran refused = run_fake({"set", "--operator=bob"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("Access denied: prefs write access denied\n", 0), 0u) << refused.err;
  EXPECT_EQ(Json::parse(run_fake({"get", "--json"}).out)["operator"], "alice");
}

// As tailscaled on Linux: changes only from root and the operator, signed in or not; reads
// from anyone.
TEST_F(FakeToolTest, OperatorOnlyTakesChangesFromRootAndTheOperatorAlone) {
  struct Case {
    const char* caller;
    const char* operator_user;
    std::vector<std::string> args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"alice", "", {"up"}, true},
      {"alice", "", {"login"}, true},
      {"alice", "bob", {"set", "--shields-up"}, true},
      {"alice", "bob", {"logout"}, true},
      {"alice", "", {"get", "--json"}, false},
      {"alice", "", {"debug", "prefs"}, false},
      {"alice", "alice", {"up"}, false},
      {"alice", "alice", {"login"}, false},
      {"root", "", {"set", "--operator=alice"}, false},
  };
  // setenv changes this process's environment, which later tests and their children inherit, so
  // the old value is kept and put back after the loop.
  const char* saved = std::getenv("FAKE_TAILSCALE_CALLER");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " " + c.args.front());
    // The whole state is replaced for each case, so nothing carries over from the previous case;
    // every key not named here takes the fake's default.
    fake_.state() = Json{{"backend_state", "NeedsLogin"},
                         {"operator_only", true},
                         {"prefs", {{"operator", c.operator_user}}}};
    fake_.save();
    Json before = fake_.read_state();
    before.erase("calls");
    ::setenv("FAKE_TAILSCALE_CALLER", c.caller, 1);
    const Ran run = run_fake(c.args);
    if (c.refused) {
      EXPECT_EQ(run.exit_code, 1);
      // The hint names the refused subcommand after "sudo tailscale".
      EXPECT_EQ(run.err, "Access denied: prefs write access denied\n\nUse 'sudo tailscale " +
                             c.args.front() +
                             "'.\nTo not require root, use 'sudo tailscale set --operator=$USER' "
                             "once.\n");
      Json after = fake_.read_state();
      after.erase("calls");
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
    }
  }
  if (saved) {
    ::setenv("FAKE_TAILSCALE_CALLER", saved, 1);
  } else {
    ::unsetenv("FAKE_TAILSCALE_CALLER");
  }
  // The final case, root naming alice, is the one whose state remains after the loop.
  EXPECT_EQ(Json::parse(run_fake({"get", "--json"}).out)["operator"], "alice");
}

// Current releases: `login` makes a new profile, which names no operator; from anyone but
// root it is refused partway, and only root can name the new profile's operator.
TEST_F(FakeToolTest, LoginOnANewProfileKeepsTheOperatorOnlyFromRootWithTheFlag) {
  struct Case {
    const char* caller;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    std::string operator_after;
  };
  const std::vector<Case> cases = {
      {"alice", {"login"}, 1, "Access denied: checkprefs access denied\n", ""},
      {"alice", {"login", "--operator=alice"}, 1, "Access denied: checkprefs access denied\n", ""},
      {"root",
       {"login"},
       0,
       "\nTo authenticate, visit:\n\n\t" + std::string(kSignInUrl) + "\n\n",
       ""},
      {"root",
       {"login", "--operator=alice"},
       0,
       "\nTo authenticate, visit:\n\n\t" + std::string(kSignInUrl) + "\n\n",
       "alice"},
  };
  const char* saved = std::getenv("FAKE_TAILSCALE_CALLER");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " " + c.args.back());
    // The state is reset for each case because every new-profile login leaves behind an emptied
    // profile.
    fake_.state()["prefs"]["operator"] = "alice";
    fake_.state()["prefs"]["advertise-exit-node"] = true;
    fake_.state()["backend_state"] = "Running";
    fake_.save();
    fake_.knob("login", {{"new_profile", true}});
    ::setenv("FAKE_TAILSCALE_CALLER", c.caller, 1);
    const Ran login = run_fake(c.args);
    EXPECT_EQ(login.exit_code, c.exit_code);
    EXPECT_EQ(login.err, c.err);
    const Json prefs = Json::parse(run_fake({"get", "--json"}).out);
    EXPECT_EQ(prefs["operator"], c.operator_after);
    // This holds on the refused path too: the switch to the new profile happens before the
    // refusal.
    EXPECT_FALSE(prefs["advertise-exit-node"]);  // a new profile starts from the defaults
    // Every case ends in NeedsLogin: a refused login stays on the new profile, and a root login
    // does not complete because login_completes defaults to false.
    EXPECT_EQ(status_of(run_fake({"status", "--json"}))["BackendState"], "NeedsLogin");
  }
  if (saved) {
    ::setenv("FAKE_TAILSCALE_CALLER", saved, 1);
  } else {
    ::unsetenv("FAKE_TAILSCALE_CALLER");
  }
  // Without the knob, login keeps the profile it finds.
  fake_.clear_knobs("login");
  // Without new_profile, a login by the current caller keeps the operator that set just stored.
  ASSERT_EQ(run_fake({"set", "--operator=alice"}).exit_code, 0);
  ASSERT_EQ(run_fake({"login"}).exit_code, 0);
  EXPECT_EQ(Json::parse(run_fake({"get", "--json"}).out)["operator"], "alice");
}

TEST_F(FakeToolTest, AdvertisingMakesThisComputerOfferTheExitNodeWhenApproved) {
  ASSERT_EQ(run_fake({"set", "--advertise-exit-node=true", "--unattended=true"}).exit_code, 0);
  const Json prefs = Json::parse(run_fake({"get", "--json"}).out);
  EXPECT_TRUE(prefs["advertise-exit-node"]);
  EXPECT_TRUE(prefs["unattended"]);
  const Json debug = Json::parse(run_fake({"debug", "prefs"}).out);
  EXPECT_EQ(debug["AdvertiseRoutes"], Json::array({"0.0.0.0/0", "::/0"}));
  // unattended appears as ForceDaemon in the PascalCase form.
  EXPECT_TRUE(debug["ForceDaemon"]);
  Json self = status_of(run_fake({"status", "--json"}))["Self"];
  EXPECT_TRUE(self["ExitNodeOption"]);
  EXPECT_EQ(self["AllowedIPs"].back(), "::/0");

  // The set call above changed the state file after the fixture last saved it, so the state is
  // reloaded before this edit; otherwise saving would write back the old preferences.
  fake_.reload();
  fake_.state()["approve_exit_node"] = false;
  fake_.save();
  self = status_of(run_fake({"status", "--json"}))["Self"];
  EXPECT_FALSE(self["ExitNodeOption"]);

  ASSERT_EQ(run_fake({"set", "--advertise-exit-node=false"}).exit_code, 0);
  EXPECT_FALSE(Json::parse(run_fake({"get", "--json"}).out)["advertise-exit-node"]);
  // With nothing advertised, debug prefs prints AdvertiseRoutes as null, not as an empty array.
  EXPECT_TRUE(Json::parse(run_fake({"debug", "prefs"}).out)["AdvertiseRoutes"].is_null());
}

TEST_F(FakeToolTest, SignOutAndSignIn) {
  ASSERT_EQ(run_fake({"set", std::string("--exit-node=") + kOnlineGateway.ip}).exit_code, 0);
  ASSERT_EQ(run_fake({"logout"}).exit_code, 0);
  Json status = status_of(run_fake({"status", "--json"}));
  EXPECT_EQ(status["BackendState"], "NeedsLogin");
  // After logout the status has no peer map, only null.
  EXPECT_TRUE(status["Peer"].is_null());
  EXPECT_FALSE(status.contains("ExitNodeStatus"));
  EXPECT_EQ(Json::parse(run_fake({"get", "--json"}).out)["exit-node"], "");

  // The tool's bring-up with a time-out cannot finish a sign-in on its own.
  Ran up = run_fake({"up", "--timeout=25s"});
  // The failure comes from the command itself, not from an exit_code knob, so the fake still saves
  // its change, which sets AuthURL.
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_NE(up.err.find(std::string("To authenticate, visit:\n\n\t") + kSignInUrl + "\n"),
            std::string::npos);
  EXPECT_NE(up.err.find("timeout waiting for Tailscale service"), std::string::npos);
  EXPECT_EQ(status_of(run_fake({"status", "--json"}))["AuthURL"], kSignInUrl);

  fake_.reload();
  fake_.state()["backend_state"] = "NeedsMachineAuth";
  fake_.save();
  up = run_fake({"up", "--timeout=25s"});
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_NE(up.err.find("To authorize your machine"), std::string::npos);
  // A bring-up cannot leave NeedsMachineAuth on its own.
  EXPECT_EQ(fake_.read_state()["backend_state"], "NeedsMachineAuth");

  fake_.state()["login_stream"] = "stdout";
  fake_.state()["login_completes"] = true;
  fake_.save();
  const Ran login = run_fake({"login"});
  EXPECT_EQ(login.exit_code, 0);
  EXPECT_NE(login.out.find(kSignInUrl), std::string::npos);
  // With login_stream set to "stdout", nothing goes to stderr.
  EXPECT_EQ(login.err, "");
  status = status_of(run_fake({"status", "--json"}));
  EXPECT_EQ(status["BackendState"], "Running");
  EXPECT_EQ(status["AuthURL"], "");
}

TEST_F(FakeToolTest, UpFromStoppedAndTheMentionAllRule) {
  fake_.state()["backend_state"] = "Stopped";
  fake_.state()["prefs"]["advertise-exit-node"] = true;
  fake_.state()["prefs"]["unattended"] = true;
  fake_.save();
  // A bare bring-up passes whatever the preferences hold.
  ASSERT_EQ(run_fake({"up", "--timeout=25s"}).exit_code, 0);
  EXPECT_EQ(fake_.read_state()["backend_state"], "Running");

  // accept-routes changes a preference while leaving out the two non-default ones, so the
  // mention-all rule applies.
  const Ran refused = run_fake({"up", "--accept-routes", "--timeout=5s"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("requires mentioning all"), std::string::npos);
  // The suggested command first lists the non-default preferences, then the flags as given.
  EXPECT_NE(
      refused.err.find(
          "\n\ttailscale up --advertise-exit-node --unattended --accept-routes --timeout=5s\n"),
      std::string::npos)
      << refused.err;
  // The refused bring-up leaves the preference unset.
  EXPECT_FALSE(Json::parse(run_fake({"get", "--json"}).out)["accept-routes"]);

  EXPECT_EQ(
      run_fake({"up", "--advertise-exit-node", "--unattended", "--accept-routes", "--timeout=25s"})
          .exit_code,
      0);
  EXPECT_TRUE(Json::parse(run_fake({"get", "--json"}).out)["accept-routes"]);

  // With this knob, even a bring-up without preference flags must mention every non-default
  // preference.
  fake_.knob("up", {{"require_all_flags", true}});
  EXPECT_NE(run_fake({"up", "--timeout=25s"}).err.find("requires mentioning all"),
            std::string::npos);
}

TEST_F(FakeToolTest, PingAnswersByPath) {
  struct Case {
    const FakeNode* node;
    std::string out;
    int exit_code;
  };
  // The first peer answers through its DERP relay by default, the second through its direct
  // CurAddr, and the offline peer times out.
  const Case cases[] = {
      {&kOnlineGateway, "pong from gateway-frankfurt (100.64.0.7) via DERP(fra) in 34ms\n", 0},
      {&kDirectGateway, "pong from gateway-home (100.64.0.10) via 192.168.1.30:41641 in 1.5ms\n",
       0},
      {&kOfflineGateway, "ping \"100.64.0.8\" timed out\n", 1},
  };
  for (const auto& c : cases) {
    const Ran run =
        run_fake({"ping", "--c", "1", "--until-direct=false", "--timeout", "3s", c.node->ip});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exit_code, c.exit_code);
    if (c.exit_code != 0) {
      // Only a timed-out ping writes on stderr.
      EXPECT_EQ(run.err, "no reply\n");
    }
  }
}

TEST_F(FakeToolTest, KnobsReplaceExitCodeAndOutput) {
  fake_.knob("status", {{"exit_code", 3}, {"stderr", "failed to connect to local tailscaled\n"}});
  Ran run = run_fake({"status", "--json"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, "failed to connect to local tailscaled\n");
  // Only stderr was replaced, so stdout still carries the real status.
  EXPECT_EQ(status_of(run)["BackendState"], "Running");  // stdout stays the status

  fake_.knob("set", {{"exit_code", 1}, {"stderr", "Access denied: policy\n"}});
  run = run_fake({"set", std::string("--exit-node=") + kOnlineGateway.ip});
  EXPECT_EQ(run.exit_code, 1);
  // A forced non-zero exit code stops the fake from saving the change.
  EXPECT_EQ(fake_.read_state()["exit_node"], "");  // a failed call changes nothing

  fake_.knob("version", {{"stdout", "9.9.9\r\nmore\r\n"}});
  EXPECT_EQ(run_fake({"version"}).out, "9.9.9\r\nmore\r\n");

  fake_.knob("debug prefs", {{"stdout_hex", "7b7dff"}});
  // Two hex digits make each byte, so the output can include a byte that is not valid UTF-8.
  EXPECT_EQ(run_fake({"debug", "prefs"}).out, "{}\xff");
  fake_.knob("debug", {{"stdout", "not reached"}});
  // The two-word key is tried first, and once a matching object is found the one-word key is
  // skipped.
  EXPECT_EQ(run_fake({"debug", "prefs"}).out, "{}\xff");  // the two-word key wins
}

TEST_F(FakeToolTest, KnobsForHugeAndInvalidOutputAndFirstCallsOnly) {
  // The name holds a valid two-byte character followed by the three bytes of U+FFFD. Only the
  // latter becomes 0xFF.
  fake_.peer(kOnlineGateway.id)["HostName"] = "caf\xC3\xA9-\xEF\xBF\xBD";
  fake_.save();
  // 20 MiB is far more than a pipe holds, so the fake's piecewise writing and drain's reading of
  // both pipes at once are both exercised.
  fake_.knob("status", {{"invalid_utf8", true}, {"pad_stdout", 20 * 1024 * 1024}});
  const Ran big = run_fake({"status", "--json"});
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_GT(big.out.size(), 20u * 1024 * 1024);
  EXPECT_NE(big.out.find("\"caf\xC3\xA9-\xFF\""), std::string::npos);
  // The padding goes last and uses the default space character.
  EXPECT_EQ(big.out.back(), ' ');

  fake_.clear_knobs("status");
  // take_knobs compares the count before each call with "times": the counts 0 and 1 get the knob,
  // and the third call (count 2) does not.
  fake_.knob("get", {{"exit_code", 1}, {"stderr", "unknown subcommand"}, {"times", 2}});
  EXPECT_EQ(run_fake({"get", "--json"}).exit_code, 1);
  EXPECT_EQ(run_fake({"get", "--json"}).exit_code, 1);
  EXPECT_EQ(run_fake({"get", "--json"}).exit_code, 0);
  // The third call is counted even though the knob no longer applied to it.
  EXPECT_EQ(fake_.read_state()["calls"]["get"], 3);
  fake_.state()["health"] = {"changed by the test"};
  fake_.save();  // keeps the counts: the knob stays used up
  EXPECT_EQ(run_fake({"get", "--json"}).exit_code, 0);
}

// The measurement covers the whole spawn-to-exit time, which includes the sleep.
TEST_F(FakeToolTest, DelayHappensInsideTheFake) {
  fake_.knob("ping", {{"delay_ms", 200}});
  const auto start = std::chrono::steady_clock::now();
  run_fake({"ping", kOnlineGateway.ip});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(FakeToolTest, HangWritesItsOutputThenKeepsItsPipesOpen) {
  fake_.knob("login", {{"hang", true}});
  Ran run;
  int out_fd, err_fd;
  const pid_t pid = spawn_fake({"login"}, out_fd, err_fd);
  // Reading stops once the sign-in address has arrived on stderr, so drain returns before either
  // pipe ends.
  const bool ended =
      drain(out_fd, err_fd, run, [&] { return run.err.find(kSignInUrl) != std::string::npos; });
  EXPECT_FALSE(ended);
  // Nothing more comes and neither pipe closes while it hangs.
  EXPECT_FALSE(drain(
      out_fd, err_fd, run, [] { return false; }, 100));
  // WNOHANG returns 0 while the child is still running.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out_fd);
  ::close(err_fd);
  EXPECT_EQ(fake_.read_state()["backend_state"], "Running");  // a hung call changes nothing
  // The call was logged once, before it acted, even though it never finished.
  EXPECT_EQ(fake_.calls("login"), std::vector<Call>{{"login"}});
}

TEST_F(FakeToolTest, EveryCallIsLoggedWithItsExactArguments) {
  run_fake({"status", "--json"});
  run_fake({"set", "--exit-node=", "--exit-node-allow-lan-access=true"});
  // An argument containing a space is logged as one element.
  run_fake({"ping", "--c", "1", "a b"});
  // Unknown subcommands are logged too.
  run_fake({"nonsense"});
  EXPECT_EQ(fake_.calls(),
            (std::vector<Call>{{"status", "--json"},
                               {"set", "--exit-node=", "--exit-node-allow-lan-access=true"},
                               {"ping", "--c", "1", "a b"},
                               {"nonsense"}}));
  EXPECT_EQ(fake_.calls("set").size(), 1u);
  fake_.clear_calls();
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(FakeToolTest, ConcurrentCallsKeepTheStateWhole) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each thread alternates between setting and clearing the exit node, so the writers keep
        // competing for the same key.
        const bool on = (t + i) % 2 == 0;
        std::string exit_node = "--exit-node=";
        if (on) exit_node += kOnlineGateway.ip;
        run_fake({"set", exit_node});
        run_fake({"status", "--json"});
      }
    });
  }
  for (auto& t : threads) t.join();
  const Json state = fake_.read_state();
  // Any lost read-modify-write would leave these counts short of the exact totals.
  EXPECT_EQ(state["calls"]["set"], kThreads * kCalls);
  EXPECT_EQ(state["calls"]["status"], kThreads * kCalls);
  // Every call appends exactly one line, so the log should hold both calls of every iteration.
  EXPECT_EQ(fake_.calls().size(), 2u * kThreads * kCalls);
}

// Readers that take no lock (the desktop harness polls the file while the program runs the
// fake) must only ever see a whole state: the fake replaces the file, never rewrites it.
TEST_F(FakeToolTest, ReadersWithoutTheLockSeeOnlyWholeStates) {
  const std::string before = read_file(fake_.state_path()).value();
  // The file is opened before the write. Because the fake renames a new file over the path, this
  // descriptor keeps the old file.
  const int held = ::open(fake_.state_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(run_fake({"set", "--hostname=renamed"}).exit_code, 0);
  // The buffer is larger than the old text, so growth of the file in place would show up as a
  // difference.
  std::string seen(before.size() + 4096, '\0');
  seen.resize(
      static_cast<size_t>(std::max<ssize_t>(::pread(held, seen.data(), seen.size(), 0), 0)));
  ::close(held);
  // A file opened before the write still holds the old version, whole.
  EXPECT_TRUE(seen == before) << "the state was rewritten in place";

  constexpr int kCalls = 60;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCalls; ++i)
      run_fake({"set", i % 2 ? "--shields-up=true" : "--shields-up=false"});
    done = true;
  });
  int reads = 0, partial = 0;
  // This loop reads without the lock while the writer thread runs, and counts any read that does
  // not parse as a JSON object.
  while (!done) {
    const Json state = Json::parse(read_file(fake_.state_path()).value_or(""), nullptr, false);
    ++reads;
    if (state.is_discarded() || !state.is_object()) ++partial;
  }
  writer.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  // The extra call is the hostname change made earlier in this test.
  EXPECT_EQ(fake_.read_state()["calls"]["set"], kCalls + 1);
}

TEST(FakeToolEnv, PointsTheProgramAtTheFakeAndRestoresTheEnvironment) {
  ::setenv("TAVILON_TAILSCALE", "/nowhere/tailscale", 1);
  ::unsetenv("FAKE_TAILSCALE_STATE");
  {
    const FakeTool fake;
    // While the FakeTool lives, the program's tool path points at the fake, and the earlier value
    // is saved.
    EXPECT_EQ(std::string(std::getenv("TAVILON_TAILSCALE")), FakeTool::fake_path().string());
    EXPECT_EQ(std::string(std::getenv("FAKE_TAILSCALE_STATE")), fake.state_path().string());
    bool found = false;
    // environment() carries the log path as an entry, even though the process environment was not
    // checked for it here.
    for (const auto& entry : fake.environment())
      found |= entry == "FAKE_TAILSCALE_LOG=" + fake.log_path().string();
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(std::string(std::getenv("TAVILON_TAILSCALE")), "/nowhere/tailscale");
  EXPECT_EQ(std::getenv("FAKE_TAILSCALE_STATE"), nullptr);
  ::unsetenv("TAVILON_TAILSCALE");

  // With SetEnv::kNo, the process environment is left alone; FAKE_TAILSCALE_STATE stays unset
  // because the earlier FakeTool put it back.
  const FakeTool quiet(default_tailnet(), SetEnv::kNo);
  EXPECT_EQ(std::getenv("FAKE_TAILSCALE_STATE"), nullptr);
}

}  // namespace
}  // namespace tavilon::test
