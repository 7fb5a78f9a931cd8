#include <gtest/gtest.h>

#include "vpn/vpn.h"

namespace tavilon {
namespace {

constexpr const char* kRoutesText =
    "It's connected on {}. It may change routes or DNS while Tavilon is connected. If something "
    "stops loading, disconnect it.";
constexpr const char* kRangeText =
    "It's connected on {} and uses the 100.64.0.0/10 range that Tailscale also uses. Some "
    "addresses may not be reachable.";
constexpr const char* kBlockingText =
    "It's connected and sends all of this computer's internet traffic through {}. Running it "
    "together with Tavilon will break one or both. Disconnect it first, or ask your IT team.";
constexpr const char* kRunningText =
    "Installed and running, but not connected right now. If you connect it while Tavilon is on, "
    "they may conflict.";

std::string with_name(std::string text, const std::string& name) {
  return text.replace(text.find("{}"), 2, name);
}

// An up, running tunnel (point-to-point, no broadcast) with the given addresses.
Adapter tunnel(uint32_t index, std::string name, std::vector<Ipv4> ipv4) {
  Adapter a;
  a.index = index;
  a.name = std::move(name);
  a.flag_up = a.running = a.point_to_point = true;
  a.ipv4 = std::move(ipv4);
  return a;
}

// An up, running Ethernet-like adapter that is not a tunnel.
Adapter lan(uint32_t index, std::string name, std::vector<Ipv4> ipv4) {
  Adapter a;
  a.index = index;
  a.name = std::move(name);
  a.flag_up = a.running = a.broadcast = a.ethernet = true;
  a.ipv4 = std::move(ipv4);
  return a;
}

Adapter labelled(Adapter a, std::optional<std::string> friendly,
                 std::optional<std::string> description) {
  a.friendly_name = std::move(friendly);
  a.description = std::move(description);
  return a;
}

TEST(MatchVpnProduct, PatternsAreSubstringsOfTheLowerCasedText) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"myforticlient2", "FortiClient VPN"},
      {"ProtonVPN", "Proton VPN"},
      {"Proton VPN", "Proton VPN"},
      {"NordLynx Tunnel", "NordVPN"},
      {"nordvpn-service.exe", "NordVPN"},
      {"openvpn-gui.exe", "OpenVPN"},
      {"TAP-Windows Adapter V9 for OpenVPN Connect", "OpenVPN"},
      {"PanGPS", "GlobalProtect"},
      {"vpnagentd", "Cisco Secure Client (AnyConnect)"},
      {"tailscale-openvpn.exe", std::nullopt},
      {"TAILSCALE Tunnel OpenVPN", std::nullopt},
      {"eth0", std::nullopt},
      {"", std::nullopt},
      {"IVANT\xC4\xB0", "Ivanti Secure Access (Pulse)"},  // capital dotted I lowers to i
  };
  for (const auto& [text, product] : cases) {
    EXPECT_EQ(match_vpn_product(text), product) << text;
  }
}

TEST(MatchVpnProduct, LinuxNamesOfTheSameProducts) {
  EXPECT_EQ(match_linux_adapter("cscotun0"), "Cisco Secure Client (AnyConnect)");
  EXPECT_EQ(match_linux_adapter("gpd0"), "GlobalProtect");
  EXPECT_EQ(match_linux_adapter("proton0"), "Proton VPN");
  EXPECT_EQ(match_linux_adapter("tunsnx"), "Check Point Endpoint VPN");
  EXPECT_EQ(match_linux_adapter("eth0"), std::nullopt);
  EXPECT_EQ(match_linux_adapter("tailscale0"), std::nullopt);
  EXPECT_EQ(match_linux_process("snx"), "Check Point Endpoint VPN");
  EXPECT_EQ(match_linux_process("pulsesvc"), "Ivanti Secure Access (Pulse)");
  // Whole names only: short daemon names must not match inside others.
  EXPECT_EQ(match_linux_process("snxd-helper"), std::nullopt);
  EXPECT_EQ(match_linux_process("bash"), std::nullopt);
}

TEST(FindConflicts, NothingMatchingGivesAnEmptyList) {
  ScanFacts facts;
  facts.processes = {"bash", "systemd", "tailscaled"};
  facts.adapters = {lan(2, "eth0", {{192, 168, 1, 20}})};
  facts.default_index = 2;
  EXPECT_TRUE(find_conflicts({}, facts).empty());
}

struct TunnelCase {
  const char* name;
  Ipv4 address;
  const char* detail;
};

TEST(FindConflicts, UnnamedTunnelOffTheDefaultRouteWarnsByRange) {
  const TunnelCase cases[] = {
      {"private", {10, 8, 0, 2}, kRoutesText},
      {"shared range", {100, 100, 1, 1}, kRangeText},
      {"range start", {100, 64, 0, 1}, kRangeText},
      {"range end", {100, 127, 255, 254}, kRangeText},
      {"above range", {100, 128, 0, 1}, kRoutesText},
  };
  for (const TunnelCase& c : cases) {
    ScanFacts facts;
    facts.adapters = {lan(2, "eth0", {{192, 168, 1, 20}}), tunnel(7, "vpn7", {c.address})};
    facts.default_index = 2;
    const auto found = find_conflicts({}, facts);
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].product, "VPN tunnel (vpn7)") << c.name;
    EXPECT_EQ(found[0].severity, Severity::kWarning) << c.name;
    EXPECT_EQ(found[0].detail, with_name(c.detail, "vpn7")) << c.name;
  }
}

TEST(FindConflicts, AdaptersThatAreNeverReported) {
  struct Case {
    const char* why;
    Adapter adapter;
  };
  Adapter down = tunnel(5, "tun0", {{10, 8, 0, 2}});
  down.running = false;
  const Case cases[] = {
      {"label names Tailscale", labelled(tunnel(5, "tun0", {{10, 8, 0, 2}}), "Tailscale", "")},
      {"description names Tailscale",
       labelled(tunnel(5, "tun0", {{10, 8, 0, 2}}), std::nullopt, "tailSCALE Tunnel")},
      {"Tailscale's own link", tunnel(5, "tailscale0", {{10, 8, 0, 2}})},
      {"holds a Tailscale address", tunnel(5, "tun0", {{10, 8, 0, 2}, {100, 90, 1, 2}})},
      {"only link-local and loopback", tunnel(5, "tun0", {{169, 254, 12, 3}, {127, 0, 0, 2}})},
      {"no address", tunnel(5, "tun0", {})},
      {"down", down},
      {"not VPN-like", lan(5, "eth1", {{10, 8, 0, 2}})},
  };
  for (const Case& c : cases) {
    ScanFacts facts;
    facts.adapters = {c.adapter};
    facts.default_index = 5;
    EXPECT_TRUE(find_conflicts({"100.90.1.2", "fd7a:115c:a1e0::1"}, facts).empty()) << c.why;
  }
}

TEST(FindConflicts, VpnLikeByNameOrLabelWithoutTunnelFlags) {
  const std::vector<std::pair<Adapter, std::string>> cases = {
      {lan(3, "tap0", {{10, 1, 0, 2}}), "VPN tunnel (tap0)"},
      {lan(3, "wg0", {{10, 1, 0, 2}}), "VPN tunnel (wg0)"},
      {lan(3, "wg0-mullvad", {{10, 1, 0, 2}}), "Mullvad VPN"},
      {lan(3, "proton0", {{10, 1, 0, 2}}), "Proton VPN"},
      {labelled(lan(3, "eth5", {{10, 1, 0, 2}}), "Corp", "OpenVPN Data Channel Offload"),
       "OpenVPN"},
  };
  for (const auto& [adapter, product] : cases) {
    ScanFacts facts;
    facts.adapters = {adapter};
    const auto found = find_conflicts({}, facts);
    ASSERT_EQ(found.size(), 1u) << adapter.name;
    EXPECT_EQ(found[0].product, product);
    EXPECT_EQ(found[0].severity, Severity::kWarning);
  }
}

TEST(FindConflicts, WireGuardLinkWithoutAProductName) {
  Adapter a = lan(4, "office", {{10, 2, 0, 2}});
  a.broadcast = false;
  a.link_kind = "wireguard";
  ScanFacts facts;
  facts.adapters = {a};
  const auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].product, "WireGuard");
}

TEST(FindConflicts, AdapterCarryingTheDefaultRouteOutranksItsProcess) {
  ScanFacts facts;
  facts.processes = {"openvpn-gui.exe", "openvpn"};
  facts.adapters = {labelled(tunnel(9, "tun0", {{10, 8, 0, 6}}), "OpenVPN TAP", std::nullopt)};
  facts.default_index = 9;
  const auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Conflict{"OpenVPN", Severity::kBlocking, with_name(kBlockingText, "tun0")}));
}

TEST(FindConflicts, AdapterAndProcessOfOneProductGiveOneEntry) {
  ScanFacts facts;
  facts.processes = {"nordvpn-service.exe"};
  facts.adapters = {labelled(tunnel(4, "nord", {{10, 5, 0, 2}}), "NordLynx", std::nullopt)};
  const auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].product, "NordVPN");
  EXPECT_EQ(found[0].severity, Severity::kWarning);
  EXPECT_EQ(found[0].detail, with_name(kRoutesText, "nord"));
}

TEST(FindConflicts, TwoAdaptersOfOneProduct) {
  const Adapter first = labelled(tunnel(4, "a1", {{10, 5, 0, 2}}), "OpenVPN 1", std::nullopt);
  const Adapter second = labelled(tunnel(5, "a2", {{10, 6, 0, 2}}), "OpenVPN 2", std::nullopt);
  ScanFacts facts;
  facts.adapters = {first, second};
  facts.default_index = 5;
  auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].severity, Severity::kBlocking);
  EXPECT_EQ(found[0].detail, with_name(kBlockingText, "a2"));

  facts.default_index.reset();
  found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].detail, with_name(kRoutesText, "a1"));
}

TEST(FindConflicts, RunningProgramsAreInfo) {
  ScanFacts facts;
  facts.processes = {"mullvad-daemon", "bash", "mullvad-daemon", "snx"};
  const auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Conflict{"Check Point Endpoint VPN", Severity::kInfo, kRunningText}));
  EXPECT_EQ(found[1], (Conflict{"Mullvad VPN", Severity::kInfo, kRunningText}));
}

TEST(SortConflicts, WorstFirstThenProductBytes) {
  std::vector<Conflict> list = {
      {"NordVPN", Severity::kInfo, ""},
      {"OpenVPN", Severity::kWarning, ""},
      {"Zscaler", Severity::kBlocking, ""},
      {"Cisco Secure Client (AnyConnect)", Severity::kWarning, ""},
      {"Open", Severity::kWarning, ""},
  };
  sort_conflicts(list);
  std::vector<std::string> order;
  for (const Conflict& c : list) order.push_back(c.product);
  EXPECT_EQ(order, (std::vector<std::string>{"Zscaler", "Cisco Secure Client (AnyConnect)", "Open",
                                             "OpenVPN", "NordVPN"}));
}

TEST(MergeConflict, OnlyAWorseEntryReplaces) {
  ConflictMap found;
  merge_conflict(found, {"X", Severity::kWarning, "first"});
  merge_conflict(found, {"X", Severity::kWarning, "second"});
  merge_conflict(found, {"X", Severity::kInfo, "third"});
  EXPECT_EQ(found.at("X").detail, "first");
  merge_conflict(found, {"X", Severity::kBlocking, "fourth"});
  EXPECT_EQ(found.at("X").detail, "fourth");
  EXPECT_EQ(found.size(), 1u);
}

TEST(VpnChecks, NoConflictGivesOnePassingRow) {
  const auto rows = vpn_checks({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], make_check("vpn", "Network", "Other VPN software", CheckStatus::kPass,
                                "No other VPN is connected."));
}

TEST(VpnChecks, OneRowPerConflictInOrder) {
  const std::vector<Conflict> conflicts = {
      {"Cisco Secure Client (AnyConnect)", Severity::kBlocking, "a"},
      {"VPN tunnel (TUN7)", Severity::kWarning, "b"},
      {"F5 BIG-IP Edge Client", Severity::kInfo, "c"},
  };
  const auto rows = vpn_checks(conflicts);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "vpn-cisco-secure-client-(anyconnect)");
  EXPECT_EQ(rows[0].title, "Cisco Secure Client (AnyConnect)");
  EXPECT_EQ(rows[0].status, CheckStatus::kFail);
  EXPECT_EQ(rows[0].detail, "a");
  EXPECT_EQ(rows[1].id, "vpn-vpn-tunnel-(tun7)");
  EXPECT_EQ(rows[1].status, CheckStatus::kWarn);
  EXPECT_EQ(rows[2].id, "vpn-f5-big-ip-edge-client");
  EXPECT_EQ(rows[2].status, CheckStatus::kInfo);
  for (const Check& row : rows) {
    EXPECT_EQ(row.group, "Network");
    EXPECT_FALSE(row.fix.has_value());
  }
}

TEST(ProductSlug, LowerCasesFullyAndTurnsEachBlankIntoAHyphen) {
  EXPECT_EQ(product_slug("NordVPN"), "nordvpn");
  EXPECT_EQ(product_slug("a  b"), "a--b");
  EXPECT_EQ(product_slug("VPN tunnel (ÅÄÖ Сеть)"), "vpn-tunnel-(åäö-сеть)");
}

}  // namespace
}  // namespace tavilon
