/*
 * Tests the rows that depend on the chosen role: gateway_checks for a device that uses a gateway,
 * and host_checks for one that shares its connection. Small builders make Peer and Status values,
 * and shape flattens each row into one id-status-action string so that whole lists compare at
 * once. The gateway fixture passes the ping step as a lambda that records each address and returns
 * a settable answer. Tests can therefore check both which address was pinged and how each answer
 * is worded. The host fixture starts from a running, advertising host, and each test changes a few
 * inputs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "platform/keep_awake.h"

namespace tavilon {
namespace {

// Builds a peer whose DNS name is host plus a tailnet suffix. offers sets whether it is offered as
// an exit node. ips defaults to one IPv4 address and is overridden in the ping-address cases.
Peer peer(const char* id, const char* host, bool offers, bool online,
          std::optional<std::vector<std::string>> ips = std::vector<std::string>{"100.64.0.7"}) {
  Peer p;
  p.id = id;
  p.host_name = host;
  p.dns_name = std::string(host) + ".tailnet.ts.net.";
  p.exit_node_option = offers;
  p.online = online;
  p.tailscale_ips = std::move(ips);
  return p;
}

// Wraps peers in a running Status under distinct keys key0, key1 and so on.
Status status_with(std::vector<Peer> peers) {
  Status s;
  s.backend_state = BackendState("Running");
  s.peer = PeerMap{};
  for (size_t i = 0; i < peers.size(); ++i) (*s.peer)["key" + std::to_string(i)] = peers[i];
  return s;
}

// Ids, statuses and fix actions of the rows, one text each.
std::vector<std::string> shape(const std::vector<Check>& rows) {
  std::vector<std::string> out;
  for (const Check& r : rows) {
    // The fix action is appended after a space only when the row has a fix, for example gateway
    // fail open-admin-machines.
    out.push_back(r.id + " " + check_status_text(r.status) + (r.fix ? " " + r.fix->action : ""));
  }
  return out;
}

class GatewayRows : public ::testing::Test {
 protected:
  std::vector<Check> rows(const Status& status) {
    // The ping step is this lambda: it logs the address to pinged and returns answer, which a test
    // may reassign between calls.
    return gateway_checks(settings, status, [this](const std::string& address) {
      pinged.push_back(address);
      return answer;
    });
  }

  Settings settings;
  // Default answer: a relayed reply of 33.5 ms, which the relay row shows rounded to 34.
  Result<PingResult> answer = PingResult{"DERP(fra)", 33.5, false};
  std::vector<std::string> pinged;
};

TEST_F(GatewayRows, NoChosenGatewayCountsTheGateways) {
  // With no gateway chosen, only peers offered as exit nodes are counted, online or not: alpha and
  // beta make two, and the laptop is left out.
  const auto two = rows(status_with({peer("a", "alpha", true, true), peer("b", "beta", true, false),
                                     peer("c", "laptop", false, true)}));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].title, "Gateway");
  EXPECT_EQ(two[0].status, CheckStatus::kInfo);
  EXPECT_EQ(two[0].detail, "2 gateway(s) available. Choose one on the Home tab.");

  // With none offered, the lone row warns. No ping is made in either case.
  const auto none = rows(status_with({peer("c", "laptop", false, true)}));
  EXPECT_EQ(shape(none), std::vector<std::string>{"gateway warn"});
  EXPECT_TRUE(pinged.empty());
}

TEST_F(GatewayRows, ChosenGatewayGone) {
  settings.gateway_id = "gone";
  const Status status = status_with({peer("a", "alpha", true, true)});
  struct Case {
    std::optional<std::string> name;
    const char* detail;
  };
  // The detail opens with the stored gateway name, or with "The selected gateway" when no name is
  // stored. An empty name is used as it stands, so the sentence starts with a space.
  const Case cases[] = {
      {std::nullopt,
       "The selected gateway is no longer offered as a gateway. It may have stopped sharing, or "
       "its access was revoked."},
      {"lyon",
       "lyon is no longer offered as a gateway. It may have stopped sharing, or its "
       "access was revoked."},
      {"",
       " is no longer offered as a gateway. It may have stopped sharing, or its access was "
       "revoked."},
  };
  for (const Case& c : cases) {
    settings.gateway_name = c.name;
    const auto got = rows(status);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, "Gateway");
    EXPECT_EQ(got[0].status, CheckStatus::kFail);
    EXPECT_EQ(got[0].detail, c.detail);
  }
  // A Status with no peer map at all still gives a single row.
  EXPECT_TRUE(rows(Status{}).size() == 1);  // no peer map at all
}

TEST_F(GatewayRows, UnapprovedAndOfflineGivesTwoRows) {
  settings.gateway_id = "a";
  // A chosen peer that is neither offered nor online gives two failing rows and no ping. Both
  // titles come from the first label of the DNS name, not from host_name.
  Peer gw = peer("a", "localhost", false, false);
  gw.dns_name = "frankfurt.tailnet.ts.net.";
  const auto got = rows(status_with({gw}));
  EXPECT_EQ(shape(got),
            (std::vector<std::string>{"gateway fail open-admin-machines", "gateway-online fail"}));
  EXPECT_EQ(got[0].title, "frankfurt");
  EXPECT_EQ(got[1].title, "frankfurt");
  EXPECT_EQ(got[0].detail,
            "This computer isn't approved as a gateway. An administrator needs to approve it as "
            "an exit node.");
  EXPECT_EQ(got[1].detail,
            "The gateway is offline. Check that the computer is on, awake and connected to the "
            "internet.");
  EXPECT_TRUE(pinged.empty());
}

TEST_F(GatewayRows, PingAddressAndAnswers) {
  settings.gateway_id = "a";
  struct Case {
    std::optional<std::vector<std::string>> ips;
    const char* address;
  };
  // The ping address prefers an IPv4 address, otherwise the first address, otherwise the empty
  // string for an empty or missing list. A ping is made in every case.
  const Case cases[] = {
      {std::vector<std::string>{"fd7a::1", "100.64.0.5"}, "100.64.0.5"},
      {std::vector<std::string>{"fd7a::1"}, "fd7a::1"},
      {std::vector<std::string>{}, ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    pinged.clear();
    rows(status_with({peer("a", "alpha", true, true, c.ips)}));
    EXPECT_EQ(pinged, std::vector<std::string>{c.address});
  }

  const Status status = status_with({peer("a", "alpha", true, true)});
  // A relayed reply gives info naming the relay and the rounded latency. A direct reply passes,
  // with 7.5 ms rounding to 8. A failed ping warns and quotes the error.
  auto relay = rows(status);
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].id, "gateway-online");
  EXPECT_EQ(relay[0].title, "alpha");
  EXPECT_EQ(relay[0].status, CheckStatus::kInfo);
  EXPECT_EQ(relay[0].detail,
            "Online through a Tailscale relay (DERP(fra)), 34 ms. A direct path usually forms "
            "within a minute.");

  answer = PingResult{"192.0.2.4:41641", 7.5, true};
  const auto direct = rows(status);
  EXPECT_EQ(direct[0].status, CheckStatus::kPass);
  EXPECT_EQ(direct[0].detail, "Online. Direct connection, 8 ms.");

  answer = Error{"no reply"};
  const auto silent = rows(status);
  EXPECT_EQ(silent[0].status, CheckStatus::kWarn);
  EXPECT_EQ(silent[0].detail, "Listed as online but didn't answer a ping (no reply).");
}

class HostRows : public ::testing::Test {
 protected:
  // The host's own peer is offered as an exit node and prefs advertise one, so the sharing and
  // approval rows pass unless a test changes them.
  HostRows() {
    input.settings.mode = Mode::kHost;
    status.backend_state = BackendState("Running");
    status.self = peer("self", "workstation", true, true);
    prefs.advertise_exit_node = true;
  }

  DiagnosticsInput input;
  Status status;
  Prefs prefs;
};

TEST_F(HostRows, SharingApprovedAutostartOffKeepAwakeWanted) {
  input.autostart_enabled = false;
  input.settings.keep_awake = true;
  // Rows come in a fixed order: share, approved, autostart, awake, unattended. Share is in the
  // Gateway group and autostart in Unattended.
  const auto rows = host_checks(input, status, prefs);
  EXPECT_EQ(shape(rows), (std::vector<std::string>{"host-share pass", "host-approved pass",
                                                   "host-autostart warn enable-autostart",
                                                   "host-awake info", "host-unattended pass"}));
  EXPECT_EQ(rows[0].group, "Gateway");
  EXPECT_EQ(rows[2].group, "Unattended");
  EXPECT_EQ(rows[3].detail, "Tavilon will keep this computer awake once sharing starts.");
}

TEST_F(HostRows, WaitingForApprovalAndEverythingOn) {
  // Advertising without being offered means waiting for approval: a warning with the admin console
  // fix.
  status.self->exit_node_option = false;
  input.autostart_enabled = true;
  input.keep_awake_active = true;
  const auto rows = host_checks(input, status, prefs);
  EXPECT_EQ(shape(rows), (std::vector<std::string>{
                             "host-share pass", "host-approved warn open-admin-machines",
                             "host-autostart pass", "host-awake pass", "host-unattended pass"}));
  EXPECT_EQ(rows[1].detail,
            "Waiting for approval. Approve it on the Devices tab with an API token, or as \"Use "
            "as exit node\" in the admin console.");
}

TEST_F(HostRows, NotSharingOrUnreadablePreferences) {
  input.settings.keep_awake = false;
  prefs.advertise_exit_node = false;
  // When not advertising, the approval row is dropped and sharing fails with a start-hosting fix.
  // With keep_awake off, the awake row warns with its own fix.
  EXPECT_EQ(shape(host_checks(input, status, prefs)),
            (std::vector<std::string>{
                "host-share fail start-hosting", "host-autostart warn enable-autostart",
                "host-awake warn enable-keep-awake", "host-unattended pass"}));
  // Unreadable prefs (nullopt) are treated like not sharing, and the unattended row turns to info
  // because its setting can't be read.
  const auto unreadable = host_checks(input, status, std::nullopt);
  EXPECT_EQ(shape(unreadable),
            (std::vector<std::string>{
                "host-share fail start-hosting", "host-autostart warn enable-autostart",
                "host-awake warn enable-keep-awake", "host-unattended info"}));
  EXPECT_EQ(unreadable.back().detail, "Couldn't read Tailscale's unattended setting.");
}

// The awake row says what the system granted, and why sleep is not blocked when it refused.
TEST_F(HostRows, TheAwakeRowSaysWhatTheSystemGranted) {
  struct Case {
    const char* name;
    bool active;
    std::optional<std::string> failure;
    bool wanted;  // the setting
    std::string shape;
    std::string detail;
  };
  const std::string cannot =
      "This computer can go to sleep while it shares its connection because ";
  // An active keep-awake passes. Otherwise a failure text turns a wanted keep-awake into a warning
  // whose detail ends with that failure; kLogindSilent and kNoSystemBus get their own wording.
  // With no failure, a wanted setting gives info and an unwanted one warns with a fix.
  const Case cases[] = {
      {"granted", true, std::nullopt, true, "host-awake pass",
       "Tavilon keeps this computer from sleeping while it shares its connection."},
      {"refused", false, "systemd-logind refused (Access denied)", true, "host-awake warn",
       cannot + "systemd-logind refused (Access denied)."},
      {"timed out", false, kLogindSilent, true, "host-awake warn",
       cannot + "systemd-logind didn't answer in time."},
      {"no system bus", false, kNoSystemBus, true, "host-awake warn",
       cannot + "the system bus can't be reached."},
      {"not answered yet", false, std::nullopt, true, "host-awake info",
       "Tavilon will keep this computer awake once sharing starts."},
      {"switched off", false, std::nullopt, false, "host-awake warn enable-keep-awake",
       "If this computer sleeps, the gateway goes offline."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    input.keep_awake_active = c.active;
    input.keep_awake_failure = c.failure;
    input.settings.keep_awake = c.wanted;
    const auto rows = host_checks(input, status, prefs);
    // There are five rows each time, so index 3 is the awake row.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(shape({rows[3]}), std::vector<std::string>{c.shape});
    EXPECT_EQ(rows[3].detail, c.detail);
  }
}

}  // namespace
}  // namespace tavilon
