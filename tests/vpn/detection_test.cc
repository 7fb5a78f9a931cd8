/*
 * Checks how other VPN software is found and reported. Matching functions map a text (an adapter
 * label, a Linux link name, a process name or command line) to a product name, or to none.
 * find_conflicts takes Tailscale's own addresses and a ScanFacts: adapters, processes, default
 * route index and table, links each process holds, ppp records, IPsec policies. It returns
 * Conflict entries with a product, a severity and a detail sentence. sort_conflicts,
 * merge_conflict, vpn_checks and product_slug then order the entries, keep one per product, and
 * turn them into check rows. A Scene builder assembles Linux facts step by step for the table
 * test.
 */
#include <gtest/gtest.h>

#include "vpn/vpn.h"

namespace tavilon {
namespace {

// Detail templates as find_conflicts fills them; "{}" stands for the link name. The running text
// has none and is compared as it stands.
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

// Replaces only the first "{}", so it is used only with the three templates that contain one.
std::string with_name(std::string text, const std::string& name) {
  return text.replace(text.find("{}"), 2, name);
}

// An up, running tunnel (point-to-point, no broadcast) with the given addresses.
Adapter tunnel(uint32_t index, std::string name, std::vector<Ipv4> ipv4) {
  Adapter a;
  a.index = index;
  a.name = std::move(name);
  // Sets all three flags at once; broadcast and ethernet keep their defaults, which is what marks
  // it as a tunnel rather than a LAN.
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

// Running programs, each by one name, with pids of their own.
std::vector<Process> programs(const std::vector<std::string>& names) {
  std::vector<Process> list;
  for (const std::string& name : names) {
    Process p;
    p.pid = 100 + static_cast<int>(list.size());
    p.name = name;
    list.push_back(std::move(p));
  }
  return list;
}

// Adapters can be recognised by their friendly name and description as well as by name.
Adapter labelled(Adapter a, std::optional<std::string> friendly,
                 std::optional<std::string> description) {
  a.friendly_name = std::move(friendly);
  a.description = std::move(description);
  return a;
}

// Patterns match anywhere in the lower-cased text ("myforticlient2"). Any text naming Tailscale
// gives no product even when it also names OpenVPN, and an empty text gives none.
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

// Linux link and process names map to the same product strings as the other matcher, so one
// product never shows up under two spellings.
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

// Neither eth0 nor a running tailscaled is reported.
TEST(FindConflicts, NothingMatchingGivesAnEmptyList) {
  ScanFacts facts;
  facts.processes = programs({"bash", "systemd", "tailscaled"});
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

// Without tunnel flags, a LAN-like adapter still counts as a VPN by its name (tap, wg) or its
// description. A product in the name or label replaces the generic "VPN tunnel (…)" title.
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

// A link of kind wireguard that no product name matches is titled "WireGuard", not "VPN tunnel
// (office)".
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

// The adapter on the default route makes the product blocking, and the two OpenVPN processes add
// no second entry for it.
TEST(FindConflicts, AdapterCarryingTheDefaultRouteOutranksItsProcess) {
  ScanFacts facts;
  facts.processes = programs({"openvpn-gui.exe", "openvpn"});
  facts.adapters = {labelled(tunnel(9, "tun0", {{10, 8, 0, 6}}), "OpenVPN TAP", std::nullopt)};
  facts.default_index = 9;
  const auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Conflict{"OpenVPN", Severity::kBlocking, with_name(kBlockingText, "tun0")}));
}

// The NordVPN adapter off the default route and the NordVPN process merge into one warning that
// names the adapter.
TEST(FindConflicts, AdapterAndProcessOfOneProductGiveOneEntry) {
  ScanFacts facts;
  facts.processes = programs({"nordvpn-service.exe"});
  facts.adapters = {labelled(tunnel(4, "nord", {{10, 5, 0, 2}}), "NordLynx", std::nullopt)};
  const auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].product, "NordVPN");
  EXPECT_EQ(found[0].severity, Severity::kWarning);
  EXPECT_EQ(found[0].detail, with_name(kRoutesText, "nord"));
}

// With two adapters of one product, the one carrying the default route is named and the entry is
// blocking. Without a default route, the first adapter is named in a warning.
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

// Programs with no link are info. The repeated mullvad-daemon gives one entry, and the output is
// sorted by product, so Check Point comes first even though it was listed last.
TEST(FindConflicts, RunningProgramsAreInfo) {
  ScanFacts facts;
  facts.processes = programs({"mullvad-daemon", "bash", "mullvad-daemon", "snx"});
  const auto found = find_conflicts({}, facts);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Conflict{"Check Point Endpoint VPN", Severity::kInfo, kRunningText}));
  EXPECT_EQ(found[1], (Conflict{"Mullvad VPN", Severity::kInfo, kRunningText}));
}

// openconnect defaults to AnyConnect and is re-mapped by its protocol. The protocol can be written
// as "--protocol=x" or as a separate argument, in any case; an unknown protocol gives
// "OpenConnect". Arguments never match as program names, so "bash -c openconnect" gives none.
TEST(MatchProgram, LinuxClientsByNameAndOpenConnectByProtocol) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> product;
  };
  const Case cases[] = {
      {"openvpn", {"--config", "client.conf"}, "OpenVPN"},
      {"openconnect", {"gateway"}, "Cisco Secure Client (AnyConnect)"},
      {"openconnect", {"--protocol=anyconnect", "gateway"}, "Cisco Secure Client (AnyConnect)"},
      {"openconnect", {"--protocol=gp", "gateway"}, "GlobalProtect"},
      {"openconnect", {"--protocol", "GP", "gateway"}, "GlobalProtect"},
      {"openconnect", {"--protocol=nc", "gateway"}, "Ivanti Secure Access (Pulse)"},
      {"openconnect", {"--protocol=pulse", "gateway"}, "Ivanti Secure Access (Pulse)"},
      {"openconnect", {"--protocol=f5", "gateway"}, "F5 BIG-IP Edge Client"},
      {"openconnect", {"--protocol=fortinet", "gateway"}, "FortiClient VPN"},
      {"openconnect", {"--protocol=array", "gateway"}, "OpenConnect"},
      {"openfortivpn", {}, "FortiClient VPN"},
      {"vpnc", {"office.conf"}, "Cisco Secure Client (AnyConnect)"},
      {"gpclient", {}, "GlobalProtect"},
      {"charon", {}, "strongSwan"},
      {"charon-systemd", {}, "strongSwan"},
      {"charon-nm", {}, "strongSwan"},
      {"pluto", {"--config", "/etc/ipsec.conf"}, "Libreswan"},
      {"pppd", {"call", "work"}, std::nullopt},
      {"tailscaled", {}, std::nullopt},
      {"bash", {"-c", "openconnect"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Process p;
    p.name = p.file_name = c.name;
    p.args = {c.name};
    p.args.insert(p.args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(match_program(p), c.product) << c.name << " " << testing::PrintToString(c.args);
  }
  // The command name is cut at 15 bytes; the executable's file name is whole.
  Process cut;
  // The command name is cut short, yet matching reaches OpenVPN through the whole file name.
  cut.name = "openvpn3-servic";
  cut.file_name = "openvpn3-service-client";
  EXPECT_EQ(match_program(cut), "OpenVPN");
  cut.name = "tailscale-openv";
  cut.file_name = "tailscale-openvpn";
  // The whole file name names Tailscale's own OpenVPN helper, so nothing is reported.
  EXPECT_EQ(match_program(cut), std::nullopt);
}

// The facts of one scene on a computer whose own line is eth0, built up step by step.
class Scene {
 public:
  // Starts from eth0 (index 2) as the default-route link in table 254, Linux's main table. The
  // policy list is emplaced empty, meaning policies were read and none exist; nullopt means they
  // could not be read.
  Scene() {
    facts_.adapters = {lan(2, "eth0", {{192, 168, 1, 20}})};
    facts_.default_index = 2;
    facts_.default_table = 254;
    facts_.ipsec_policies.emplace();
  }
  // A link; with `route`, the one the kernel sends the internet's traffic through.
  Scene& link(Adapter a, bool route = false) {
    // Moving default_index to the new link makes it the one the internet's traffic goes through.
    if (route) facts_.default_index = a.index;
    facts_.adapters.push_back(std::move(a));
    return *this;
  }
  // A program whose open files cannot be read.
  Scene& hidden(int pid, const std::string& name, std::vector<std::string> args = {},
                int parent = 1) {
    Process p;
    p.pid = pid;
    p.parent = parent;
    p.name = p.file_name = name;
    p.args = {name};
    p.args.insert(p.args.end(), args.begin(), args.end());
    // No held_links entry is made here; that is what tells "files not readable" apart from "holds
    // nothing".
    facts_.processes.push_back(std::move(p));
    return *this;
  }
  // A program whose open files were read: it holds `links`.
  Scene& run(int pid, const std::string& name, std::vector<std::string> args = {},
             std::vector<std::string> links = {}, int parent = 1) {
    // Adds held_links even when links is empty, so the program is known to hold no link.
    hidden(pid, name, std::move(args), parent);
    facts_.held_links[pid] = std::move(links);
    return *this;
  }
  Scene& ppp_record(const std::string& link, int pid) {
    // Records which pppd pid runs a given ppp link, the way pppd's own records would.
    facts_.ppp_pids[link] = pid;
    return *this;
  }
  Scene& policies(std::optional<std::vector<IpsecPolicy>> list) {
    facts_.ipsec_policies = std::move(list);
    return *this;
  }
  Scene& table(uint32_t id) {
    // The table the default route is found in. The case names tie 220 to strongSwan's table.
    facts_.default_table = id;
    return *this;
  }
  // strongSwan's routing table holds a route, to the internet or not.
  Scene& strongswan_routes() {
    facts_.strongswan_routes = true;
    return *this;
  }
  const ScanFacts& facts() const { return facts_; }

 private:
  ScanFacts facts_;
};

Adapter of_kind(Adapter a, std::string kind) {
  a.link_kind = std::move(kind);
  return a;
}

Adapter stopped(Adapter a) {
  a.running = false;
  return a;
}

// A kernel IPsec policy toward destination/prefix. encrypts false means nothing is sent through
// IPsec; scoped is the "only marked traffic" kind from the case names.
IpsecPolicy policy(Ipv4 destination, uint8_t prefix, bool encrypts = true, bool scoped = false) {
  return IpsecPolicy{destination, prefix, encrypts, scoped};
}

// Expected entries: blocking for the default-route link, a routes warning for a link beside it,
// info for a program with no link.
Conflict blocking(const std::string& product, const std::string& name) {
  return {product, Severity::kBlocking, with_name(kBlockingText, name)};
}

Conflict beside(const std::string& product, const std::string& name) {
  return {product, Severity::kWarning, with_name(kRoutesText, name)};
}

Conflict idle(const std::string& product) { return {product, Severity::kInfo, kRunningText}; }

TEST(FindConflicts, WhatLinuxShows) {
  constexpr bool kRoute = true;
  // Linux tun and ppp links as the kernel reports them; ppp0 carries a public-looking address and
  // ppp1 a private one.
  const Adapter tun0 = of_kind(tunnel(5, "tun0", {{10, 8, 0, 6}}), "tun");
  const Adapter ppp0 = of_kind(tunnel(8, "ppp0", {{203, 0, 113, 7}}), "ppp");
  const Adapter ppp1 = of_kind(tunnel(9, "ppp1", {{10, 0, 0, 9}}), "ppp");
  // pppd options for a DSL line through the rp-pppoe plugin, which must not be reported as a VPN.
  const std::vector<std::string> pppoe = {"plugin", "rp-pppoe.so", "nic-eth0", "defaultroute"};
  struct Case {
    const char* why;
    Scene scene;
    std::vector<Conflict> want;
    // Tailscale's own addresses; only the tailscale0 case sets them.
    std::vector<std::string> tailscale_ips = {};
  };
  // Rules the rows pin down. A tunnel held by a product's program is that product's. A lone hidden
  // product claims an unheld tunnel, but two hidden candidates leave the generic title, and charon
  // never claims one. A tunnel with no address reports only the idle program. A ppp link counts
  // only when its pppd shows a VPN: a pptp child, the pppol2tp plugin, an sstpc or openfortivpn
  // parent, or an ifname/unit naming the link. IPsec is titled "IPsec" and is blocking for 0/0 or
  // both /1 halves; unreadable policies fall back on table 220 and strongSwan routes.
  const Case cases[] = {
      // A tunnel held by a product's program is that product's connection.
      {"openvpn holds tun0, which carries the def1 routes",
       Scene().link(tun0, kRoute).run(900, "openvpn", {"--config", "c.conf"}, {"tun0"}),
       {blocking("OpenVPN", "tun0")}},
      {"openconnect holds NetworkManager's vpn0 for GlobalProtect",
       Scene()
           .link(of_kind(tunnel(6, "vpn0", {{10, 20, 0, 5}}), "tun"))
           .run(901, "openconnect", {"--protocol=gp", "gateway"}, {"vpn0"}),
       {beside("GlobalProtect", "vpn0")}},
      {"openvpn runs as root, out of sight, and no program in sight holds tun0",
       Scene().link(tun0, kRoute).hidden(900, "openvpn").run(2000, "bash"),
       {blocking("OpenVPN", "tun0")}},
      {"two products out of sight: the tunnel keeps its name, neither is called idle",
       Scene().link(tun0, kRoute).hidden(900, "openvpn").hidden(901, "vpnc"),
       {blocking("VPN tunnel (tun0)", "tun0")}},
      {"strongSwan's daemon, out of sight too, never holds a tunnel",
       Scene().link(tun0, kRoute).hidden(900, "openvpn").hidden(600, "charon"),
       {blocking("OpenVPN", "tun0"), idle("strongSwan")}},
      {"a program in sight that names no product holds the tunnel",
       Scene().link(tun0).run(2000, "my-tunnel", {}, {"tun0"}).hidden(900, "openvpn"),
       {beside("VPN tunnel (tun0)", "tun0"), idle("OpenVPN")}},
      {"openvpn's tunnel has no address yet",
       Scene()
           .link(of_kind(tunnel(5, "tun0", {}), "tun"))
           .run(900, "openvpn", {"--config", "c.conf"}, {"tun0"}),
       {idle("OpenVPN")}},
      {"openvpn holds a tunnel named for another product",
       Scene()
           .link(of_kind(tunnel(7, "proton0", {{10, 2, 0, 2}}), "tun"), kRoute)
           .run(900, "openvpn", {}, {"proton0"})
           .hidden(901, "protonvpn-app"),
       {blocking("Proton VPN", "proton0")}},

      // A ppp link is a VPN's only when its pppd shows it.
      {"a PPPoE line carries the default route",
       Scene().link(ppp0, kRoute).run(700, "pppd", pppoe).ppp_record("ppp0", 700),
       {}},
      {"a mobile modem's line, with no record",
       Scene().link(ppp0, kRoute).run(700, "pppd", {"/dev/ttyUSB0", "115200", "defaultroute"}),
       {}},
      {"PPTP: pppd's pty runs pptp",
       Scene()
           .link(ppp0, kRoute)
           .run(710, "pppd", {"call", "work"})
           .run(711, "pptp", {"gateway", "--nolaunchpppd"}, {}, 710),
       {blocking("VPN tunnel (ppp0)", "ppp0")}},
      {"L2TP: pppd with the pppol2tp plugin",
       Scene().link(ppp0, kRoute).run(720, "pppd", {"plugin", "pppol2tp.so", "pppol2tp", "7"}),
       {blocking("VPN tunnel (ppp0)", "ppp0")}},
      {"SSTP: sstpc started pppd",
       Scene()
           .link(ppp0)
           .run(730, "sstpc", {"gateway"})
           .run(731, "pppd", {"call", "office"}, {}, 730),
       {beside("VPN tunnel (ppp0)", "ppp0")}},
      {"openfortivpn started pppd",
       Scene()
           .link(ppp0, kRoute)
           .hidden(740, "openfortivpn", {"gateway:443"})
           .run(741, "pppd", {"38400", "noipdefault"}, {}, 740),
       {blocking("FortiClient VPN", "ppp0")}},
      {"DSL on ppp0 and PPTP on ppp1, told apart by pppd's records",
       Scene()
           .link(ppp0, kRoute)
           .link(ppp1)
           .run(700, "pppd", pppoe)
           .run(710, "pppd", {"call", "work"})
           .run(711, "pptp", {"gateway", "--nolaunchpppd"}, {}, 710)
           .ppp_record("ppp0", 700)
           .ppp_record("ppp1", 710),
       {beside("VPN tunnel (ppp1)", "ppp1")}},
      {"pppd names its link in its command line",
       Scene()
           .link(ppp0, kRoute)
           .link(ppp1)
           .run(700, "pppd", pppoe)
           .run(750, "pppd", {"plugin", "pppol2tp.so", "ifname", "ppp1"}),
       {beside("VPN tunnel (ppp1)", "ppp1")}},
      {"pppd names its link by unit",
       Scene().link(ppp1).run(750, "pppd", {"unit", "1", "plugin", "pppol2tp.so"}),
       {beside("VPN tunnel (ppp1)", "ppp1")}},
      {"two pppds and nothing tells which runs the line",
       Scene()
           .link(ppp0, kRoute)
           .run(700, "pppd", {"call", "dsl-provider"})
           .run(710, "pppd", {"call", "work"})
           .run(711, "pptp", {"gateway"}, {}, 710),
       {}},
      {"no pppd in sight", Scene().link(ppp0, kRoute), {}},

      // IPsec made of kernel policies has no link.
      {"strongSwan's policy takes all traffic",
       Scene().policies({{policy({0, 0, 0, 0}, 0)}}).table(220).hidden(600, "charon-systemd"),
       {blocking("strongSwan", "IPsec")}},
      {"Libreswan's policy takes all traffic",
       Scene().policies({{policy({0, 0, 0, 0}, 0)}}).hidden(600, "pluto"),
       {blocking("Libreswan", "IPsec")}},
      {"a policy that takes all traffic, no daemon in sight",
       Scene().policies({{policy({0, 0, 0, 0}, 0)}}),
       {blocking("VPN tunnel (IPsec)", "IPsec")}},
      {"policies for the two halves of the internet",
       Scene()
           .policies({{policy({0, 0, 0, 0}, 1), policy({128, 0, 0, 0}, 1)}})
           .hidden(600, "charon"),
       {blocking("strongSwan", "IPsec")}},
      {"a policy for one network only",
       Scene().policies({{policy({10, 10, 0, 0}, 16)}}).hidden(600, "charon"),
       {beside("strongSwan", "IPsec")}},
      {"policies that send nothing through IPsec, or only marked traffic",
       Scene()
           .policies({{policy({0, 0, 0, 0}, 0, false), policy({0, 0, 0, 0}, 0, true, true)}})
           .hidden(600, "charon"),
       {idle("strongSwan")}},
      {"policies out of sight, the route comes from strongSwan's table",
       Scene().policies(std::nullopt).table(220).hidden(600, "charon"),
       {blocking("strongSwan", "IPsec")}},
      {"policies out of sight, the route comes from the main table",
       Scene().policies(std::nullopt).hidden(600, "charon"),
       {idle("strongSwan")}},
      {"policies out of sight, strongSwan's table routes one network",
       Scene().policies(std::nullopt).strongswan_routes().hidden(600, "charon"),
       {beside("strongSwan", "IPsec")}},
      {"policies out of sight, strongSwan's table routes the internet",
       Scene().policies(std::nullopt).strongswan_routes().table(220).hidden(600, "charon"),
       {blocking("strongSwan", "IPsec")}},
      {"strongSwan's table routes a network, no daemon in sight",
       Scene().policies(std::nullopt).strongswan_routes(),
       {}},
      {"strongSwan runs with no policy", Scene().hidden(600, "charon"), {idle("strongSwan")}},

      // What must stay quiet.
      {"docker0",
       Scene().link(of_kind(lan(3, "docker0", {{172, 17, 0, 1}}), "bridge")).hidden(300, "dockerd"),
       {}},
      {"virbr0",
       Scene()
           .link(of_kind(lan(4, "virbr0", {{192, 168, 122, 1}}), "bridge"))
           .hidden(301, "libvirtd"),
       {}},
      {"veth", Scene().link(lan(10, "veth1a2b3c4", {{10, 200, 0, 1}})), {}},
      {"a VM's taps",
       Scene()
           .link(of_kind(lan(11, "vnet0", {}), "tap"))
           .link(of_kind(lan(12, "tap0", {}), "tap"))
           .run(302, "qemu-system-x86_64", {}, {"vnet0", "tap0"}),
       {}},
      {"tailscale0 carries the default route",
       Scene()
           .link(of_kind(tunnel(13, "tailscale0", {{100, 101, 102, 103}}), "tun"), kRoute)
           .run(303, "tailscaled", {}, {"tailscale0"}),
       {},
       {"100.101.102.103"}},
      {"a user's own tun that no program holds",
       Scene().link(stopped(tun0)).hidden(900, "openvpn"),
       {idle("OpenVPN")}},
      {"a user's own tun without an address",
       Scene().link(of_kind(tunnel(5, "tun0", {}), "tun")).run(2000, "my-tunnel", {}, {"tun0"}),
       {}},
  };
  // Compares whole lists, so order, severity, title and detail must all match.
  for (const Case& c : cases) {
    EXPECT_EQ(find_conflicts(c.tailscale_ips, c.scene.facts()), c.want) << c.why;
  }
}

// Worst severity first, then product names by byte order. "Open" sorts before "OpenVPN" because a
// prefix comes first.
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

// Entries are keyed by product. An equal or lower severity keeps the first detail, and only a
// worse one replaces it; the map never holds more than one entry for "X".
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

// With no conflicts, the result is a single passing row, not an empty list.
TEST(VpnChecks, NoConflictGivesOnePassingRow) {
  const auto rows = vpn_checks({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], make_check("vpn", "Network", "Other VPN software", CheckStatus::kPass,
                                "No other VPN is connected."));
}

// Each row's id is "vpn-" plus the product's slug. Blocking becomes kFail, warning kWarn and info
// kInfo, the input order is kept, and no row has a fix.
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

// Every letter is lowered, including non-ASCII ones, and each blank becomes its own hyphen ("a  b"
// becomes "a--b"). Parentheses and other characters are kept.
TEST(ProductSlug, LowerCasesFullyAndTurnsEachBlankIntoAHyphen) {
  EXPECT_EQ(product_slug("NordVPN"), "nordvpn");
  EXPECT_EQ(product_slug("a  b"), "a--b");
  EXPECT_EQ(product_slug("VPN tunnel (ÅÄÖ Сеть)"), "vpn-tunnel-(åäö-сеть)");
}

}  // namespace
}  // namespace tavilon
