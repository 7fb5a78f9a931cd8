/*
 * Runs the diagnostics command on an Engine fixture with a stub desktop host and one loopback HTTP
 * server, then checks the report's rows and key order, the log line with its counts, and what
 * reaches the snapshot. The loopback server answers the address lookup and also stands for every
 * open TCP target. Two resolvers and the trace base point at closed ports, and resolve always
 * answers loopback. Each test first changes settings, the tailnet state, the published snapshot or
 * the keep-awake channel, then calls run().
 */
#include "commands/diagnostics_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diagnostics/loopback_server.h"
#include "engine/fixture.h"
#include "http/fetch_helper.h"

namespace tavilon::test {
namespace {

using testing::closed_port;
using testing::LoopbackServer;

// Desktop controls whose actions do nothing; autostart_enabled returns the autostart field, which
// a test sets to true, false or an error.
class StubHost final : public DesktopControls {
 public:
  void quit() override {}
  void hide_main_window() override {}
  Result<void> set_autostart(bool) override { return {}; }
  Result<bool> autostart_enabled() override { return autostart; }

  Result<bool> autostart = false;
};

std::string target(int port) { return "127.0.0.1:" + std::to_string(port); }

// The command on an Engine over the fake tool; every endpoint a loopback one.
class DiagnosticsCommand : public EngineFixture {
 protected:
  DiagnosticsCommand() {
    // /json answers with fixed address details, which the public-ip row and the report's publicIp
    // are read from.
    info_.routes().Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ip":"203.0.113.7","city":"Utrecht","country":"NL"})",
                      "application/json");
    });
    EXPECT_TRUE(info_.start());
    // The address server's own port accepts connections: it stands in for every TCP target.
    const std::string open = info_.base().substr(std::string("http://").size());
    // Of the three resolvers only the middle one accepts connections, so the DNS check meets both
    // closed and open targets.
    endpoints.resolvers = {target(closed_port()), open, target(closed_port())};
    endpoints.control = open;
    endpoints.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    endpoints.public_ip.info_base = info_.base();
    // The trace base is a closed port, so an address in the report can only come from info_base.
    endpoints.public_ip.trace_base = "http://" + target(closed_port());
    endpoints.public_ip.fetch_helper = testing::kTestFetchHelper;
    engine->account = Account{"root", true};  // whoever runs the tests
  }

  // The reply as JSON; fails the test on an error reply.
  nlohmann::ordered_json run() {
    const CommandReply reply = cmd_run_diagnostics(*engine, host, endpoints);
    EXPECT_TRUE(reply.ok());
    // Returning an empty value after an error reply lets the test go on past the failure already
    // recorded.
    if (!reply.ok()) return {};
    return nlohmann::ordered_json::parse(*reply);
  }

  // Row ids in the order the report lists them.
  static std::vector<std::string> ids(const nlohmann::ordered_json& report) {
    std::vector<std::string> out;
    for (const auto& check : report["checks"]) out.push_back(check["id"]);
    return out;
  }
  // Returns the first row with that id. When there is none it records a failure and returns an
  // empty value, so the test keeps running.
  static nlohmann::ordered_json row(const nlohmann::ordered_json& report, const std::string& id) {
    for (const auto& check : report["checks"]) {
      if (check["id"] == id) return check;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  StubHost host;
  CheckEndpoints endpoints;
  LoopbackServer info_;
};

// The defaults give twelve rows but the log counts ten passes and no warnings or problems, so two
// rows fall in none of the counts. ordered_json keeps insertion order, so the report's key order
// is checked exactly.
TEST_F(DiagnosticsCommand, RepliesWithTheReportAndLogsItsCounts) {
  const auto report = run();
  EXPECT_EQ(ids(report), (std::vector<std::string>{"installed", "running", "linux-operator",
                                                   "internet", "dns", "control", "key", "udp",
                                                   "vpn", "policy", "gateway", "public-ip"}));
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ranAt", "platform", "appVersion", "checks", "publicIp"}));
  EXPECT_EQ(report["publicIp"]["ip"], "203.0.113.7");
  EXPECT_TRUE(report["publicIp"]["through"].is_null());
  EXPECT_EQ(
      new_log(),
      (std::vector<LogLine>{{"info", "Ran diagnostics: 10 passed, 0 warning(s), 0 problem(s)."}}));
  EXPECT_EQ(shell->payloads("event-logged").size(), 1u);
}

TEST_F(DiagnosticsCommand, ADesktopWithoutATrayHostGetsItsRowAfterThePermissionRow) {
  // With tray_shown false, a linux-tray row with info status comes right after linux-operator;
  // with it true, the row is left out.
  publish(*engine, [](Snapshot& s) { s.desktop.tray_shown = false; });
  const auto report = run();
  const std::vector<std::string> got = ids(report);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"installed", "running", "linux-operator", "linux-tray"}));
  EXPECT_EQ(row(report, "linux-tray")["status"], "info");
  EXPECT_EQ(row(report, "linux-tray")["title"], "Tray icon");

  publish(*engine, [](Snapshot& s) { s.desktop.tray_shown = true; });
  for (const std::string& id : ids(run())) EXPECT_NE(id, "linux-tray");
}

TEST_F(DiagnosticsCommand, AFoundAddressGoesToTheSnapshot) {
  // With an exit node in use, the found address names the gateway as through, one snapshot is
  // published, and the tray is updated once.
  use_exit_node(kOnlineGateway.id);
  shell->clear();
  // Advancing the clock first makes the new updated_at differ from the earlier publish, so the
  // check proves the run set it.
  clock->advance(std::chrono::seconds(5));
  run();
  const Snapshot s = snap();
  ASSERT_TRUE(s.public_ip.has_value());
  EXPECT_EQ(s.public_ip->ip, "203.0.113.7");
  EXPECT_EQ(s.public_ip->through, std::optional<std::string>("gateway-frankfurt"));
  EXPECT_EQ(s.updated_at, clock->wall_unix_ms());
  ASSERT_EQ(shell->payloads("snapshot").size(), 1u);
  EXPECT_NE(shell->payloads("snapshot")[0].find("\"through\":\"gateway-frankfurt\""),
            std::string::npos);
  EXPECT_EQ(shell->trays().size(), 1u);
}

TEST_F(DiagnosticsCommand, OneProblemLogsAWarningAndNoAddressLeavesTheSnapshot) {
  // A stopped backend fails the running row, a conflict adds a warn row whose id starts with vpn-,
  // and check_public_ip off leaves publicIp null.
  tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  services->set_conflicts({{"NordVPN", Severity::kWarning, "It runs."}});
  change_settings([](Settings& s) { s.check_public_ip = false; });
  // An address published earlier, so the test can show that a run which finds none leaves it and
  // publishes nothing.
  const PublicIp earlier{"198.51.100.1", "", "", "", "", 1, std::nullopt};
  publish(*engine, [&](Snapshot& s) { s.public_ip = earlier; });
  const Snapshot before = snap();
  shell->clear();

  const auto report = run();
  EXPECT_EQ(row(report, "running")["status"], "fail");
  EXPECT_EQ(row(report, "vpn-nordvpn")["status"], "warn");
  EXPECT_TRUE(report["publicIp"].is_null());
  EXPECT_EQ(
      new_log(),
      (std::vector<LogLine>{{"warn", "Ran diagnostics: 8 passed, 1 warning(s), 1 problem(s)."}}));
  EXPECT_EQ(snap(), before);
  EXPECT_TRUE(shell->payloads("snapshot").empty());
  EXPECT_TRUE(shell->trays().empty());
}

// In host mode the autostart row reads the stub host, and the keep-awake row reads the answer on
// the engine's keep-awake channel.
TEST_F(DiagnosticsCommand, HostRowsReadStartAtLoginAndKeepAwakeFromTheProgram) {
  change_settings([](Settings& s) {
    s.mode = Mode::kHost;
    s.keep_awake = false;
  });
  host.autostart = true;
  // A keep-awake thread that has the system's answer.
  const auto answered = [&](Result<void> answer) {
    auto channel = std::make_shared<KeepAwakeChannel>();
    {
      // The answer is stored under the channel's own mutex, and the channel is installed under the
      // engine's mutex.
      MutexLock lock(channel->mutex);
      channel->answer = std::move(answer);
    }
    MutexLock lock(engine->keep_awake_mutex);
    engine->keep_awake_sender.emplace(channel);
  };
  answered({});
  auto report = run();
  EXPECT_EQ(row(report, "host-autostart")["status"], "pass");
  EXPECT_EQ(row(report, "host-awake")["status"], "pass");

  // An error answer makes host-awake warn with a sentence that names the cause, and offers no fix.
  answered(Error{kNoLogind});
  report = run();
  EXPECT_EQ(row(report, "host-awake")["status"], "warn");
  EXPECT_EQ(row(report, "host-awake")["detail"],
            "This computer can go to sleep while it shares its connection because "
            "systemd-logind isn't running.");
  EXPECT_EQ(row(report, "host-awake")["fix"], nullptr);

  // With autostart unreadable and no keep-awake sender at all, both host rows offer a fix action
  // instead.
  host.autostart = Error{"no autostart folder"};
  {
    MutexLock lock(engine->keep_awake_mutex);
    engine->keep_awake_sender.reset();
  }
  report = run();
  EXPECT_EQ(row(report, "host-autostart")["fix"]["action"], "enable-autostart");
  EXPECT_EQ(row(report, "host-awake")["fix"]["action"], "enable-keep-awake");
}

TEST_F(DiagnosticsCommand, WithoutTheToolTheRunStillReplies) {
  ::setenv("TAVILON_TAILSCALE", dir.file("none").c_str(), 1);
  {
    MutexLock lock(engine->tailscale_path_cache.mutex);
    engine->tailscale_path_cache.path.reset();
  }
  if (find_tailscale_exe()) GTEST_SKIP() << "this machine has a tailscale tool of its own";
  const auto report = run();
  EXPECT_EQ(ids(report),
            (std::vector<std::string>{"installed", "internet", "dns", "control", "vpn"}));
  EXPECT_TRUE(report["publicIp"].is_null());
  EXPECT_EQ(
      new_log(),
      (std::vector<LogLine>{{"warn", "Ran diagnostics: 4 passed, 0 warning(s), 1 problem(s)."}}));
}

}  // namespace
}  // namespace tavilon::test
