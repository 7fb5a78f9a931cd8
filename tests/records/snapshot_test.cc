/*
 * Tests snapshot_json and the helpers around it. The default snapshot is compared byte for byte
 * with a fixed compact text. A filled snapshot is parsed with order-keeping nlohmann JSON to check
 * key order and nested shapes. It also covers latency number formatting, the public IP field
 * writer, the enum texts and short_name.
 */
#include "records/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "records/version.h"

namespace tavilon {
namespace {

// kAppVersion is spliced into the text, so the expected output follows the version constant.
const std::string kInitialSnapshot =
    R"({"platform":"linux","appVersion":")" + std::string(kAppVersion) +
    R"(","tailscale":{"installed":false,"running":false,"version":"","backendState":"","authUrl":null,"loginName":"","displayName":"","tailnet":"","selfId":"","selfName":"","selfDns":"","selfIp":"","selfOs":"","keyExpiry":null,"keyExpiryDays":null,"health":[],"error":null,"isAdmin":false,"canChange":true,"unreadable":false,"stale":false},"mode":null,"client":{"state":"disconnected","gateway":null,"since":null,"latencyMs":null,"direct":null,"via":null,"message":null},"host":{"state":"off","advertising":false,"approved":false,"since":null,"keepAwake":false,"keepAwakeFailure":null,"unattended":null,"message":null},"gateways":[],"devices":[],"conflicts":[],"policies":{"managedBy":null,"exitNodeForced":null,"exitNodeOverrideAllowed":false,"hostingBlocked":false,"exitNodePickerHidden":false,"entries":[]},"network":{"interface":"","kind":"","localIp":null,"gatewayIp":null,"viaTailscale":false},"publicIp":null,"settings":{"mode":null,"gatewayId":null,"gatewayName":null,"wantConnected":false,"wantHosting":false,"autoConnect":true,"autoReconnect":true,"allowLan":true,"notifications":true,"keepAwake":true,"unattended":true,"onGatewayLost":"wait","checkPublicIp":true},"autostart":false,"desktop":{"trayShown":true,"passwordPrompt":false,"operatorCommand":"","loginCommand":""},"hasApiKey":false,"signInFailure":null,"signingIn":null,"store":{"trouble":null,"notices":[]},"busy":null,"updatedAt":0})";

TEST(SerializeSnapshot, InitialSnapshotByteForByte) {
  // Any change in default values, key order or spacing breaks this comparison.
  EXPECT_EQ(snapshot_json(Snapshot{}), kInitialSnapshot);
}

// A snapshot with every optional value present and every list filled.
Snapshot full_snapshot() {
  Snapshot s;
  s.tailscale.installed = true;
  s.tailscale.auth_url = "https://login.example/a";
  s.tailscale.key_expiry = "2026-01-02T03:04:05Z";
  // A negative day count checks signed output; it is read back below as -3.
  s.tailscale.key_expiry_days = -3;
  s.tailscale.health = {"one", "two \"quoted\""};
  s.tailscale.error = "bad";
  s.mode = Mode::kClient;
  // The aggregate is filled by position and then used both as the client's gateway and twice in
  // the gateways list.
  GatewayEntry g{"n1", "box", "box.tail.ts.net", "linux", "100.64.0.1", true, true, "now", "Oslo"};
  s.client = {ClientState::kGatewayOffline, g, 1700000000000, 23.417, false, "DERP(fra)", "m"};
  s.host = {HostState::kAwaitingApproval, true, false, 5, true, std::nullopt, false, "wait"};
  s.gateways = {g, g};
  Device d;
  d.id = "d1";
  // The largest uint64 has to appear as all of its digits, 18446744073709551615, which a
  // conversion through double would lose.
  d.rx_bytes = std::numeric_limits<uint64_t>::max();
  d.tx_bytes = 7;
  s.devices = {d};
  s.conflicts = {{"OtherVPN", Severity::kBlocking, "carries all"}, {"X", Severity::kWarning, ""}};
  s.policies.managed_by = "Org";
  s.policies.entries = {{"ExitNodeID", "n1", "policy"}};
  s.network = {"wlan0", "Wi-Fi", "192.168.1.5", "192.168.1.1", false};
  // through is nullopt, so it serializes as null.
  s.public_ip = PublicIp{"203.0.113.9", "Oslo", "Oslo", "NO", "ISP", 1700000000123, std::nullopt};
  s.settings.mode = Mode::kClient;
  s.autostart = true;
  s.has_api_key = true;
  s.sign_in_failure = SignInFailure{"backend error: \"cancelled\"", 1700000000555};
  // The 7 given here does not appear in the expected signingIn text.
  s.signing_in = SigningIn{"https://login.example.test/a/1", 7};
  s.store = {"Tavilon can't save changes: the disk is full.", {"a table \"set\" aside"}};
  s.busy = "Connecting…";
  s.updated_at = 1700000000999;
  return s;
}

TEST(SerializeSnapshot, FullSnapshotKeepsKeyOrderAndKinds) {
  const std::string text = snapshot_json(full_snapshot());
  // ordered_json keeps keys in document order, so the key list reflects the writer's own order.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "platform", "appVersion", "tailscale", "mode",      "client",        "host",
                "gateways", "devices",    "conflicts", "policies",  "network",       "publicIp",
                "settings", "autostart",  "desktop",   "hasApiKey", "signInFailure", "signingIn",
                "store",    "busy",       "updatedAt"}));
  // Dumping a parsed sub-object re-serializes it compactly, so the comparison checks values and
  // nested order rather than original spacing.
  EXPECT_EQ(
      doc["client"].dump(),
      R"js({"state":"gatewayOffline","gateway":{"id":"n1","name":"box","dnsName":"box.tail.ts.net","os":"linux","ip":"100.64.0.1","online":true,"current":true,"lastSeen":"now","location":"Oslo"},"since":1700000000000,"latencyMs":23.417,"direct":false,"via":"DERP(fra)","message":"m"})js");
  EXPECT_EQ(
      doc["host"].dump(),
      R"({"state":"awaitingApproval","advertising":true,"approved":false,"since":5,"keepAwake":true,"keepAwakeFailure":null,"unattended":false,"message":"wait"})");
  // The copy turns keep_awake off and sets a failure, showing that keepAwakeFailure carries the
  // text when one is present.
  Snapshot refused = full_snapshot();
  refused.host.keep_awake = false;
  refused.host.keep_awake_failure = "systemd-logind refused (Access denied)";
  EXPECT_EQ(
      nlohmann::ordered_json::parse(snapshot_json(refused))["host"].dump(),
      R"js({"state":"awaitingApproval","advertising":true,"approved":false,"since":5,"keepAwake":false,"keepAwakeFailure":"systemd-logind refused (Access denied)","unattended":false,"message":"wait"})js");
  EXPECT_EQ(
      doc["conflicts"].dump(),
      R"([{"product":"OtherVPN","severity":"blocking","detail":"carries all"},{"product":"X","severity":"warning","detail":""}])");
  EXPECT_EQ(
      doc["publicIp"].dump(),
      R"({"ip":"203.0.113.9","city":"Oslo","region":"Oslo","country":"NO","org":"ISP","checkedAt":1700000000123,"through":null})");
  EXPECT_EQ(doc["tailscale"]["keyExpiryDays"], -3);
  EXPECT_EQ(doc["gateways"].size(), 2u);
  EXPECT_EQ(doc["signInFailure"].dump(),
            R"({"message":"backend error: \"cancelled\"","at":1700000000555})");
  // Its number is the engine's own.
  EXPECT_EQ(doc["signingIn"].dump(), R"({"openByHand":"https://login.example.test/a/1"})");
  EXPECT_EQ(
      doc["store"].dump(),
      R"({"trouble":"Tavilon can't save changes: the disk is full.","notices":["a table \"set\" aside"]})");
  EXPECT_EQ(doc["busy"], "Connecting…");
  EXPECT_NE(text.find(R"("rxBytes":18446744073709551615,"txBytes":7)"), std::string::npos);
  // The device has no last_seen, so the text must show null followed by direct false.
  EXPECT_NE(text.find(R"("lastSeen":null,"direct":false,)"), std::string::npos);
  EXPECT_NE(text.find(R"("entries":[{"name":"ExitNodeID","value":"n1","origin":"policy"}])"),
            std::string::npos);
  // Only the text after the busy value is searched, because earlier string values such as "carries
  // all" legitimately contain spaces.
  EXPECT_EQ(text.find(' ', text.find("Connecting")), std::string::npos) << "no white space";
}

// Whole numbers keep ".0", and 0.1 + 0.2 needs all 17 significant digits to round-trip. Small
// values use exponent form. NaN and infinity have no JSON text, so they become null, just as
// nullopt does.
TEST(SerializeSnapshot, LatencyIsShortestRoundTripOrNull) {
  const struct {
    std::optional<double> latency;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},         {0.5, "0.5"},
      {23.417, "23.417"},     {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},         {std::nullopt, "null"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.client.latency_ms = c.latency;
    const std::string text = snapshot_json(s);
    // The trailing comma anchors the end of the number, so "12.0" cannot match the start of a
    // longer number.
    EXPECT_NE(text.find(std::string("\"latencyMs\":") + c.text + ","), std::string::npos) << c.text;
  }
}

// Two calls within one object produce exactly one comma between the members, so the separator
// depends on a member having been written. A repeated key is written as given.
TEST(SerializePublicIpField, SeparatorOnlyAfterAMember) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  serialize_public_ip_field(w, std::nullopt);
  // A checkedAt of -1 is written unchanged as a signed number.
  serialize_public_ip_field(w, PublicIp{"1.2.3.4", "", "", "", "", -1, "box"});
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"publicIp":null,"publicIp":{"ip":"1.2.3.4","city":"","region":"","country":"","org":"","checkedAt":-1,"through":"box"}})");
}

TEST(EnumTexts, AllValues) {
  EXPECT_STREQ(client_state_text(ClientState::kDisconnected), "disconnected");
  EXPECT_STREQ(client_state_text(ClientState::kConnecting), "connecting");
  EXPECT_STREQ(client_state_text(ClientState::kConnected), "connected");
  EXPECT_STREQ(client_state_text(ClientState::kGatewayOffline), "gatewayOffline");
  EXPECT_STREQ(client_state_text(ClientState::kFallback), "fallback");
  EXPECT_STREQ(client_state_text(ClientState::kNeedsAttention), "needsAttention");
  EXPECT_STREQ(host_state_text(HostState::kOff), "off");
  EXPECT_STREQ(host_state_text(HostState::kStarting), "starting");
  EXPECT_STREQ(host_state_text(HostState::kAwaitingApproval), "awaitingApproval");
  EXPECT_STREQ(host_state_text(HostState::kOnline), "online");
  EXPECT_STREQ(host_state_text(HostState::kNeedsAttention), "needsAttention");
  EXPECT_STREQ(severity_text(Severity::kInfo), "info");
  EXPECT_STREQ(severity_text(Severity::kWarning), "warning");
  EXPECT_STREQ(severity_text(Severity::kBlocking), "blocking");
  // The enum orders warning below blocking.
  EXPECT_LT(Severity::kWarning, Severity::kBlocking);
}

TEST(ShortName, TextBeforeTheFirstDot) {
  EXPECT_EQ(short_name("alpha.beta.gamma"), "alpha");
  EXPECT_EQ(short_name("alpha"), "alpha");
  // A leading dot leaves nothing before it, so the result is empty.
  EXPECT_EQ(short_name(".alpha"), "");
  EXPECT_EQ(short_name(""), "");
  // Only the first dot matters, so a trailing dot changes nothing.
  EXPECT_EQ(short_name("box.tail.ts.net."), "box");
}

}  // namespace
}  // namespace tavilon
