/*
 * Tests network_info_from, which turns the default route's adapter, its gateway and the Tailscale
 * addresses into a NetworkInfo row. It also checks the empty row and its JSON when no default
 * interface exists. The helpers start from an up, running adapter and add link flags on top.
 */
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"

namespace tavilon {
namespace {

// Index 3 and the up and running flags are fixed; no link-type flag is set here.
Adapter adapter(std::string name, std::optional<std::string> friendly,
                std::optional<std::string> description, std::vector<Ipv4> ipv4) {
  Adapter a;
  a.index = 3;
  a.name = std::move(name);
  a.friendly_name = std::move(friendly);
  a.description = std::move(description);
  a.flag_up = a.running = true;
  a.ipv4 = std::move(ipv4);
  return a;
}

Adapter ethernet(Adapter a) {
  a.ethernet = true;
  a.broadcast = true;
  return a;
}

// A wireless adapter built here also carries the Ethernet and broadcast flags.
Adapter wireless(Adapter a) {
  a = ethernet(std::move(a));
  a.wireless = true;
  return a;
}

struct Case {
  const char* what;
  Adapter adapter;
  std::optional<Ipv4> gateway;
  NetworkInfo expected;
};

TEST(NetworkInfoFrom, KindsLabelsAndAddresses) {
  const std::vector<std::string> tailscale_ips = {"100.101.102.103", "fd7a:115c:a1e0::1"};
  // The interface label joins the friendly name and description with a space, so an empty friendly
  // name leaves a leading space. A label saying Wireless overrides Ethernet flags. Tailscale comes
  // from the label, one of tailscale_ips, or the name tailscale0, and each of these sets
  // viaTailscale. Another tunnel is plain Network, and the first IPv4 is taken whatever its range.
  const Case cases[] = {
      {"wired",
       ethernet(adapter("eth0", "Ethernet", "Intel(R) Ethernet", {{192, 168, 1, 20}})),
       Ipv4{192, 168, 1, 1},
       {"Ethernet Intel(R) Ethernet", "Ethernet", "192.168.1.20", "192.168.1.1", false}},
      {"wireless link",
       wireless(adapter("wlp2s0", std::nullopt, std::nullopt, {{10, 0, 0, 7}})),
       Ipv4{10, 0, 0, 1},
       {"wlp2s0", "Wi-Fi", "10.0.0.7", "10.0.0.1", false}},
      {"label says wireless on an Ethernet link",
       ethernet(adapter("eth1", "", "Wireless Adapter", {{10, 0, 0, 8}})),
       std::nullopt,
       {" Wireless Adapter", "Wi-Fi", "10.0.0.8", std::nullopt, false}},
      {"Tailscale by label",
       wireless(adapter("x0", "Tailscale", std::nullopt, {{10, 1, 1, 1}})),
       std::nullopt,
       {"Tailscale", "Tailscale", "10.1.1.1", std::nullopt, true}},
      {"Tailscale by address",
       ethernet(adapter("tun0", std::nullopt, std::nullopt, {{100, 101, 102, 103}})),
       std::nullopt,
       {"tun0", "Tailscale", "100.101.102.103", std::nullopt, true}},
      {"Tailscale's link by name",
       adapter("tailscale0", std::nullopt, std::nullopt, {}),
       std::nullopt,
       {"tailscale0", "Tailscale", std::nullopt, std::nullopt, true}},
      {"another VPN's tunnel",
       adapter("tun0", "OpenVPN", std::nullopt, {{10, 8, 0, 2}}),
       std::nullopt,
       {"OpenVPN", "Network", "10.8.0.2", std::nullopt, false}},
      {"first address whatever its range",
       ethernet(adapter("eth0", std::nullopt, std::nullopt, {{169, 254, 3, 4}, {10, 0, 0, 5}})),
       std::nullopt,
       {"eth0", "Ethernet", "169.254.3.4", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(network_info_from(tailscale_ips, c.adapter, c.gateway), c.expected) << c.what;
  }
}

// With no adapter the given gateway is dropped, and every member is empty, null or false.
TEST(NetworkInfoFrom, NoDefaultInterfaceGivesTheEmptyRecord) {
  const NetworkInfo info = network_info_from({}, std::nullopt, Ipv4{192, 168, 1, 1});
  EXPECT_EQ(info, NetworkInfo{});
  std::string out;
  JsonWriter w(out);
  serialize_network_info(w, info);
  EXPECT_EQ(out,
            R"({"interface":"","kind":"","localIp":null,"gatewayIp":null,"viaTailscale":false})");
}

}  // namespace
}  // namespace tavilon
