/*
 * Runs the whole diagnostics pass, run_checks, end to end against a fake Tailscale command-line
 * tool and endpoints on this machine. The tests check which rows appear and in what order, and
 * which tool commands and lookups were made. The RunChecks fixture wires each outside dependency
 * locally: a loopback HTTP server answers the public IP lookup and counts requests, a listener and
 * closed ports act as resolvers and control server, the resolver answers with the loopback
 * address, and a conflict scanner records its input and returns two preset conflicts. Tests
 * reshape the fake tool with knobs and saved state before each run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "diagnostics/loopback_server.h"
#include "http/fetch_helper.h"
#include "records/version.h"
#include "support/fake_tool.h"

namespace tavilon {
namespace {

using test::FakeTool;
using test::Json;
using test::kOnlineGateway;
using test::kSelfNode;
using test::Listener;
using testing::closed_port;
using testing::Gate;
using testing::kTestFetchHelper;
using testing::LoopbackServer;

// An address on a port nothing listens on, so connecting to it fails.
std::string closed_target() { return "127.0.0.1:" + std::to_string(closed_port()); }

std::vector<std::string> ids(const DiagnosticsReport& report) {
  std::vector<std::string> out;
  for (const Check& c : report.checks) out.push_back(c.id);
  return out;
}

// Finds a row by id. A missing row records a test failure and returns a default Check, so the
// caller's expectation fails instead of reading past the end.
const Check& row(const DiagnosticsReport& report, const std::string& id) {
  for (const Check& c : report.checks) {
    if (c.id == id) return c;
  }
  static const Check none;
  ADD_FAILURE() << "no row " << id;
  return none;
}

// A run against the fake tool, with every outside endpoint on this machine.
class RunChecks : public ::testing::Test {
 protected:
  RunChecks() {
    // Each request to /json bumps lookups_, which tests use to tell whether a public IP lookup
    // happened.
    info_.routes().Get("/json", [this](const httplib::Request&, httplib::Response& res) {
      ++lookups_;
      res.set_content(R"({"ip":"203.0.113.7","city":"Utrecht","country":"NL"})",
                      "application/json");
    });
    EXPECT_TRUE(info_.start());
    // One live listener between two closed targets. The internet row passes in this default setup;
    // UnreachableInternetMakesNoLookup closes all three.
    endpoints.resolvers = {closed_target(), listener_.target(), closed_target()};
    endpoints.control = listener_.target();
    endpoints.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    endpoints.public_ip.info_base = info_.base();
    // The trace base points at a closed port, so only the info server can answer.
    endpoints.public_ip.trace_base = "http://" + closed_target();
    endpoints.public_ip.limit = std::chrono::milliseconds(2000);
    endpoints.public_ip.fetch_helper = kTestFetchHelper;
    // Records the addresses handed to the scan and how many scans ran, then returns conflicts_.
    endpoints.detect_conflicts = [this](std::vector<std::string> ips) {
      scanned_ = std::move(ips);
      ++scans_;
      return conflicts_;
    };
    input.tailscale_path = tool.tool().string();
  }

  FakeTool tool;
  CheckEndpoints endpoints;
  DiagnosticsInput input;

  Listener listener_;
  LoopbackServer info_;
  std::atomic<int> lookups_{0};
  // One blocking and one informational conflict. Their ids become vpn- plus the lowercased name
  // with spaces turned into dashes, as the expected id lists show.
  std::vector<Conflict> conflicts_{{"NordVPN", Severity::kBlocking, "d1"},
                                   {"Cisco Secure Client (AnyConnect)", Severity::kInfo, "d2"}};
  std::vector<std::string> scanned_;
  int scans_ = 0;
};

TEST_F(RunChecks, ToolMissingEndsEarly) {
  // With no tool path the run stops after installed, the network rows and the VPN rows. The scan
  // still runs once, with no addresses, and no tool call or public IP lookup is made.
  input.tailscale_path.reset();
  const DiagnosticsReport report = run_checks(input, endpoints);
  EXPECT_EQ(ids(report),
            (std::vector<std::string>{"installed", "internet", "dns", "control", "vpn-nordvpn",
                                      "vpn-cisco-secure-client-(anyconnect)"}));
  EXPECT_EQ(report.checks[0].status, CheckStatus::kFail);
  EXPECT_EQ(report.checks[0].fix, (Fix{"Install Tailscale", "install-tailscale"}));
  EXPECT_FALSE(report.public_ip.has_value());
  EXPECT_EQ(lookups_, 0);
  EXPECT_EQ(scans_, 1);
  EXPECT_TRUE(scanned_.empty());
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(report.platform, "linux");
  EXPECT_EQ(report.app_version, kAppVersion);
  // This only checks that ran_at holds a large millisecond value rather than being left at zero.
  EXPECT_GT(report.ran_at, 1'700'000'000'000);
}

TEST_F(RunChecks, UnreadableStatusEndsEarly) {
  // A failed status read ends the run after running and the network rows. With conflicts_ emptied,
  // a single passing vpn row replaces the per-conflict rows.
  tool.knob(
      "status",
      Json{{"exit_code", 1}, {"stdout", ""}, {"stderr", "failed to connect to local tailscaled"}});
  conflicts_.clear();
  const DiagnosticsReport report = run_checks(input, endpoints);
  EXPECT_EQ(ids(report), (std::vector<std::string>{"installed", "running", "internet", "dns",
                                                   "control", "vpn"}));
  EXPECT_EQ(report.checks[0].detail, "Installed, version 1.76.6.");
  EXPECT_EQ(report.checks[1].status, CheckStatus::kFail);
  EXPECT_EQ(report.checks[1].fix, (Fix{"Start Tailscale", "start-tailscale"}));
  EXPECT_FALSE(report.checks[1].detail.empty());
  EXPECT_EQ(report.checks.back().status, CheckStatus::kPass);
  EXPECT_FALSE(report.public_ip.has_value());
  EXPECT_EQ(lookups_, 0);
  // Both reads are made even when the first fails; nothing after them.
  EXPECT_EQ(tool.calls("status").size(), 1u);
  EXPECT_FALSE(tool.calls("get").empty());
  EXPECT_TRUE(tool.calls("netcheck").empty());
  EXPECT_TRUE(tool.calls("ping").empty());
}

TEST_F(RunChecks, ClientRowsInTheirOrder) {
  // Health messages, an exit node and a netcheck report with captive portal set are saved into the
  // fake tool's state. version is made to fail, so the installed row loses its version clause.
  tool.state()["health"] = Json::array({"one", "two", "three"});
  tool.state()["exit_node"] = kOnlineGateway.id;
  tool.state()["netcheck"] = Json{{"UDP", true},
                                  {"CaptivePortal", true},
                                  {"PreferredDERP", 7},
                                  {"RegionLatency", {{"7", 12'345'678}}}};
  tool.save();
  tool.knob("version", Json{{"exit_code", 1}});
  input.settings.gateway_id = kOnlineGateway.id;
  const DiagnosticsReport report = run_checks(input, endpoints);
  // In client mode the order is: installed and running, the network rows, key, health rows in
  // order, captive, udp, vpn rows, policy, the chosen gateway's row, and public-ip last.
  EXPECT_EQ(ids(report),
            (std::vector<std::string>{"installed", "running", "internet", "dns", "control", "key",
                                      "health-0", "health-1", "health-2", "captive", "udp",
                                      "vpn-nordvpn", "vpn-cisco-secure-client-(anyconnect)",
                                      "policy", "gateway-online", "public-ip"}));
  EXPECT_EQ(row(report, "installed").detail, "Installed.");
  EXPECT_EQ(row(report, "internet").status, CheckStatus::kPass);
  EXPECT_EQ(row(report, "control").status, CheckStatus::kPass);
  EXPECT_EQ(row(report, "health-1").detail, "two");
  EXPECT_EQ(row(report, "udp").detail,
            "UDP works, so devices can connect directly. Nearest Tailscale relay answers in 12 "
            "ms.");
  EXPECT_EQ(row(report, "vpn-nordvpn").status, CheckStatus::kFail);
  EXPECT_EQ(row(report, "gateway-online").title, kOnlineGateway.host_name);
  EXPECT_EQ(row(report, "public-ip").detail,
            "203.0.113.7 \u00b7 Utrecht, NL. Traffic leaves through gateway-frankfurt.");
  ASSERT_TRUE(report.public_ip.has_value());
  EXPECT_EQ(report.public_ip->through, std::optional<std::string>("gateway-frankfurt"));
  // The scan receives this device's own Tailscale address first.
  EXPECT_EQ(scanned_.front(), kSelfNode.ip);
  // netcheck is called once, with JSON output, and the gateway is pinged once, at its address.
  EXPECT_EQ(tool.calls("netcheck"), (std::vector<test::Call>{{"netcheck", "--format=json"}}));
  ASSERT_EQ(tool.calls("ping").size(), 1u);
  EXPECT_EQ(tool.calls("ping")[0].back(), kOnlineGateway.ip);
}

TEST_F(RunChecks, PermissionRowFollowsTheRunningRow) {
  // Account facts make the operator row appear directly after running.
  input.account = AccountFacts{"bob", false, true};
  const DiagnosticsReport report = run_checks(input, endpoints);
  ASSERT_GE(report.checks.size(), 3u);
  EXPECT_EQ(report.checks[1].id, "running");
  EXPECT_EQ(report.checks[2].id, "linux-operator");
  EXPECT_EQ(report.checks[2].status, CheckStatus::kWarn);

  // Left out when the client does not answer or its preferences cannot be read.
  tool.knob("get", Json{{"exit_code", 1}});
  tool.knob("debug prefs", Json{{"exit_code", 1}});
  for (const Check& c : run_checks(input, endpoints).checks) EXPECT_NE(c.id, "linux-operator");
  tool.clear_knobs("get");
  tool.clear_knobs("debug prefs");
  tool.knob(
      "status",
      Json{{"exit_code", 1}, {"stdout", ""}, {"stderr", "failed to connect to local tailscaled"}});
  for (const Check& c : run_checks(input, endpoints).checks) EXPECT_NE(c.id, "linux-operator");
}

TEST_F(RunChecks, TrayRowFollowsTheRowsAboutTailscaleHere) {
  const Json unreadable{
      {"exit_code", 1}, {"stdout", ""}, {"stderr", "failed to connect to local tailscaled"}};
  struct Case {
    const char* name;
    bool tool = true;
    bool status_fails = false;
    bool account = false;
    std::vector<std::string> leading;
  };
  // When tray_shown is false, the tray row sits right after the Tailscale rows that ran
  // (installed, running and operator when present) and before internet.
  const Case cases[] = {
      {"operator row",
       true,
       false,
       true,
       {"installed", "running", "linux-operator", "linux-tray", "internet"}},
      {"no account", true, false, false, {"installed", "running", "linux-tray", "internet"}},
      {"status unreadable", true, true, true, {"installed", "running", "linux-tray", "internet"}},
      {"no tool", false, false, true, {"installed", "linux-tray", "internet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    input.tailscale_path.reset();
    if (c.tool) input.tailscale_path = tool.tool().string();
    if (c.status_fails) {
      tool.knob("status", unreadable);
    } else {
      tool.clear_knobs("status");
    }
    input.account.reset();
    if (c.account) input.account = AccountFacts{"bob", false, true};

    input.tray_shown = false;
    const std::vector<std::string> got = ids(run_checks(input, endpoints));
    ASSERT_GE(got.size(), c.leading.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.leading.size()), c.leading);
    EXPECT_EQ(std::count(got.begin(), got.end(), "linux-tray"), 1);

    // Where a tray host shows the icon there is no row.
    input.tray_shown = true;
    for (const Check& row : run_checks(input, endpoints).checks) EXPECT_NE(row.id, "linux-tray");
  }
}

TEST_F(RunChecks, HostRowsFollowThePolicyRow) {
  // In host mode with check_public_ip off, the host rows follow policy, no gateway row appears and
  // no public IP lookup is made.
  tool.state()["prefs"] = Json{{"advertise-exit-node", true}};
  tool.save();
  input.settings.mode = Mode::kHost;
  input.settings.check_public_ip = false;
  const DiagnosticsReport report = run_checks(input, endpoints);
  EXPECT_EQ(ids(report),
            (std::vector<std::string>{"installed", "running", "internet", "dns", "control", "key",
                                      "udp", "vpn-nordvpn", "vpn-cisco-secure-client-(anyconnect)",
                                      "policy", "host-share", "host-approved", "host-autostart",
                                      "host-awake", "host-unattended"}));
  EXPECT_EQ(row(report, "host-share").status, CheckStatus::kPass);
  EXPECT_FALSE(report.public_ip.has_value());
  EXPECT_EQ(lookups_, 0);
}

TEST_F(RunChecks, HostRowsWithUnreadablePreferences) {
  // With prefs unreadable, the approval row is omitted, sharing fails and unattended is only info,
  // matching host_checks given nullopt.
  tool.knob("get", Json{{"exit_code", 1}});
  tool.knob("debug prefs", Json{{"exit_code", 1}});
  input.settings.mode = Mode::kHost;
  const DiagnosticsReport report = run_checks(input, endpoints);
  EXPECT_EQ(row(report, "host-share").status, CheckStatus::kFail);
  EXPECT_EQ(row(report, "host-unattended").status, CheckStatus::kInfo);
  for (const Check& c : report.checks) EXPECT_NE(c.id, "host-approved");
}

TEST_F(RunChecks, UnusableNetworkReportOrPoliciesLeaveTheirRowsOut) {
  // A netcheck without a report and a failing syspolicy command drop the udp, captive and policy
  // rows instead of showing errors. The gateway count row still appears.
  tool.knob("netcheck", Json{{"stdout", "netcheck: not available\n"}, {"exit_code", 1}});
  tool.knob("syspolicy list", Json{{"exit_code", 1}, {"stderr", "unknown command"}});
  const DiagnosticsReport report = run_checks(input, endpoints);
  for (const Check& c : report.checks) {
    EXPECT_NE(c.id, "udp");
    EXPECT_NE(c.id, "captive");
    EXPECT_NE(c.id, "policy");
  }
  EXPECT_EQ(row(report, "gateway").detail, "3 gateway(s) available. Choose one on the Home tab.");
}

TEST_F(RunChecks, NetcheckReportAmongOtherOutputIsUsed) {
  // Both knobs still yield a udp warning: a report after a warning line despite a nonzero exit,
  // and a report in output padded with 4,000,000 filler characters.
  const Json knobs[] = {
      Json{{"exit_code", 1}, {"stdout", "warning: odd\n{\"UDP\":false} trailing\n"}},
      Json{{"stdout", "{\"UDP\":false}\n"}, {"pad_stdout", 4'000'000}, {"pad_char", "x"}},
  };
  for (const Json& knob : knobs) {
    tool.clear_knobs("netcheck");
    tool.knob("netcheck", knob);
    const DiagnosticsReport report = run_checks(input, endpoints);
    EXPECT_EQ(row(report, "udp").status, CheckStatus::kWarn) << knob.dump();
  }
}

TEST_F(RunChecks, HangingResolverTimesOutAndTheRunGoesOn) {
  // The resolver blocks on a gate until released, so only name_limit can end the DNS probe. The
  // gate is released after the run so the blocked call can finish.
  auto gate = std::make_shared<Gate>();
  endpoints.resolve = [gate](const std::string&) -> Result<std::vector<std::string>> {
    gate->wait();
    return std::vector<std::string>{};
  };
  endpoints.name_limit = std::chrono::milliseconds(50);
  const DiagnosticsReport report = run_checks(input, endpoints);
  gate->release();
  EXPECT_EQ(row(report, "dns").detail,
            "The internet is reachable but names don't resolve (timed out). Another VPN, a "
            "filter, or a hotel Wi-Fi sign-in page may be blocking DNS.");
  EXPECT_EQ(row(report, "control").status, CheckStatus::kPass);
  EXPECT_TRUE(report.public_ip.has_value());
}

TEST_F(RunChecks, UnreachableInternetMakesNoLookup) {
  // With every target closed and no addresses from the resolver, internet and control fail, dns
  // reports no addresses, and no public IP lookup is attempted.
  endpoints.resolvers = {closed_target(), closed_target(), closed_target()};
  endpoints.control = closed_target();
  endpoints.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  const DiagnosticsReport report = run_checks(input, endpoints);
  EXPECT_EQ(row(report, "internet").status, CheckStatus::kFail);
  EXPECT_EQ(row(report, "dns").detail, "Names don't resolve (no addresses).");
  EXPECT_EQ(row(report, "control").status, CheckStatus::kFail);
  EXPECT_FALSE(report.public_ip.has_value());
  EXPECT_EQ(lookups_, 0);
}

TEST(LookupName, Outcomes) {
  using Answer = Result<std::vector<std::string>>;
  // Turns a fixed answer into a resolver that returns it for any target.
  const auto with = [](Answer answer) { return [answer](const std::string&) { return answer; }; };
  const std::chrono::milliseconds limit(4000);
  // An address list succeeds, an empty list becomes the error no addresses, and a resolver error
  // passes through unchanged.
  EXPECT_TRUE(lookup_name("x:443", with(std::vector<std::string>{"192.0.2.1"}), limit).ok());
  EXPECT_EQ(lookup_name("x:443", with(std::vector<std::string>{}), limit).error(), "no addresses");
  EXPECT_EQ(lookup_name("x:443", with(Error{"Name or service not known"}), limit).error(),
            "Name or service not known");

  auto gate = std::make_shared<Gate>();
  const auto hanging = [gate](const std::string&) -> Answer {
    gate->wait();
    return std::vector<std::string>{"192.0.2.1"};
  };
  // A resolver that outlasts the limit yields timed out. The gate is released afterwards so the
  // waiting call can return.
  EXPECT_EQ(lookup_name("x:443", hanging, std::chrono::milliseconds(20)).error(), "timed out");
  gate->release();
}

TEST(SystemResolve, AddressLiteralsAndBadTargets) {
  // Literal IPv4 targets and bracketed IPv6 targets come back as the bare address. A target
  // without a port, or with a non-numeric port, fails.
  const auto v4 = system_resolve("127.0.0.1:443");
  ASSERT_TRUE(v4.ok()) << v4.error();
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  const auto v6 = system_resolve("[::1]:443");
  ASSERT_TRUE(v6.ok()) << v6.error();
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
  EXPECT_FALSE(system_resolve("no-port").ok());
  EXPECT_FALSE(system_resolve("127.0.0.1:port").ok());
}

}  // namespace
}  // namespace tavilon
