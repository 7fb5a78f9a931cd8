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
