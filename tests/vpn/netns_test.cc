// The real Linux readers, inside a network namespace the test runner made for this program.
#include "support/netns.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <sstream>

#include "platform/ipsec.h"
#include "platform/processes.h"
#include "vpn/vpn.h"

namespace tavilon {
namespace {

using testing::ip;
using testing::NamedProcess;
using testing::TunLink;

using VpnNamespace = testing::NamespaceTest;

// Returns a pointer into `list` for the first conflict whose product matches exactly, or nullptr
// when none does; the pointer stays valid only while that vector lives, so callers keep `found` in
// a local for the whole test.
const Conflict* find_product(const std::vector<Conflict>& list, const std::string& product) {
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const Conflict& c) { return c.product == product; });
  return it == list.end() ? nullptr : &*it;
}

// Starts one program whose name fits the kernel's 15-byte command name and one whose name does
// not, then checks that read_process_names reports both whole, sorted and without repeats.
TEST_F(VpnNamespace, ProcessNamesIncludeARunningProgram) {
  const NamedProcess program("openvpn");
  const NamedProcess long_name("openvpn3-service-client");
  ASSERT_TRUE(program.ok() && long_name.ok());
  const auto names = read_process_names();
  // binary_search gives a meaningful answer only on a sorted range; the is_sorted check below
  // confirms that, so a miss here with is_sorted passing means the name really is absent.
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "openvpn"));
  // The command name is cut at 15 bytes; the executable's file name is whole.
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "openvpn3-service-client"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // On a sorted list, adjacent_find finds equal neighbours, so end() here means no name is listed
  // twice.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// A tun link that is up, has an address and carries the default route, next to a process named
// like the product's daemon, must become a blocking NordVPN conflict and a failing check row.
TEST_F(VpnNamespace, TunnelCarryingTheDefaultRouteIsBlocking) {
  const TunLink link("nordlynx", false);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(ip("addr add 10.5.0.2/16 dev nordlynx"));
  ASSERT_TRUE(ip("link set nordlynx up"));
  ASSERT_TRUE(ip("route add default dev nordlynx"));
  const NamedProcess daemon("nordvpnd");
  ASSERT_TRUE(daemon.ok());

  const auto found = detect_conflicts({});
  const Conflict* nord = find_product(found, "NordVPN");
  ASSERT_NE(nord, nullptr);
  EXPECT_EQ(nord->severity, Severity::kBlocking);
  EXPECT_EQ(nord->detail,
            "It's connected and sends all of this computer's internet traffic through nordlynx. "
            "Running it together with Tavilon will break one or both. Disconnect it first, or "
            "ask your IT team.");
  // front() is safe only because the ASSERT above already proved `found` is not empty.
  EXPECT_EQ(found.front().product, "NordVPN");  // the worst comes first

  // Row ids come from the product names, lowercased with spaces turned into dashes and "vpn-" in
  // front: "NordVPN" gives "vpn-nordvpn", and "VPN tunnel (tun7)" gives "vpn-vpn-tunnel-(tun7)".
  const auto rows = vpn_checks(found);
  const auto row =
      std::find_if(rows.begin(), rows.end(), [](const Check& c) { return c.id == "vpn-nordvpn"; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->status, CheckStatus::kFail);
  EXPECT_EQ(row->title, "NordVPN");
}

// lan0, a tap, carries the ordinary default route; tun7 and proton0 are up beside it without
// carrying it; tun9 is up but has no carrier.
TEST_F(VpnNamespace, TunnelBesideTheDefaultRouteWarnsAndProgramsAreInfo) {
  const TunLink wire("lan0", true);
  const TunLink tunnel("tun7", false);
  const TunLink proton("proton0", true);
  ASSERT_TRUE(wire.ok() && tunnel.ok() && proton.ok());
  ASSERT_TRUE(ip("addr add 192.168.50.10/24 dev lan0") && ip("link set lan0 up"));
  ASSERT_TRUE(ip("route add default via 192.168.50.1 dev lan0"));
  ASSERT_TRUE(ip("addr add 10.8.0.2/24 dev tun7") && ip("link set tun7 up"));
  ASSERT_TRUE(ip("addr add 100.100.1.1/24 dev proton0") && ip("link set proton0 up"));
  // No program holds this one, so it has no carrier: not connected.
  ASSERT_TRUE(ip("tuntap add dev tun9 mode tun") && ip("addr add 10.9.0.2/24 dev tun9") &&
              ip("link set tun9 up"));
  // This openvpn holds no tunnel descriptor, so it is expected only as information.
  const NamedProcess program("openvpn");
  ASSERT_TRUE(program.ok());

  const auto found = detect_conflicts({});
  const Conflict* tun7 = find_product(found, "VPN tunnel (tun7)");
  ASSERT_NE(tun7, nullptr);
  EXPECT_EQ(tun7->severity, Severity::kWarning);
  EXPECT_EQ(tun7->detail,
            "It's connected on tun7. It may change routes or DNS while Tavilon is connected. If "
            "something stops loading, disconnect it.");
  const Conflict* proton_vpn = find_product(found, "Proton VPN");
  ASSERT_NE(proton_vpn, nullptr);
  EXPECT_EQ(proton_vpn->severity, Severity::kWarning);
  EXPECT_EQ(proton_vpn->detail,
            "It's connected on proton0 and uses the 100.64.0.0/10 range that Tailscale also "
            "uses. Some addresses may not be reachable.");
  const Conflict* openvpn = find_product(found, "OpenVPN");
  ASSERT_NE(openvpn, nullptr);
  EXPECT_EQ(openvpn->severity, Severity::kInfo);
  // tun9 has no carrier and lan0 carries the plain default route, so neither may be listed as a
  // tunnel.
  EXPECT_EQ(find_product(found, "VPN tunnel (tun9)"), nullptr);
  EXPECT_EQ(find_product(found, "VPN tunnel (lan0)"), nullptr);

  // Warnings before information, each group by product.
  const auto at = [&](const Conflict* c) { return c - found.data(); };
  // Positions come from pointer differences against found.data(). Proton VPN ("P") sorts before
  // the tun7 row ("V") within the warnings, and OpenVPN comes last even though "O" sorts first,
  // because information follows warnings.
  EXPECT_LT(at(proton_vpn), at(tun7));
  EXPECT_LT(at(tun7), at(openvpn));

  const auto rows = vpn_checks(found);
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [](const Check& c) { return c.id == "vpn-vpn-tunnel-(tun7)"; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->status, CheckStatus::kWarn);
}

// tailscale0 carries the default route, and tun3's only address is the one passed to
// detect_conflicts; neither may be reported, and a program whose name merely contains "openvpn"
// must not make anything blocking.
TEST_F(VpnNamespace, TailscaleLinkAndAddressesAreNotConflicts) {
  const TunLink own("tailscale0", false);
  const TunLink other("tun3", false);
  ASSERT_TRUE(own.ok() && other.ok());
  ASSERT_TRUE(ip("addr add 100.101.102.103/32 dev tailscale0") && ip("link set tailscale0 up"));
  ASSERT_TRUE(ip("route add default dev tailscale0"));
  ASSERT_TRUE(ip("addr add 100.70.0.9/32 dev tun3") && ip("link set tun3 up"));
  const NamedProcess helper("tailscale-openvpn");
  ASSERT_TRUE(helper.ok());

  const auto found = detect_conflicts({"100.70.0.9"});
  EXPECT_EQ(find_product(found, "VPN tunnel (tailscale0)"), nullptr);
  EXPECT_EQ(find_product(found, "VPN tunnel (tun3)"), nullptr);
  for (const Conflict& c : found) EXPECT_NE(c.severity, Severity::kBlocking) << c.product;
}

// Takes back what a test added to its namespace beside links: IPsec policies and the rule to
// table 220. Made only in a test's body, which runs only in a namespace of its own.
struct NamespaceCleanup {
  // Runs even when an ASSERT leaves the test body early, so a policy or rule cannot carry over
  // into the next test. The results of ip are ignored because a test that added no rule makes the
  // delete fail.
  ~NamespaceCleanup() {
    ip("xfrm policy flush");
    ip("rule del pref 220");
  }
};

// The product's row says that all internet traffic goes through `name`.
void expect_blocking(const std::vector<Conflict>& found, const std::string& product,
                     const std::string& name) {
  // An ASSERT here leaves only this helper; the calling test keeps running after the failure is
  // recorded.
  const Conflict* conflict = find_product(found, product);
  ASSERT_NE(conflict, nullptr) << product;
  EXPECT_EQ(conflict->severity, Severity::kBlocking);
  EXPECT_EQ(conflict->detail,
            "It's connected and sends all of this computer's internet traffic through " + name +
                ". Running it together with Tavilon will break one or both. Disconnect it first, "
                "or ask your IT team.");
}

// An ordinary line on lan0 that carries the default route.
bool wired_line() {
  // The && chain stops at the first failed command, so false can mean a half-built line. lan0 must
  // already exist as a link.
  return ip("addr add 192.168.50.10/24 dev lan0") && ip("link set lan0 up") &&
         ip("route add default via 192.168.50.1 dev lan0");
}

// The client is started holding tun0's descriptor, and read_processes must report its parent, the
// kernel's truncated name, the full file name and its argv.
TEST_F(VpnNamespace, ProcessesShowTheirParentCommandLineAndHeldTunnels) {
  const TunLink link("tun0", false);
  ASSERT_TRUE(link.ok());
  const NamedProcess client("openvpn3-service-client", {"--config", "c.conf"}, link.fd());
  ASSERT_TRUE(client.ok());
  const auto processes = read_processes();
  const auto it = std::find_if(processes.begin(), processes.end(),
                               [&](const Process& p) { return p.pid == client.pid(); });
  ASSERT_NE(it, processes.end());
  EXPECT_EQ(it->parent, ::getpid());
  EXPECT_EQ(it->name, "openvpn3-servic");  // the system cuts it at 15 bytes
  EXPECT_EQ(it->file_name, "openvpn3-service-client");
  EXPECT_EQ(it->args, (std::vector<std::string>{"openvpn3-service-client", "--config", "c.conf"}));

  EXPECT_EQ(read_held_links(client.pid()), std::vector<std::string>{"tun0"});
  // This test process still holds link.fd() as well, so it is reported as holding tun0 too.
  EXPECT_EQ(read_held_links(::getpid()), std::vector<std::string>{"tun0"});
  const NamedProcess other("openvpn");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(read_held_links(other.pid()), std::vector<std::string>{});
  // INT_MAX is above any pid, so nullopt marks a process that cannot be read, as distinct from the
  // empty list for a process that holds nothing.
  EXPECT_EQ(read_held_links(INT_MAX), std::nullopt);  // no such process
}

// The tunnel and the OpenVPN process that holds it must merge into one blocking OpenVPN row, with
// no separate generic tunnel row.
TEST_F(VpnNamespace, OpenVpnHoldingTheTunnelOfAllTrafficIsOneBlockingRow) {
  const TunLink wire("lan0", true);
  const TunLink tunnel("tun0", false);
  ASSERT_TRUE(wire.ok() && tunnel.ok() && wired_line());
  // OpenVPN's def1 form: two halves that outrank the default route without replacing it.
  ASSERT_TRUE(ip("addr add 10.8.0.6/24 dev tun0") && ip("link set tun0 up"));
  ASSERT_TRUE(ip("route add 0.0.0.0/1 dev tun0") && ip("route add 128.0.0.0/1 dev tun0"));
  const NamedProcess openvpn("openvpn", {"--config", "client.conf"}, tunnel.fd());
  ASSERT_TRUE(openvpn.ok());

  const auto found = detect_conflicts({});
  EXPECT_EQ(find_product(found, "VPN tunnel (tun0)"), nullptr);
  expect_blocking(found, "OpenVPN", "tun0");
}

// ppp0 carries the default route and ppp1 does not. Only ppp1 is expected, as a warning, and
// nothing may be blocking.
TEST_F(VpnNamespace, APppLinkIsAVpnOnlyWhenItsPppdShowsIt) {
  const TunLink line("ppp0", false);
  const TunLink vpn("ppp1", false);
  ASSERT_TRUE(line.ok() && vpn.ok());
  ASSERT_TRUE(ip("addr add 203.0.113.7/32 dev ppp0") && ip("link set ppp0 up") &&
              ip("route add default dev ppp0"));
  ASSERT_TRUE(ip("addr add 10.0.0.9/32 dev ppp1") && ip("link set ppp1 up"));
  // The two pppd processes differ only in their plugin arguments and in the ifname they name, so
  // those are what separate ppp0 from ppp1 in the expectations below.
  const NamedProcess dsl("pppd", {"plugin", "rp-pppoe.so", "nic-lan0", "ifname", "ppp0"});
  const NamedProcess l2tp("pppd", {"plugin", "pppol2tp.so", "pppol2tp", "7", "ifname", "ppp1"});
  ASSERT_TRUE(dsl.ok() && l2tp.ok());

  const auto found = detect_conflicts({});
  EXPECT_EQ(find_product(found, "VPN tunnel (ppp0)"), nullptr);
  const Conflict* conflict = find_product(found, "VPN tunnel (ppp1)");
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(*conflict, (Conflict{"VPN tunnel (ppp1)", Severity::kWarning,
                                 "It's connected on ppp1. It may change routes or DNS while "
                                 "Tavilon is connected. If something stops loading, disconnect "
                                 "it."}));
  for (const Conflict& c : found) EXPECT_NE(c.severity, Severity::kBlocking) << c.product;
}

// With no link of its own, a policy sending every outgoing destination through an ESP tunnel, plus
// charon-systemd running, must give a blocking strongSwan row that names "IPsec".
TEST_F(VpnNamespace, StrongSwanPolicyForAllTrafficIsBlocking) {
  const NamespaceCleanup cleanup;
  const TunLink wire("lan0", true);
  ASSERT_TRUE(wire.ok() && wired_line());
  // strongSwan's IKEv2 form: no link of its own, a policy for everything outgoing.
  ASSERT_TRUE(
      ip("xfrm policy add src 10.1.0.5/32 dst 0.0.0.0/0 dir out priority 100 tmpl src "
         "192.168.50.10 dst 192.168.50.1 proto esp reqid 1 mode tunnel"));
  const NamedProcess charon("charon-systemd");
  ASSERT_TRUE(charon.ok());

  expect_blocking(detect_conflicts({}), "strongSwan", "IPsec");
}

TEST_F(VpnNamespace, IpsecPoliciesAsTheKernelHasThem) {
  const NamespaceCleanup cleanup;
  // value() needs the read to succeed even when the kernel holds no policies at all.
  EXPECT_EQ(read_ipsec_policies().value(), std::vector<IpsecPolicy>{});
  const std::string tmpl = " tmpl src 192.0.2.1 dst 192.0.2.2 proto esp reqid 1 mode tunnel";
  ASSERT_TRUE(ip("xfrm policy add dst 0.0.0.0/0 dir out" + tmpl));
  ASSERT_TRUE(ip("xfrm policy add dst 10.10.0.0/16 dir out mark 0x1 mask 0xff" + tmpl));
  ASSERT_TRUE(ip("xfrm policy add dst 192.168.7.0/24 dir out action block"));
  ASSERT_TRUE(ip("xfrm policy add dst 172.16.0.0/12 dir out"));  // let through as it is
  ASSERT_TRUE(ip("xfrm policy add dst 0.0.0.0/0 dir in" + tmpl));
  ASSERT_TRUE(
      ip("xfrm policy add dst ::/0 dir out tmpl src 2001:db8::1 dst 2001:db8::2 proto "
         "esp reqid 2 mode tunnel"));
  const auto policies = read_ipsec_policies();
  ASSERT_TRUE(policies.ok()) << policies.error();
  // Only four of the six policies are expected: the inbound one and the IPv6 one are left out.
  // Tracing the expectations, the third field is true exactly for the policies that have a tmpl,
  // and the fourth only for the one with a mark.
  EXPECT_THAT(*policies,
              ::testing::UnorderedElementsAre(IpsecPolicy{{0, 0, 0, 0}, 0, true, false},
                                              IpsecPolicy{{10, 10, 0, 0}, 16, true, true},
                                              IpsecPolicy{{192, 168, 7, 0}, 24, false, false},
                                              IpsecPolicy{{172, 16, 0, 0}, 12, false, false}));
}

// What an ordinary user's scan finds while `programs` run as root, each holding `tun` open:
// root's programs show such a user neither their open files nor the IPsec policies. It all
// runs in a PID namespace of its own, where only these programs are in sight. Nothing where
// that namespace or another user cannot be had.
std::optional<std::vector<Conflict>> detect_as_another_user(
    const std::vector<std::string>& programs, int tun) {
  // The pipe carries the scan's text back. The process tree is outer, which unshares; first, which
  // becomes the new PID namespace's first process; the programs it starts; and user, which scans
  // with fewer rights.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t outer = ::fork();
  if (outer == 0) {
    // CLONE_NEWPID affects only the children created afterwards, hence the fork below. CLONE_NEWNS
    // gives a mount namespace of its own, so the /proc mount does not replace the caller's.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(1);
    const pid_t first = ::fork();  // the namespace's first process, which sees only its own
    if (first == 0) {
      // A proc mount shows the PID namespace of the process that mounts it, so the scan sees only
      // this namespace's processes.
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(1);
      }
      std::vector<std::unique_ptr<NamedProcess>> running;
      for (const std::string& name : programs) {
        // Each program gets `tun`, so each holds the tunnel while the scan runs.
        running.push_back(std::make_unique<NamedProcess>(name, std::vector<std::string>{}, tun));
      }
      const pid_t user = ::fork();
      if (user == 0) {
        ::close(tun);
        // Supplementary groups and the group id are dropped while still privileged; once setresuid
        // gives up root, the later calls would fail.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
          ::_exit(1);
        }
        std::ostringstream text;
        for (const Conflict& c : detect_conflicts({})) {
          // Each conflict becomes one tab-separated line, for example "OpenVPN\tN\tIt's
          // connected…". The trailing "end" lets the reader tell a finished scan from a child that
          // died partway.
          text << c.product << '\t' << static_cast<int>(c.severity) << '\t' << c.detail << '\n';
        }
        text << "end\n";
        const std::string bytes = text.str();
        // Success only when the whole text went out in one write.
        const bool written =
            ::write(out[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(written ? 0 : 1);
      }
      ::waitpid(user, nullptr, 0);
      // Destroying the NamedProcess objects stops the programs before this namespace's first
      // process exits.
      running.clear();
      ::_exit(0);
    }
    ::close(out[1]);
    ::waitpid(first, nullptr, 0);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // read returns 0 only after every write end is closed: this process's and outer's by close, and
  // first's and user's when they exit.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  ::waitpid(outer, nullptr, 0);

  std::vector<Conflict> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Reaching "end" is the only way to return a list; a child that failed at unshare, mount or
    // the identity change writes nothing and gives nullopt.
    if (line == "end") return found;
    const size_t tab = line.find('\t');
    const size_t second = line.find('\t', tab + 1);
    // A line with fewer than two tabs, including one with none, ends up with npos here and rejects
    // the whole output.
    if (second == std::string::npos) return std::nullopt;
    const int severity = std::stoi(line.substr(tab + 1, second - tab - 1));
    found.push_back(
        Conflict{line.substr(0, tab), static_cast<Severity>(severity), line.substr(second + 1)});
  }
  // Output that stops before "end" counts as no answer.
  return std::nullopt;
}

// As another user, root's OpenVPN tunnel must still be blocking through its routes, and strongSwan
// must rise from information to warning to blocking as its routes in table 220 grow.
TEST_F(VpnNamespace, WhatAnotherUserSeesOfRootsVpns) {
  const NamespaceCleanup cleanup;
  const TunLink wire("lan0", true);
  const TunLink tunnel("tun0", false);
  ASSERT_TRUE(wire.ok() && tunnel.ok() && wired_line());
  ASSERT_TRUE(ip("addr add 10.8.0.6/24 dev tun0") && ip("link set tun0 up"));
  ASSERT_TRUE(ip("route add 0.0.0.0/1 dev tun0") && ip("route add 128.0.0.0/1 dev tun0"));

  // OpenVPN's tun, its holder out of sight; strongSwan's daemon beside it holds no tunnel.
  auto found = detect_as_another_user({"openvpn", "charon-systemd"}, tunnel.fd());
  // nullopt means the namespace or the other user could not be set up here, so the test skips
  // rather than fails.
  if (!found) GTEST_SKIP() << "no PID namespace or no other user here";
  EXPECT_EQ(find_product(*found, "VPN tunnel (tun0)"), nullptr);
  expect_blocking(*found, "OpenVPN", "tun0");
  const Conflict* strongswan = find_product(*found, "strongSwan");
  ASSERT_NE(strongswan, nullptr);
  EXPECT_EQ(strongswan->severity, Severity::kInfo);

  // strongSwan's policy is out of sight, but its routes, from its own table, are not: a tunnel
  // for one network, then one for the internet.
  ASSERT_TRUE(ip("route del 0.0.0.0/1 dev tun0") && ip("route del 128.0.0.0/1 dev tun0"));
  ASSERT_TRUE(
      ip("xfrm policy add src 10.1.0.5/32 dst 10.20.0.0/16 dir out tmpl src "
         "192.168.50.10 dst 192.168.50.1 proto esp reqid 1 mode tunnel"));
  ASSERT_TRUE(ip("route add 10.20.0.0/16 via 192.168.50.1 dev lan0 src 192.168.50.10 table 220") &&
              ip("rule add pref 220 lookup 220"));
  found = detect_as_another_user({"charon-systemd"}, tunnel.fd());
  ASSERT_TRUE(found.has_value());
  strongswan = find_product(*found, "strongSwan");
  ASSERT_NE(strongswan, nullptr);
  EXPECT_EQ(strongswan->severity, Severity::kWarning);

  ASSERT_TRUE(
      ip("xfrm policy add src 10.1.0.5/32 dst 0.0.0.0/0 dir out tmpl src "
         "192.168.50.10 dst 192.168.50.1 proto esp reqid 1 mode tunnel"));
  // A default route in table 220 covers the whole internet, and is expected to turn strongSwan
  // blocking.
  ASSERT_TRUE(ip("route add default via 192.168.50.1 dev lan0 src 192.168.50.10 table 220"));
  found = detect_as_another_user({"charon-systemd"}, tunnel.fd());
  ASSERT_TRUE(found.has_value());
  expect_blocking(*found, "strongSwan", "IPsec");
}

// read_default_route reports the table where the default was found: first the main table, 254,
// then table 220 once a rule at pref 220 is consulted ahead of it.
TEST_F(VpnNamespace, DefaultRouteNamesItsTable) {
  const NamespaceCleanup cleanup;
  const TunLink wire("lan0", true);
  ASSERT_TRUE(wire.ok() && wired_line());
  EXPECT_EQ(read_default_route().value().table, 254u);  // the main table
  ASSERT_TRUE(ip("route add default via 192.168.50.2 dev lan0 table 220") &&
              ip("rule add pref 220 lookup 220"));
  EXPECT_EQ(read_default_route().value().table, 220u);
}

}  // namespace
}  // namespace tavilon
