/*
 * Tests the functions that build single diagnostic rows from facts that were already read: install
 * state, backend state or status-read errors, the operator account, the tray, key expiry, health
 * messages, netcheck results, device policies, the public IP and plain network probes. Each row is
 * a Check with id, group, title, status, detail and an optional Fix made of a label and an action.
 * Each test feeds fixed inputs and compares exact wording and status, so any sentence changed in
 * the catalogue must be changed here too. The last two tests cover parsing netcheck output and
 * rounding to whole-number text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "tailscale/errors.h"

namespace tavilon {
namespace {

// 2026-03-01 10:00:00 UTC.
constexpr int64_t kNowMs = 1'772'359'200'000;
// Seconds in one day. Expiry offsets are in seconds while kNowMs is in milliseconds, hence the
// division by 1000 in the key tests.
constexpr int64_t kDay = 86'400;

// Formats a Unix time as UTC text ending in Z, the form key_expiry holds. gmtime_r works in UTC,
// so the text carries no local offset. The 32-byte buffer easily holds the 20 characters a
// four-digit year produces.
std::string utc_text(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Wraps a label and an action in the optional form that rows hold, so expectations compare
// directly with row.fix.
std::optional<Fix> fix(const char* label, const char* action) { return Fix{label, action}; }

TEST(Catalogue, InstalledRow) {
  EXPECT_EQ(installed_check("1.80.2").detail, "Installed, version 1.80.2.");
  // An empty version drops the version clause instead of printing an empty one, and the row still
  // passes.
  EXPECT_EQ(installed_check("").detail, "Installed.");
  EXPECT_EQ(installed_check("").status, CheckStatus::kPass);
  const Check missing = installed_missing_check();
  EXPECT_EQ(missing.status, CheckStatus::kFail);
  EXPECT_EQ(missing.fix, fix("Install Tailscale", "install-tailscale"));
  EXPECT_EQ(missing.title, "Tailscale app");
}

TEST(Catalogue, RunningRowByBackendState) {
  struct Case {
    const char* state;
    CheckStatus status;
    const char* detail;
    std::optional<Fix> fix;
  };
  // Only exact, case-sensitive state names get their own rows. Anything else, including the empty
  // string and lowercase running, falls to a warning that echoes the raw state in parentheses.
  const Case cases[] = {
      {"Running", CheckStatus::kPass, "Connected to your tailnet.", std::nullopt},
      {"Stopped", CheckStatus::kFail, "Tailscale is turned off on this computer.",
       fix("Turn on", "tailscale-up")},
      {"NeedsLogin", CheckStatus::kFail, "Tailscale needs you to sign in.",
       fix("Sign in", "sign-in")},
      {"NeedsMachineAuth", CheckStatus::kFail,
       "This device is waiting for an administrator to approve it in the Tailscale admin "
       "console.",
       fix("Open admin console", "open-admin-machines")},
      {"NoState", CheckStatus::kWarn, "Tailscale is starting (NoState).", std::nullopt},
      {"", CheckStatus::kWarn, "Tailscale is starting ().", std::nullopt},
      {"running", CheckStatus::kWarn, "Tailscale is starting (running).", std::nullopt},
  };
  for (const Case& c : cases) {
    const Check row = running_check(BackendState(c.state));
    EXPECT_EQ(row.id, "running");
    EXPECT_EQ(row.status, c.status) << c.state;
    EXPECT_EQ(row.detail, c.detail) << c.state;
    EXPECT_EQ(row.fix, c.fix) << c.state;
  }
  // The expected text comes from describe_cli_error itself, so this case checks that the error
  // reaches the right row, not the wording.
  const std::string refused = describe_cli_error("connection refused");
  // An error that begins with kUnreadableStatus is shown unchanged and only warns, because
  // Tailscale did answer.
  const std::string unreadable = fmt::format("{}too many peers", kUnreadableStatus);
  const std::string slow = "Tailscale did not answer within 10s (tailscale status --json)";
  const struct {
    std::string_view state;  // the status read's error
    CheckStatus status;
    std::string_view detail;
    std::optional<Fix> fix;
  } failures[] = {
      {"connection refused", CheckStatus::kFail, refused,
       fix("Start Tailscale", "start-tailscale")},
      // Its words hold a sign-in address, which only the sign-in shows: it is offered instead.
      {R"(invalid status: {"AuthURL":"https://login.tailscale.com/a/3f9c0ffee1234abcd"})",
       CheckStatus::kFail, kSignInAgain, fix("Sign in", "sign-in")},
      // Tailscale runs: its answer was too large to read.
      {unreadable, CheckStatus::kWarn, unreadable, std::nullopt},
      // It took the call and did not answer in time: it runs too.
      {slow, CheckStatus::kWarn, slow, std::nullopt},
  };
  // running_failed_check takes the status read's error text. For the AuthURL error the detail is
  // kSignInAgain rather than the raw text.
  for (const auto& c : failures) {
    const Check failed = running_failed_check(c.state);
    EXPECT_EQ(failed.status, c.status) << c.state;
    EXPECT_EQ(failed.detail, c.detail) << c.state;
    EXPECT_EQ(failed.fix, c.fix) << c.state;
  }
}

TEST(Catalogue, OperatorRowByAccount) {
  constexpr char kRefuses[] =
      "Tailscale will refuse Tavilon's changes from this account until it is made Tailscale's "
      "operator.";
  // A pass needs the account to be the named operator or root. Otherwise the row warns. It offers
  // the allow-operator fix when the third account field is true; when that field is false it
  // spells out the terminal command with the account's name and gives no fix.
  Prefs alice_operates;
  alice_operates.operator_user = "alice";
  struct Case {
    const char* name;
    Prefs prefs;
    AccountFacts account;
    CheckStatus status;
    std::string detail;
    std::optional<Fix> fix;
  };
  const Case cases[] = {
      {"the operator",
       alice_operates,
       {"alice", false, true},
       CheckStatus::kPass,
       "This account can change Tailscale's settings.",
       std::nullopt},
      {"root",
       Prefs{},
       {"root", true, true},
       CheckStatus::kPass,
       "This account can change Tailscale's settings.",
       std::nullopt},
      {"another account",
       alice_operates,
       {"bob", false, true},
       CheckStatus::kWarn,
       kRefuses,
       fix("Allow this account", "allow-operator")},
      {"no password prompt",
       Prefs{},
       {"bob", false, false},
       CheckStatus::kWarn,
       std::string(kRefuses) + " Run this once in a terminal: sudo tailscale set --operator=bob",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Check row = operator_check(c.prefs, c.account);
    EXPECT_EQ(row.id, "linux-operator");
    EXPECT_EQ(row.group, "Tailscale");
    EXPECT_EQ(row.title, "Permission to change Tailscale");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(row.fix, c.fix);
  }
}

TEST(Catalogue, TrayRow) {
  // The tray row is information only and carries no fix.
  const Check row = no_tray_check();
  EXPECT_EQ(row.id, "linux-tray");
  EXPECT_EQ(row.group, "Tailscale");
  EXPECT_EQ(row.title, "Tray icon");
  EXPECT_EQ(row.status, CheckStatus::kInfo);
  EXPECT_EQ(row.detail,
            "This desktop shows no tray icons. On GNOME, the AppIndicator extension (package "
            "gnome-shell-extension-appindicator) adds them.");
  EXPECT_FALSE(row.fix.has_value());
}

TEST(Catalogue, KeyRowCountsWholeDaysTowardZero) {
  struct Case {
    const char* why;
    int64_t expiry_offset_s;
    CheckStatus status;
    const char* detail;
    std::optional<Fix> fix;
  };
  // Days left are whole days, truncated toward zero. 15 days and a second gives 15 and passes. 14
  // days 23 hours gives 14 and warns. 10 hours past expiry truncates to 0 and still only warns. 30
  // hours past truncates to -1 day and fails with a sign-in fix.
  const Case cases[] = {
      {"15 days and a second", 15 * kDay + 1, CheckStatus::kPass,
       "Signed in. The device key is valid for 15 more days.", std::nullopt},
      {"14 days 23 hours", 14 * kDay + 23 * 3600, CheckStatus::kWarn,
       "This device's sign-in expires in 14 days. Sign in again, or turn off key expiry for it "
       "in the admin console.",
       fix("Open admin console", "open-admin-machines")},
      {"expired 10 hours ago", -10 * 3600, CheckStatus::kWarn,
       "This device's sign-in expires in 0 days. Sign in again, or turn off key expiry for it in "
       "the admin console.",
       fix("Open admin console", "open-admin-machines")},
      {"expired 30 hours ago", -30 * 3600, CheckStatus::kFail,
       "This device's Tailscale sign-in has expired.", fix("Sign in again", "sign-in")},
  };
  for (const Case& c : cases) {
    Peer self;
    self.key_expiry = utc_text(kNowMs / 1000 + c.expiry_offset_s);
    // The state is Stopped on purpose: with a parseable expiry a row comes back regardless of
    // state, unlike the unreadable-expiry case in the next test.
    const auto row = key_check(self, BackendState("Stopped"), kNowMs);
    ASSERT_TRUE(row.has_value()) << c.why;
    EXPECT_EQ(row->status, c.status) << c.why;
    EXPECT_EQ(row->detail, c.detail) << c.why;
    EXPECT_EQ(row->fix, c.fix) << c.why;
  }
}

TEST(Catalogue, KeyRowWithoutAReadableExpiry) {
  Peer self;
  // A default Peer has no expiry text; while running, that reads as key expiry turned off and
  // passes.
  const auto running = key_check(self, BackendState("Running"), kNowMs);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->detail, "Signed in. Key expiry is turned off for this device.");
  EXPECT_EQ(running->status, CheckStatus::kPass);

  // Unparseable expiry text gives a row only when the state is exactly Running. Stopped and
  // lowercase running give none.
  self.key_expiry = "next Tuesday";
  EXPECT_TRUE(key_check(self, BackendState("Running"), kNowMs).has_value());
  EXPECT_FALSE(key_check(self, BackendState("Stopped"), kNowMs).has_value());
  EXPECT_FALSE(key_check(self, BackendState("running"), kNowMs).has_value());
}

TEST(Catalogue, HealthRowsNumberedInOrder) {
  // Ids are health- plus the message's index, so the empty middle message still takes health-1.
  // nullopt means no messages and so no rows.
  const auto rows = health_checks(std::vector<std::string>{"first", "", "third"});
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, "health-" + std::to_string(i));
    EXPECT_EQ(rows[i].status, CheckStatus::kWarn);
    EXPECT_EQ(rows[i].title, "Tailscale reports");
  }
  EXPECT_EQ(rows[1].detail, "");
  EXPECT_EQ(rows[2].detail, "third");
  EXPECT_TRUE(health_checks(std::nullopt).empty());
}

TEST(Catalogue, UdpRowAndTheRelaySentence) {
  struct Case {
    bool udp;
    std::optional<bool> mapping;
    int64_t preferred;
    int64_t latency_ns;
    CheckStatus status;
    const char* detail;
  };
  // Latency is given in nanoseconds and shown as whole milliseconds, with ties rounding to even:
  // 12.5 ms shows 12, 13.5 shows 14 and 0.4 shows 0. The relay sentence appears only when
  // region_latency has a key equal to preferred_derp's decimal text, so preferred 3 against key 7
  // drops it. When mapping varies by destination, the pass turns into info.
  const Case cases[] = {
      {true, std::nullopt, 7, 12'345'678, CheckStatus::kPass,
       "UDP works, so devices can connect directly. Nearest Tailscale relay answers in 12 ms."},
      {true, false, 3, 12'345'678, CheckStatus::kPass,
       "UDP works, so devices can connect directly."},
      {true, false, 7, 12'500'000, CheckStatus::kPass,
       "UDP works, so devices can connect directly. Nearest Tailscale relay answers in 12 ms."},
      {true, false, 7, 13'500'000, CheckStatus::kPass,
       "UDP works, so devices can connect directly. Nearest Tailscale relay answers in 14 ms."},
      {true, true, 7, 400'000, CheckStatus::kInfo,
       "This network's router makes direct connections hard; some traffic may be relayed. "
       "Nearest Tailscale relay answers in 0 ms."},
      {false, true, 3, 1, CheckStatus::kWarn,
       "This network blocks UDP, so traffic goes through Tailscale's relays. It works, but it's "
       "slower."},
  };
  for (const Case& c : cases) {
    Netcheck n;
    n.udp = c.udp;
    n.mapping_varies_by_dest_ip = c.mapping;
    n.preferred_derp = c.preferred;
    n.region_latency = std::map<std::string, int64_t>{{"7", c.latency_ns}};
    const Check row = udp_check(n);
    EXPECT_EQ(row.status, c.status) << c.detail;
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_FALSE(row.fix.has_value());
  }
  // Keys are matched as text, so 07 does not match preferred region 7 and the relay sentence is
  // left out.
  Netcheck leading_zero;
  leading_zero.udp = true;
  leading_zero.preferred_derp = 7;
  leading_zero.region_latency = std::map<std::string, int64_t>{{"07", 5'000'000}};
  EXPECT_EQ(udp_check(leading_zero).detail, "UDP works, so devices can connect directly.");
}

TEST(Catalogue, PolicyRow) {
  // A forced exit node is not a restriction while override is allowed, so this still passes.
  Policies none;
  none.exit_node_forced = "100.64.0.7";
  none.exit_node_override_allowed = true;
  EXPECT_EQ(policy_check(none).status, CheckStatus::kPass);
  EXPECT_EQ(policy_check(none).detail, "No device policy restricts Tavilon.");

  Policies two;
  two.hosting_blocked = true;
  two.exit_node_picker_hidden = true;
  EXPECT_EQ(policy_check(two).status, CheckStatus::kInfo);
  EXPECT_EQ(policy_check(two).detail,
            "Your organization doesn't allow this device to share its connection. Your "
            "organization hides the exit node picker on this device.");

  // Sentences keep a fixed order: managed-by, forced exit node (only when override is not
  // allowed), hosting blocked, picker hidden.
  Policies all = two;
  all.managed_by = "Example Corp";
  all.exit_node_forced = "gw";
  all.exit_node_override_allowed = false;
  EXPECT_EQ(policy_check(all).detail,
            "Tailscale on this computer is managed by Example Corp. Your organization sets which "
            "exit node this device uses, so Tavilon can't change it. Your organization doesn't "
            "allow this device to share its connection. Your organization hides the exit node "
            "picker on this device.");
}

TEST(Catalogue, PublicIpRow) {
  // With through unset, the sentence names this network; once through is set, it names that
  // gateway instead.
  PublicIp ip{"203.0.113.7", "Utrecht", "", "NL", "AS1", 1, std::nullopt};
  EXPECT_EQ(public_ip_check(ip).detail,
            "203.0.113.7 \u00b7 Utrecht, NL. Traffic leaves through this network.");
  EXPECT_EQ(public_ip_check(ip).status, CheckStatus::kInfo);
  // Empty city and country keep the separator and the period with nothing between them.
  ip.city = ip.country = "";
  ip.through = "gateway-frankfurt";
  EXPECT_EQ(public_ip_check(ip).detail,
            "203.0.113.7 \u00b7 . Traffic leaves through gateway-frankfurt.");
}

TEST(Catalogue, NetworkRows) {
  EXPECT_EQ(internet_check(true).status, CheckStatus::kPass);
  EXPECT_EQ(internet_check(false).detail,
            "This computer can't reach the internet. Check Wi-Fi or the network cable.");
  // The second argument says whether the internet was reachable. Only when it is true does the
  // failure text suggest that something is blocking DNS.
  EXPECT_EQ(dns_check(Result<void>{}, false).detail, "Domain names resolve normally.");
  EXPECT_EQ(dns_check(Error{"timed out"}, true).detail,
            "The internet is reachable but names don't resolve (timed out). Another VPN, a "
            "filter, or a hotel Wi-Fi sign-in page may be blocking DNS.");
  EXPECT_EQ(dns_check(Error{"no addresses"}, false).detail, "Names don't resolve (no addresses).");
  EXPECT_EQ(control_check(false).status, CheckStatus::kFail);
  EXPECT_EQ(control_check(false).group, "Tailscale");
}

TEST(NetcheckOutput, FindsTheReportLine) {
  // A report is found after earlier lines and leading ASCII blanks, and trailing text is ignored.
  // Text before it on the same line, a non-ASCII blank, or a field of the wrong type means no
  // report.
  const std::string report = R"({"UDP":false,"PreferredDERP":2,"CaptivePortal":true})";
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {report + "\n", true},
      {"warning: something odd\r\n" + report + "\n", true},
      {"  \t" + report + " and then more text\n{\"UDP\":true}", true},
      {"\xC2\xA0" + report, false},  // a blank the JSON reader does not skip
      {"no report at all\n", false},
      {"x {\"UDP\":true}\n", false},
      {"{\"UDP\":\"yes\"}\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto n = netcheck_from_output(c.text);
    EXPECT_EQ(n.has_value(), c.found) << c.text;
    // Every found case has CaptivePortal true, so reading it confirms that the intended report was
    // parsed. In the third case this means the earlier object was used, not the later one.
    if (n && c.found) {
      EXPECT_TRUE(n->captive_portal.value_or(false)) << c.text;
    }
  }
}

TEST(WholeNumberText, TiesGoToTheEvenNeighbour) {
  // Rounding is half-to-even: 12.5 goes down to 12, 13.5 up to 14, and -0.4 prints 0 with no minus
  // sign.
  EXPECT_EQ(whole_number_text(12.5), "12");
  EXPECT_EQ(whole_number_text(13.5), "14");
  EXPECT_EQ(whole_number_text(12.49), "12");
  EXPECT_EQ(whole_number_text(0.4), "0");
  EXPECT_EQ(whole_number_text(-0.4), "0");
  EXPECT_EQ(whole_number_text(1234.6), "1235");
}

}  // namespace
}  // namespace tavilon
