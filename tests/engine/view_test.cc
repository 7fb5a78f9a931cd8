/*
 * Tests for how the engine turns Tailscale's status and peers into the page's view. Most tests
 * call build_tailscale_info, build_device or sort_devices directly on hand-built values; the
 * parameterized suites set out one input per case with its expected answer. The last test goes
 * through the engine fixture instead, changing the fake tool's state and knobs before each pass
 * and reading can_change from the snapshot that pass produces.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/fixture.h"
#include "engine/state.h"
#include "support/param_name.h"

namespace tavilon {
namespace {

// Every expiry case below is measured from this instant, so the day counts are exact.
constexpr int64_t kNowMs = 1'772'359'200'000;  // 2026-03-01T10:00:00Z

// A running status with the given peer as self, so each test varies only the self node.
Status status_with_self(Peer self) {
  Status status;
  status.version = "1.76.6-t8a1b2c3d4-g5e6f7a8b9";
  status.backend_state = BackendState("Running");
  status.self = std::move(self);
  return status;
}

// The expected values show how each field is derived. version is the part before the first hyphen,
// and self_name is the first DNS label rather than host_name. Trailing dots are dropped from
// self_dns. The IPv4 address wins over the IPv6 one listed before it. login_name is found in the
// user map under the self user_id written as text ("-5").
TEST(TailscaleViewTest, InfoFromTheStatus) {
  Peer self;
  self.id = "nSelf";
  self.host_name = "localhost";
  self.dns_name = "box.tailnet.ts.net..";
  self.user_id = -5;
  self.tailscale_ips = std::vector<std::string>{"fd7a::1", "100.64.0.1"};
  Status status = status_with_self(self);
  status.user = UserMap{{"-5", UserProfile{-5, "me@example.com", "Me"}}};
  status.current_tailnet = Tailnet{"example.com", "", false};
  const TailscaleInfo info = build_tailscale_info(status, kNowMs);
  EXPECT_EQ(info.version, "1.76.6");
  EXPECT_EQ(info.self_name, "box");
  EXPECT_EQ(info.self_dns, "box.tailnet.ts.net");
  EXPECT_EQ(info.self_ip, "100.64.0.1");
  EXPECT_EQ(info.login_name, "me@example.com");
  EXPECT_EQ(info.tailnet, "example.com");
  EXPECT_EQ(info.auth_url, std::nullopt);
  EXPECT_TRUE(info.running);
}

// With no self, the self fields fall back to empty, no expiry and not admin, while the version
// still comes through.
TEST(TailscaleViewTest, WithoutSelfTheSelfFieldsAreEmpty) {
  Status status;
  status.version = "1.80.0";
  const TailscaleInfo info = build_tailscale_info(status, kNowMs);
  EXPECT_EQ(info.version, "1.80.0");
  EXPECT_EQ(info.self_id, "");
  EXPECT_EQ(info.key_expiry, std::nullopt);
  EXPECT_FALSE(info.is_admin);
}

struct AdminCase {
  const char* capability;
  bool admin;
};

class AdminTest : public ::testing::TestWithParam<AdminCase> {};

TEST_P(AdminTest, Capability) {
  Peer self;
  // "other" comes first, so a match anywhere in the list must grant admin.
  self.capabilities = std::vector<std::string>{"other", GetParam().capability};
  EXPECT_EQ(build_tailscale_info(status_with_self(self), kNowMs).is_admin, GetParam().admin);
}

// The cases pin the match: a capability ending in "/cap/is-admin" or "/cap/is-owner" counts. Text
// after the name ("is-admin2") or a missing leading slash ("cap/is-admin") does not.
INSTANTIATE_TEST_SUITE_P(Caps, AdminTest,
                         ::testing::Values(AdminCase{"https://tailscale.com/cap/is-admin", true},
                                           AdminCase{"https://tailscale.com/cap/is-owner", true},
                                           AdminCase{"/cap/is-admin", true},
                                           AdminCase{"https://tailscale.com/cap/is-admin2", false},
                                           AdminCase{"cap/is-admin", false}),
                         test::numbered_by(&AdminCase::capability));

struct ExpiryCase {
  const char* key_expiry;
  std::optional<int64_t> days;
};

class ExpiryDaysTest : public ::testing::TestWithParam<ExpiryCase> {};

// Days are whole days cut toward zero, so 36 hours gives 1 and -1, not 2 and -2. The raw expiry
// text is kept as given.
TEST_P(ExpiryDaysTest, WholeDaysTowardZero) {
  Peer self;
  self.key_expiry = GetParam().key_expiry;
  const TailscaleInfo info = build_tailscale_info(status_with_self(self), kNowMs);
  EXPECT_EQ(info.key_expiry, GetParam().key_expiry);
  EXPECT_EQ(info.key_expiry_days, GetParam().days);
}

// The +02:00 case is 10:00Z two days on, giving 2. The 2028 case is 731 days to 2028-03-01 less
// one, giving 730. The 2000 case is 9496 days from 2000-03-01 plus one, giving -9497. 2100 is no
// leap year, so its Feb 29 is no date.
INSTANTIATE_TEST_SUITE_P(Expiry, ExpiryDaysTest,
                         ::testing::Values(ExpiryCase{"2026-03-02T22:00:00Z", 1},  // 36 hours ahead
                                           ExpiryCase{"2026-02-27T22:00:00Z", -1},  // 36 hours ago
                                           ExpiryCase{"2026-03-03T12:00:00+02:00",
                                                      2},  // offsets count
                                           ExpiryCase{"2026-03-09T10:00:00.123456789Z", 8},
                                           ExpiryCase{"next tuesday", std::nullopt},
                                           // days that do not exist are no dates
                                           ExpiryCase{"2026-02-30T10:00:00Z", std::nullopt},
                                           ExpiryCase{"2026-02-29T10:00:00Z", std::nullopt},
                                           ExpiryCase{"2026-04-31T10:00:00Z", std::nullopt},
                                           ExpiryCase{"2028-02-29T10:00:00Z", 730},  // leap
                                           ExpiryCase{"2100-02-29T10:00:00Z", std::nullopt},
                                           ExpiryCase{"2000-02-29T10:00:00Z", -9497}),
                         test::numbered_by(&ExpiryCase::key_expiry));

TEST(TailscaleViewTest, DeviceFromAPeer) {
  Peer peer;
  peer.id = "n1";
  peer.host_name = "";
  peer.dns_name = "nas.tailnet.ts.net.";
  peer.tailscale_ips = std::vector<std::string>{"fd7a::9"};
  peer.allowed_ips = std::vector<std::string>{"100.64.0.9/32", "0.0.0.0/0"};
  peer.last_seen = "0001-01-01T00:00:00Z";
  peer.cur_addr = "192.0.2.1:41641";
  peer.key_expiry = "";
  const Device d = build_device(peer);
  EXPECT_EQ(d.name, "nas");
  EXPECT_EQ(d.dns_name, "nas.tailnet.ts.net");
  EXPECT_EQ(d.ip, "fd7a::9");
  EXPECT_TRUE(d.is_gateway);
  EXPECT_EQ(d.last_seen, std::nullopt);
  EXPECT_TRUE(d.direct);
  EXPECT_EQ(d.key_expiry, "");
  peer.tailscale_ips.reset();
  peer.allowed_ips = std::vector<std::string>{"10.0.0.0/8"};
  peer.last_seen = "";
  EXPECT_EQ(build_device(peer).ip, "");
  EXPECT_FALSE(build_device(peer).is_gateway);
  EXPECT_EQ(build_device(peer).last_seen, std::nullopt);
}

Device named(const char* name, bool online, bool active) {
  Device d;
  d.name = name;
  d.online = online;
  d.active = active;
  return d;
}

std::vector<std::string> names(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices) out.push_back(d.name);
  return out;
}

// "A" comes before "b" only because it is online; active outranks both.
TEST(SortDevicesTest, ActiveThenOnlineThenName) {
  std::vector<Device> devices{named("b", false, false), named("A", true, false),
                              named("c", false, true)};
  sort_devices(devices);
  EXPECT_EQ(names(devices), (std::vector<std::string>{"c", "A", "b"}));
}

// Names equal except for case keep their given order, so the sort must be stable. "nas" comes
// before "nas-2" because a prefix sorts first.
TEST(SortDevicesTest, CaseOnlyDifferencesKeepTheirOrderAndPrefixesComeFirst) {
  std::vector<Device> devices{named("Nas", true, false),    named("nas", true, false),
                              named("nas-2", true, false),  named("NAS", true, false),
                              named("Éclair", true, false), named("ézé", true, false)};
  sort_devices(devices);
  EXPECT_EQ(names(devices),
            (std::vector<std::string>{"Nas", "nas", "NAS", "nas-2", "Éclair", "ézé"}));
}

// Whether Tailscale takes this account's changes, as each pass reads the preferences.
class CanChangeTest : public test::EngineFixture {};

TEST_F(CanChangeTest, RootOrTheOperatorMayChangeAndUnreadablePreferencesSayNothing) {
  struct Case {
    const char* name;
    Account account;
    const char* operator_user;
    bool readable;
    bool can_change;
    const char* backend = "Running";
  };
  // Signed out, before anyone has signed in, the answer is known too: the operator step
  // comes before the sign-in.
  const Case cases[] = {
      {"another account", {"alice", false}, "bob", true, false},
      {"no operator named", {"alice", false}, "", true, false},
      {"the operator", {"alice", false}, "alice", true, true},
      {"root", {"root", true}, "", true, true},
      {"unreadable preferences", {"alice", false}, "", false, true},
      {"signed out, no operator named", {"alice", false}, "", true, false, "NeedsLogin"},
      {"signed out, the operator", {"alice", false}, "alice", true, true, "NeedsLogin"},
  };
  // The knobs are cleared at the start of each case, so an unreadable case cannot leak into the
  // next. The tick runs one pass that reads the preferences. Unreadable preferences leave
  // can_change true.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->account = c.account;
    tool.clear_knobs("get");
    tool.clear_knobs("debug prefs");
    tailnet([&](test::Json& s) {
      s["prefs"]["operator"] = c.operator_user;
      s["backend_state"] = c.backend;
    });
    if (!c.readable) {
      tool.knob("get", {{"exit_code", 1}});
      tool.knob("debug prefs", {{"exit_code", 1}});
    }
    tick();
    EXPECT_EQ(snap().tailscale.can_change, c.can_change);
  }
}

}  // namespace
}  // namespace tavilon
