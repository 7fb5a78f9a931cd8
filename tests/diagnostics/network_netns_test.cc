// The active network interface read from real links and routes, inside a network namespace
// the test runner made for this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "diagnostics/diagnostics.h"
#include "support/netns.h"

namespace tavilon {
namespace {

using testing::ip;
using testing::TunLink;

using NetworkNamespace = testing::NamespaceTest;

TEST_F(NetworkNamespace, NoRouteGivesTheEmptyRecord) {
  EXPECT_FALSE(read_default_route().ok());
  EXPECT_EQ(read_network_info({}), NetworkInfo{});
}

TEST_F(NetworkNamespace, WiredLinkWithGateway) {
  const TunLink wire("lan0", true);  // a tap link speaks Ethernet
  ASSERT_TRUE(wire.ok());
  ASSERT_TRUE(ip("addr add 192.168.50.10/24 dev lan0") && ip("addr add 192.168.60.10/24 dev lan0"));
  ASSERT_TRUE(ip("link set lan0 up") && ip("route add default via 192.168.50.1 dev lan0"));
  EXPECT_EQ(read_network_info({}),
            (NetworkInfo{"lan0", "Ethernet", "192.168.50.10", "192.168.50.1", false}));

  // An alias is the link's friendly name.
  ASSERT_TRUE(ip("link set dev lan0 alias 'Wired connection 1'"));
  EXPECT_EQ(read_network_info({}).interface, "Wired connection 1");
}

TEST_F(NetworkNamespace, RouteThroughTailscale) {
  const TunLink own("tailscale0", false);
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(ip("addr add 100.101.102.103/32 dev tailscale0") && ip("link set tailscale0 up"));
  ASSERT_TRUE(ip("route add default dev tailscale0"));
  EXPECT_EQ(read_network_info({"100.101.102.103"}),
            (NetworkInfo{"tailscale0", "Tailscale", "100.101.102.103", std::nullopt, true}));
}

TEST_F(NetworkNamespace, TunnelOfAnotherVpn) {
  const TunLink tunnel("tun0", false);
  ASSERT_TRUE(tunnel.ok());
  ASSERT_TRUE(ip("addr add 10.8.0.2/24 dev tun0") && ip("link set tun0 up"));
  ASSERT_TRUE(ip("route add default dev tun0"));
  const auto adapters = read_adapters();
  ASSERT_TRUE(adapters.ok());
  const auto route = read_default_route();
  ASSERT_TRUE(route.ok());
  EXPECT_FALSE(route->gateway.has_value());
  bool seen = false;
  for (const Adapter& a : *adapters) {
    if (a.name != "tun0") continue;
    seen = true;
    EXPECT_EQ(a.index, route->index);
    EXPECT_TRUE(a.flag_up && a.running && a.point_to_point);
    EXPECT_FALSE(a.broadcast || a.loopback || a.ethernet || a.wireless);
    EXPECT_EQ(a.link_kind, "tun");
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(read_network_info({}),
            (NetworkInfo{"tun0", "Network", "10.8.0.2", std::nullopt, false}));
}

TEST_F(NetworkNamespace, ChangesAreToldOnceAndOnlyWhenTheyCome) {
  const TunLink tunnel("tun7", false);
  ASSERT_TRUE(tunnel.ok());
  NetworkChanges changes;
  EXPECT_TRUE(changes.changed()) << "the first ask: nothing was read before";
  EXPECT_FALSE(changes.changed());
  const struct {
    const char* what;
    std::string command;
  } rows[] = {
      {"a link's state", "link set tun7 up"},
      {"an address", "addr add 10.20.0.2/24 dev tun7"},
      {"a route", "route add default via 10.20.0.1 dev tun7"},
      {"a rule", "rule add from 10.20.0.2 lookup 52"},
      {"a route in another table", "route add default dev tun7 table 52"},
      {"an alias", "link set dev tun7 alias 'Wired connection 1'"},
      {"an address gone", "addr del 10.20.0.2/24 dev tun7"},
      {"a link", "tuntap add mode tun name tun8"},
      {"a link gone", "tuntap del mode tun name tun8"},
      {"a link down", "link set tun7 down"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(ip(row.command)) << row.what;
    EXPECT_TRUE(changes.changed()) << row.what;
    EXPECT_FALSE(changes.changed()) << row.what << ", asked again";
  }
}

// The reader keeps its last read until the system says the network changed: after every kind
// of change it must show what a fresh read shows, and without a change it must not read.
TEST_F(NetworkNamespace, ReaderFollowsEveryChangeAndReadsOnlyThen) {
  int reads = 0;
  NetworkInfoReader reader([&reads] {
    ++reads;
    return read_default_interface();
  });
  const TunLink wire("lan0", true);
  const TunLink tunnel("tun9", false);
  ASSERT_TRUE(wire.ok() && tunnel.ok());
  ASSERT_TRUE(ip("addr add 192.168.50.10/24 dev lan0") && ip("link set lan0 up"));
  const struct {
    const char* what;
    std::vector<std::string> commands;
    NetworkInfo expected;
  } rows[] = {
      {"no route yet", {}, NetworkInfo{}},
      {"a default route",
       {"route add default via 192.168.50.1 dev lan0"},
       {"lan0", "Ethernet", "192.168.50.10", "192.168.50.1", false}},
      {"another gateway",
       {"route replace default via 192.168.50.254 dev lan0"},
       {"lan0", "Ethernet", "192.168.50.10", "192.168.50.254", false}},
      {"an alias",
       {"link set dev lan0 alias 'Wired connection 1'"},
       {"Wired connection 1", "Ethernet", "192.168.50.10", "192.168.50.254", false}},
      {"a new first address",
       {"addr add 192.168.60.10/24 dev lan0", "addr del 192.168.50.10/24 dev lan0",
        "route replace default via 192.168.60.1 dev lan0"},
       {"Wired connection 1", "Ethernet", "192.168.60.10", "192.168.60.1", false}},
      {"a route through a tunnel by a rule",
       {"addr add 10.8.0.2/24 dev tun9", "link set tun9 up", "route add default dev tun9 table 52",
        "rule add to 8.8.8.8 lookup 52"},
       {"tun9", "Network", "10.8.0.2", std::nullopt, false}},
      {"the rule gone",
       {"rule del to 8.8.8.8 lookup 52"},
       {"Wired connection 1", "Ethernet", "192.168.60.10", "192.168.60.1", false}},
      {"the link down", {"link set lan0 down"}, NetworkInfo{}},
  };
  for (const auto& row : rows) {
    for (const std::string& command : row.commands) ASSERT_TRUE(ip(command)) << command;
    const int before = reads;
    EXPECT_EQ(reader.read({}), row.expected) << row.what;
    EXPECT_EQ(reader.read({}), read_network_info({})) << row.what << ": a fresh read differs";
    // Nothing changed since: the next asks are answered from the last read, unless that found
    // no network, which is read again each time.
    const int after_change = reads;
    EXPECT_GE(after_change, before + 1) << row.what;
    reader.read({});
    EXPECT_EQ(reads, row.expected == NetworkInfo{} ? after_change + 1 : after_change) << row.what;
  }
}

TEST_F(NetworkNamespace, ReaderTakesTheTailscaleAddressesOfEachAsk) {
  const TunLink own("tailscale0", false);
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(ip("addr add 100.101.102.103/32 dev tailscale0") && ip("link set tailscale0 up"));
  ASSERT_TRUE(ip("link set tailscale0 name ts9"));
  ASSERT_TRUE(ip("route add default dev ts9"));
  NetworkInfoReader reader;
  EXPECT_FALSE(reader.read({}).via_tailscale);
  EXPECT_TRUE(reader.read({"100.101.102.103"}).via_tailscale);
  EXPECT_FALSE(reader.read({"100.64.0.1"}).via_tailscale);
}

// The resolver asks a name server that never answers (its packets go into a tun link nobody
// reads); the probe must give up at its own limit, not the resolver's.
TEST_F(NetworkNamespace, ProbeGivesUpWhileTheNameIsStillBeingResolved) {
  const TunLink sink("sink0", false);
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(ip("addr add 10.99.0.2/24 dev sink0") && ip("link set sink0 up"));
  ASSERT_TRUE(ip("route add default dev sink0"));
  char dir[] = "/tmp/tavilon-resolv-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  std::ofstream(conf) << "nameserver 10.99.0.53\noptions timeout:30 attempts:1\n";
  // The runner gave this process a mount namespace of its own, so this stays here.
  if (std::system(("mount --bind " + conf + " /etc/resolv.conf").c_str()) != 0) {
    std::remove(conf.c_str());
    ::rmdir(dir);
    GTEST_SKIP() << "cannot put a resolver configuration in place";
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_tcp_within("control.tavilon.test:443", std::chrono::milliseconds(300)));
  // Far below the resolver's own 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  std::system("umount /etc/resolv.conf");
  std::remove(conf.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tavilon
