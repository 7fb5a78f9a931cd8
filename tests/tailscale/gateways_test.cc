/*
 * Tests how a status's peer map becomes gateway entries and how peers are looked up in it.
 * build_gateway fills each entry field from one Peer, using peer_display_name for the name and
 * seen_last for the last-seen time. list_gateways keeps only peers that peer_offers_exit_node
 * accepts, then sorts them online first and by lower-cased name. The lookups find_exit_node_peer
 * and find_peer, and collect_sorted_peers, return pointers into the status rather than copies. The
 * helpers below build peers that offer an exit node, and key the map by input position so a test
 * can reach any peer again.
 */
#include "tailscale/gateways.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tailscale/peer.h"

namespace tavilon {
namespace {

// Sets exit_node_option so the peer passes list_gateways' filter without any allowed IPs; online
// defaults to true, so the sort tests only pass it when they need an offline peer.
Peer gateway(std::string id, std::string host, bool online = true) {
  Peer p;
  p.id = std::move(id);
  p.host_name = std::move(host);
  p.online = online;
  p.exit_node_option = true;
  return p;
}

// Keys are "key0", "key1" and so on in list order, which lets tests reach the i-th peer with
// at("key" + i); emplace makes the map present even for an empty list, unlike a default Status.
Status with_peers(const std::vector<Peer>& peers) {
  Status s;
  s.peer.emplace();
  for (size_t i = 0; i < peers.size(); ++i) (*s.peer)["key" + std::to_string(i)] = peers[i];
  return s;
}

// Reduces entries to their names so a whole list order fits in one expectation.
std::vector<std::string> names(const std::vector<GatewayEntry>& list) {
  std::vector<std::string> out;
  for (const GatewayEntry& g : list) out.push_back(g.name);
  return out;
}

// The "localhost" host name gives way to the first DNS label, the DNS name loses its trailing dot,
// the IPv4 address is chosen over the IPv6 one listed before it, and city and country are joined.
TEST(GatewaysTest, BuildsEntryFromPeer) {
  Peer p = gateway("nGW", "localhost");
  p.dns_name = "build-box.tail1a2b3c.ts.net.";
  p.os = "windows";
  p.tailscale_ips = {"fd7a:115c:a1e0::7", "100.64.0.7"};
  p.exit_node = true;
  p.last_seen = "2026-12-13T07:58:01Z";
  p.location = Location{"France", "FR", "Lyon"};
  const GatewayEntry g = build_gateway(p);
  EXPECT_EQ(g, (GatewayEntry{"nGW", "build-box", "build-box.tail1a2b3c.ts.net", "windows",
                             "100.64.0.7", true, true, "2026-12-13T07:58:01Z", "Lyon, France"}));
}

// Only an exact "localhost" or an empty host name falls back to the DNS name up to its first dot;
// a DNS name without dots is used whole, and any other host name wins.
TEST(GatewaysTest, DisplayNameFallsBackToShortDnsName) {
  struct Case {
    const char* host;
    const char* dns;
    const char* name;
  } cases[] = {
      {"localhost", "build-box.tail.ts.net.", "build-box"},
      {"", "build-box.tail.ts.net.", "build-box"},
      {"", "nodots", "nodots"},
      {"Localhost", "build-box.tail.ts.net.", "Localhost"},  // letter case counts
      {"desk", "other.tail.ts.net.", "desk"},
  };
  for (const Case& c : cases) {
    Peer p;
    p.host_name = c.host;
    p.dns_name = c.dns;
    EXPECT_EQ(peer_display_name(p), c.name) << c.host;
  }
}

// Every trailing dot is stripped, so ".." leaves an empty name.
TEST(GatewaysTest, EntryFieldRules) {
  Peer p;
  p.dns_name = "a.b..";
  EXPECT_EQ(build_gateway(p).dns_name, "a.b");
  p.dns_name = "..";
  EXPECT_EQ(build_gateway(p).dns_name, "");

  EXPECT_EQ(build_gateway(p).ip, "");  // no list
  p.tailscale_ips.emplace();
  EXPECT_EQ(build_gateway(p).ip, "");  // empty list
  p.tailscale_ips = {"fd00::7"};
  EXPECT_EQ(build_gateway(p).ip, "fd00::7");

  // An empty string and the zero time both mean the peer was never seen.
  for (const char* zero : {"", "0001-01-01T00:00:00Z"}) {
    p.last_seen = zero;
    EXPECT_EQ(build_gateway(p).last_seen, std::nullopt) << zero;
  }
  p.last_seen = "yesterday";
  EXPECT_EQ(build_gateway(p).last_seen, "yesterday");

  // City and country are joined with ", "; a country code alone gives no text.
  struct Case {
    std::optional<Location> location;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {Location{"", "FR", ""}, std::nullopt},
      {Location{"France", "FR", ""}, "France"},
      {Location{"", "", "Lyon"}, "Lyon"},
      {Location{"France", "FR", "Lyon"}, "Lyon, France"},
  };
  for (const Case& c : cases) {
    p.location = c.location;
    EXPECT_EQ(build_gateway(p).location, c.text);
  }
}

TEST(GatewaysTest, WhoOffersAnExitNode) {
  struct Case {
    bool option;
    std::optional<std::vector<std::string>> allowed;
    bool offers;
  } cases[] = {
      {true, std::nullopt, true},
      {false, std::nullopt, false},
      {false, std::vector<std::string>{"::/0"}, true},
      {false, std::vector<std::string>{"100.64.0.7/32", "0.0.0.0/0"}, true},
      {false, std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}, false},
      {false, std::vector<std::string>{"0.0.0.0/0 "}, false},
  };
  for (const Case& c : cases) {
    Peer p;
    p.exit_node_option = c.option;
    p.allowed_ips = c.allowed;
    EXPECT_EQ(peer_offers_exit_node(p), c.offers);
    EXPECT_EQ(list_gateways(with_peers({p})).size(), c.offers ? 1u : 0u);
  }
}

// Online peers come before offline ones, each group ordered by lower-cased name, so "Bravo" sorts
// as "bravo" after "alphabet"; the plain peer without the exit option is left out despite its low
// name.
TEST(GatewaysTest, OnlineFirstThenByLowerCasedName) {
  Status s = with_peers({
      gateway("1", "Bravo"),
      gateway("2", "aaa", false),
      gateway("3", "alphabet"),
      gateway("4", "zzz"),
      gateway("5", "alpha"),
      gateway("6", "Echo", false),
  });
  Peer plain;
  plain.host_name = "0-not-a-gateway";
  (*s.peer)["plain"] = plain;
  EXPECT_EQ(names(list_gateways(s)),
            (std::vector<std::string>{"alpha", "alphabet", "Bravo", "zzz", "aaa", "Echo"}));
}

TEST(GatewaysTest, SortKeyLowerCasesBeyondAscii) {
  // Compared as raw bytes, each capital would sort before its small letter.
  Status s = with_peers({
      gateway("1", "\xC3\x89mile-b"),                       // Émile-b
      gateway("2", "zoe"), gateway("3", "\xC3\xA9mile-a"),  // émile-a
      gateway("4", "\xCE\xA9MEGA-b"),                       // ΩMEGA-b
      gateway("5", "\xCF\x89mega-a"),                       // ωmega-a
  });
  // Lower-cased multibyte names start with bytes above any ASCII letter, so "zoe" leads; within
  // each pair the -a and -b suffixes decide.
  EXPECT_EQ(names(list_gateways(s)),
            (std::vector<std::string>{"zoe", "\xC3\xA9mile-a", "\xC3\x89mile-b", "\xCF\x89mega-a",
                                      "\xCE\xA9MEGA-b"}));
}

TEST(GatewaysTest, SortKeyUsesFullLowerCasing) {
  // A capital sigma at the end of a word lower-cases to the final sigma, which sorts before
  // the ordinary one; the map order alone would put the second name first.
  Status s = with_peers({
      gateway("1", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"),  // οδοσ
      gateway("2", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),  // ΟΔΟΣ
  });
  EXPECT_EQ(list_gateways(s)[0].id, "2");
  // Capital I with dot above becomes "i" and a combining dot, after plain "i" names.
  Status t = with_peers({gateway("1", "\xC4\xB0z"), gateway("2", "iz")});
  EXPECT_EQ(names(list_gateways(t)), (std::vector<std::string>{"iz", "\xC4\xB0z"}));
}

// Self is a gateway here, yet it is left out of the list; the remaining peers sort "A", "b", "c"
// without regard to case, giving IDs 2, 1, 3.
TEST(GatewaysTest, CollectSortedPeersLeavesOutSelf) {
  Status s = with_peers({gateway("1", "b"), gateway("2", "A"), gateway("3", "c")});
  s.self = gateway("self", "0self");
  std::vector<const Peer*> peers = collect_sorted_peers(s);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0]->id, "2");
  EXPECT_EQ(peers[1]->id, "1");
  EXPECT_EQ(peers[2]->id, "3");
  // References into the status, not copies.
  EXPECT_EQ(peers[0], &s.peer->at("key1"));
}

// A default Status has no peer map at all, and every lookup then answers empty or null.
TEST(GatewaysTest, NoPeerMap) {
  Status s;
  EXPECT_TRUE(list_gateways(s).empty());
  EXPECT_TRUE(collect_sorted_peers(s).empty());
  EXPECT_EQ(find_exit_node_peer(s), nullptr);
}

// Without any ExitNode flag the result is null; a flagged peer is found; exit_node_status naming
// an existing peer wins over the flag; an ID that matches no peer falls back to the flag.
TEST(GatewaysTest, FindsExitNodePeer) {
  Peer a = gateway("nA", "a");
  Peer b = gateway("nB", "b");
  Status s = with_peers({a, b});
  EXPECT_EQ(find_exit_node_peer(s), nullptr);

  s.peer->at("key1").exit_node = true;
  EXPECT_EQ(find_exit_node_peer(s), &s.peer->at("key1"));

  // ExitNodeStatus names a peer: that one, even though another has ExitNode.
  s.exit_node_status = ExitNodeStatus{"nA", true, std::nullopt};
  EXPECT_EQ(find_exit_node_peer(s), &s.peer->at("key0"));

  // Exact bytes: a prefix of the ID is no match, so the ExitNode flag decides.
  s.exit_node_status->id = "n";
  EXPECT_EQ(find_exit_node_peer(s), &s.peer->at("key1"));
  s.exit_node_status->id = "nowhere";
  EXPECT_EQ(find_exit_node_peer(s), &s.peer->at("key1"));
}

// Only the peer map is searched, so self's ID finds nothing, and IDs must match exactly: a prefix,
// a trailing space or an empty ID all miss.
TEST(GatewaysTest, FindsPeerById) {
  Status s = with_peers({gateway("nA", "a"), gateway("nB", "b")});
  s.self = gateway("nSelf", "me");
  EXPECT_EQ(find_peer(s, "nB"), &s.peer->at("key1"));
  for (const char* missing : {"nSelf", "n", "nB ", ""}) {
    EXPECT_EQ(find_peer(s, missing), nullptr) << missing;
  }
  EXPECT_EQ(find_peer(Status{}, "nA"), nullptr);
}

// The prefix "0001-" alone is enough to count as never seen, while a value from the following year
// is kept as given.
TEST(GatewaysTest, LastSeenOnlyWhenEverSeen) {
  struct Case {
    const char* last_seen;
    std::optional<std::string> seen;
  } cases[] = {
      {"", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"0001-", std::nullopt},
      {"2026-12-13T07:58:01Z", "2026-12-13T07:58:01Z"},
      {"0002-01-01T00:00:00Z", "0002-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Peer p;
    p.last_seen = c.last_seen;
    EXPECT_EQ(seen_last(p), c.seen) << c.last_seen;
  }
}

TEST(GatewaysTest, HoldsBothExitRoutes) {
  struct Case {
    std::vector<std::string> routes;
    bool both;
  } cases[] = {
      {{"0.0.0.0/0", "::/0"}, true},   {{"10.0.0.0/8", "::/0", "0.0.0.0/0"}, true},
      {{"0.0.0.0/0"}, false},          {{"::/0"}, false},
      {{"0.0.0.0/0 ", "::/0"}, false}, {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_exit_routes(c.routes), c.both);
}

}  // namespace
}  // namespace tavilon
