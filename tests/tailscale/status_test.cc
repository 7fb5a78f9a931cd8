/*
 * Tests how a `tailscale status --json` answer becomes a Status, across three layers. parse_status
 * reads JSON text strictly into Status, Peer and the other records, and enforces size limits and
 * per-field text limits. status_from_output takes a CliOutput, reads from the first brace of
 * standard output, and picks the failure text from standard error or standard output. cli_status
 * runs the tool through the fake runner under a time limit and prefixes kUnreadableStatus when the
 * tool ended well but its answer could not be read. list_gateways and peer_offers_exit_node are
 * then checked on parsed results; each test builds its own input and fake, sharing only
 * kRealStatus.
 */
#include "tailscale/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_tool.h"
#include "tailscale/gateways.h"

namespace tavilon {
namespace {

// What a current `tailscale status --json` prints, trimmed to three nodes, with the many
// keys the program does not read.
constexpr const char* kRealStatus = R"({
  "Version": "1.78.1-t0d6d3a6b2-g1f5b0e3a4",
  "TUN": true,
  "BackendState": "Running",
  "HaveNodeKey": true,
  "AuthURL": "",
  "TailscaleIPs": [
    "100.101.102.103",
    "fd7a:115c:a1e0::9f01:6667"
  ],
  "Self": {
    "ID": "nSELF7CNTRL",
    "PublicKey": "nodekey:5c3e0b1d0e3f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d",
    "HostName": "desk",
    "DNSName": "desk.tail1a2b3c.ts.net.",
    "OS": "linux",
    "UserID": 6123456789012345,
    "TailscaleIPs": [
      "100.101.102.103",
      "fd7a:115c:a1e0::9f01:6667"
    ],
    "AllowedIPs": [
      "100.101.102.103/32",
      "fd7a:115c:a1e0::9f01:6667/128"
    ],
    "Addrs": [
      "198.51.100.7:41641",
      "192.168.1.10:41641"
    ],
    "CurAddr": "",
    "Relay": "fra",
    "PeerRelay": "",
    "RxBytes": 0,
    "TxBytes": 0,
    "Created": "2024-05-01T09:00:00.123456789Z",
    "LastWrite": "0001-01-01T00:00:00Z",
    "LastSeen": "0001-01-01T00:00:00Z",
    "LastHandshake": "0001-01-01T00:00:00Z",
    "Online": true,
    "ExitNode": false,
    "ExitNodeOption": false,
    "Active": false,
    "PeerAPIURL": [
      "http://100.101.102.103:45321",
      "http://[fd7a:115c:a1e0::9f01:6667]:45321"
    ],
    "TaildropTarget": 0,
    "NoFileSharingReason": "",
    "Capabilities": [
      "HTTPS://TAILSCALE.COM/s/DEPRECATED-NODE-CAPS#see-https://github.com/tailscale/tailscale/issues/11508",
      "https://tailscale.com/cap/file-sharing",
      "https://tailscale.com/cap/is-admin"
    ],
    "CapMap": {
      "https://tailscale.com/cap/file-sharing": null,
      "https://tailscale.com/cap/is-admin": null,
      "https://tailscale.com/cap/ssh": [
        {"allow": true, "users": ["*"]}
      ]
    },
    "InNetworkMap": true,
    "InMagicSock": false,
    "InEngine": false,
    "KeyExpiry": "2027-05-01T09:00:00Z"
  },
  "Health": [],
  "MagicDNSSuffix": "tail1a2b3c.ts.net",
  "CurrentTailnet": {
    "Name": "ada@example.com",
    "MagicDNSSuffix": "tail1a2b3c.ts.net",
    "MagicDNSEnabled": true
  },
  "CertDomains": [
    "desk.tail1a2b3c.ts.net"
  ],
  "Peer": {
    "nodekey:1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809": {
      "ID": "nGATEWAY1CNTRL",
      "PublicKey": "nodekey:1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809",
      "HostName": "localhost",
      "DNSName": "build-box.tail1a2b3c.ts.net.",
      "OS": "windows",
      "UserID": 6123456789012345,
      "TailscaleIPs": [
        "100.64.0.7",
        "fd7a:115c:a1e0::7"
      ],
      "AllowedIPs": [
        "100.64.0.7/32",
        "fd7a:115c:a1e0::7/128",
        "0.0.0.0/0",
        "::/0"
      ],
      "PrimaryRoutes": [],
      "Tags": [
        "tag:gateway"
      ],
      "Addrs": null,
      "CurAddr": "192.168.1.20:41641",
      "Relay": "fra",
      "PeerRelay": "",
      "RxBytes": 18446744073709551615,
      "TxBytes": 1024,
      "Created": "2024-05-02T10:00:00Z",
      "LastWrite": "2026-12-13T07:58:01.5Z",
      "LastSeen": "2026-12-13T07:58:01Z",
      "LastHandshake": "2026-12-13T07:57:44.25Z",
      "Online": true,
      "ExitNode": true,
      "ExitNodeOption": true,
      "Active": true,
      "PeerAPIURL": [
        "http://100.64.0.7:34567"
      ],
      "TaildropTarget": 3,
      "NoFileSharingReason": "",
      "Capabilities": null,
      "CapMap": {},
      "sshHostKeys": [
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH4k9Qb2Jx8vPq7Wm3Zr5Ty1Ux6Ns0Lc2Df8Gh4Jk0"
      ],
      "InNetworkMap": true,
      "InMagicSock": true,
      "InEngine": true,
      "KeyExpiry": null,
      "Location": {
        "Country": "France",
        "CountryCode": "FR",
        "City": "Lyon",
        "CityCode": "LYS",
        "Latitude": 45.764,
        "Longitude": 4.8357,
        "Priority": 100
      }
    },
    "nodekey:9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0": {
      "ID": "nLAPTOP2CNTRL",
      "PublicKey": "nodekey:9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0",
      "HostName": "laptop",
      "DNSName": "laptop.tail1a2b3c.ts.net.",
      "OS": "macOS",
      "UserID": -5,
      "TailscaleIPs": [
        "100.64.0.8"
      ],
      "AllowedIPs": [
        "100.64.0.8/32"
      ],
      "CurAddr": "",
      "Relay": "ams",
      "RxBytes": 0,
      "TxBytes": 0,
      "LastSeen": "2026-12-01T12:00:00Z",
      "LastHandshake": "0001-01-01T00:00:00Z",
      "Online": false,
      "ExitNode": false,
      "ExitNodeOption": false,
      "Active": false,
      "Expired": true,
      "KeyExpiry": "2026-12-01T00:00:00Z"
    }
  },
  "User": {
    "6123456789012345": {
      "ID": 6123456789012345,
      "LoginName": "ada@example.com",
      "DisplayName": "Ada Lovelace",
      "ProfilePicURL": "https://example.com/ada.png",
      "Roles": []
    }
  },
  "ClientVersion": {
    "RunningLatest": true
  },
  "ExitNodeStatus": {
    "ID": "nGATEWAY1CNTRL",
    "Online": true,
    "TailscaleIPs": [
      "100.64.0.7/32",
      "fd7a:115c:a1e0::7/128"
    ]
  }
}
)";

// Each kept field of the full sample is checked once, including those the parser filters: of a
// peer's four AllowedIPs only the two default routes survive, null KeyExpiry and Capabilities
// become none, and Location keeps country, country code and city while its other keys are skipped.
TEST(StatusTest, ReadsWhatTheRealToolPrints) {
  Result<Status> r = parse_status(kRealStatus);
  // Streaming the error means a failed parse reports the parser's own message with its line and
  // column.
  ASSERT_TRUE(r) << r.error();
  const Status& s = *r;
  EXPECT_EQ(s.version, "1.78.1-t0d6d3a6b2-g1f5b0e3a4");
  EXPECT_TRUE(s.tun);
  EXPECT_EQ(s.backend_state.text(), "Running");
  EXPECT_EQ(s.backend_state.kind(), Backend::kRunning);
  EXPECT_TRUE(s.have_node_key);
  EXPECT_EQ(s.auth_url, "");
  EXPECT_EQ(s.tailscale_ips,
            (std::vector<std::string>{"100.101.102.103", "fd7a:115c:a1e0::9f01:6667"}));
  ASSERT_TRUE(s.health);
  EXPECT_TRUE(s.health->empty());  // an empty list, not none
  EXPECT_EQ(s.magic_dns_suffix, "tail1a2b3c.ts.net");
  EXPECT_EQ(s.current_tailnet, (Tailnet{"ada@example.com", "tail1a2b3c.ts.net", true}));

  ASSERT_TRUE(s.self);
  EXPECT_EQ(s.self->id, "nSELF7CNTRL");
  // UserID is read as a signed 64-bit integer, so this 16-digit value fits exactly.
  EXPECT_EQ(s.self->user_id, 6123456789012345);
  EXPECT_EQ(s.self->key_expiry, "2027-05-01T09:00:00Z");
  ASSERT_TRUE(s.self->capabilities);
  EXPECT_EQ(s.self->capabilities->size(), 3u);
  // Self has no Location key in the sample, so the optional stays empty rather than holding a
  // blank Location.
  EXPECT_FALSE(s.self->location);

  ASSERT_TRUE(s.peer);
  // Peer is a map keyed by the JSON member names, here the node keys, so lookups use the full key
  // text.
  ASSERT_EQ(s.peer->size(), 2u);
  const Peer& gw =
      s.peer->at("nodekey:1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809");
  EXPECT_EQ(gw.id, "nGATEWAY1CNTRL");
  EXPECT_EQ(gw.host_name, "localhost");
  EXPECT_EQ(gw.dns_name, "build-box.tail1a2b3c.ts.net.");
  EXPECT_EQ(gw.os, "windows");
  // The /32 and /128 host routes are dropped and the two default routes stay in their input order.
  EXPECT_EQ(gw.allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(gw.cur_addr, "192.168.1.20:41641");
  // RxBytes in the sample is exactly UINT64_MAX, so the unsigned read must not lose the top bit.
  EXPECT_EQ(gw.rx_bytes, 18446744073709551615u);
  EXPECT_EQ(gw.tx_bytes, 1024u);
  EXPECT_EQ(gw.last_seen, "2026-12-13T07:58:01Z");
  EXPECT_TRUE(gw.online && gw.exit_node && gw.exit_node_option && gw.active);
  EXPECT_FALSE(gw.expired);
  EXPECT_FALSE(gw.key_expiry);
  EXPECT_FALSE(gw.capabilities);
  // Location{"France", "FR", "Lyon"} leaves any further members at their defaults, so Latitude,
  // CityCode and Priority must not have been kept.
  EXPECT_EQ(gw.location, (Location{"France", "FR", "Lyon"}));

  const Peer& laptop =
      s.peer->at("nodekey:9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0");
  // A negative UserID is accepted; only the kind and range of the number are checked.
  EXPECT_EQ(laptop.user_id, -5);
  EXPECT_TRUE(laptop.expired);
  EXPECT_FALSE(laptop.online);

  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->at("6123456789012345"),
            (UserProfile{6123456789012345, "ada@example.com", "Ada Lovelace"}));
  ASSERT_TRUE(s.exit_node_status);
  EXPECT_EQ(s.exit_node_status->id, "nGATEWAY1CNTRL");
  EXPECT_TRUE(s.exit_node_status->online);
  // The exit node's addresses are kept as written, prefix lengths included, so the two entries
  // count as two texts.
  EXPECT_EQ(s.exit_node_status->tailscale_ips->size(), 2u);
}

// Output cut short anywhere (a killed tool, a full pipe) never reads as a status.
TEST(StatusTest, EveryTruncationFails) {
  // end is one past the last closing brace, so the raw string's trailing newline is left out.
  // Every shorter prefix, the empty one at n = 0 included, must fail, and the prefix of length end
  // must read.
  const std::string_view full(kRealStatus);
  const size_t end = full.rfind('}') + 1;
  for (size_t n = 0; n < end; ++n) {
    ASSERT_FALSE(parse_status(full.substr(0, n))) << n;
  }
  EXPECT_TRUE(parse_status(full.substr(0, end)));
}

// With every key absent, each field takes its default, and the optional records stay none rather
// than empty.
TEST(StatusTest, EmptyObjectGivesDefaults) {
  Result<Status> r = parse_status("{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Status{});
  EXPECT_FALSE(r->self);
  EXPECT_FALSE(r->peer);
  EXPECT_FALSE(r->user);
}

// Matching of backend state names is exact and case-sensitive, while the original text is always
// kept beside the kind. So "running" and "Running " with a trailing space both read as kUnknown
// yet print as given.
TEST(StatusTest, BackendStateNamesAndTheirText) {
  struct Case {
    const char* text;
    Backend kind;
  } cases[] = {
      {"NoState", Backend::kNoState},
      {"InUseOtherUser", Backend::kInUseOtherUser},
      {"NeedsLogin", Backend::kNeedsLogin},
      {"NeedsMachineAuth", Backend::kNeedsMachineAuth},
      {"Stopped", Backend::kStopped},
      {"Starting", Backend::kStarting},
      {"Running", Backend::kRunning},
      // Unknown names stay unknown and keep their text.
      {"running", Backend::kUnknown},
      {"Running ", Backend::kUnknown},
      {"", Backend::kUnknown},
      {"SomethingNew", Backend::kUnknown},
  };
  for (const Case& c : cases) {
    Result<Status> r = parse_status(std::string("{\"BackendState\": \"") + c.text + "\"}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->backend_state.kind(), c.kind) << c.text;
    EXPECT_EQ(r->backend_state.text(), c.text);
  }
  // An absent BackendState equals a default-constructed BackendState, not an unknown one holding
  // an empty text.
  EXPECT_EQ(parse_status("{}")->backend_state, BackendState());
}

// For these optional fields an explicit null reads the same as the key being absent, so the whole
// result equals a default Status.
TEST(StatusTest, NullGivesNoneForOptionalFields) {
  Result<Status> r = parse_status(R"({
    "Self": null, "Peer": null, "User": null, "CurrentTailnet": null,
    "ExitNodeStatus": null, "Health": null, "TailscaleIPs": null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Status{});

  // Inside a peer, null for KeyExpiry, Location and Tags also reads as absent, so the peer equals
  // one with only its ID set.
  Result<Status> p = parse_status(
      R"({"Peer": {"k": {"KeyExpiry": null, "Location": null, "Tags": null, "ID": "n1"}}})");
  ASSERT_TRUE(p) << p.error();
  Peer expected;
  expected.id = "n1";
  EXPECT_EQ(p->peer->at("k"), expected);
}

// One value of the wrong kind anywhere rejects the whole status.
TEST(StatusTest, OneWrongKindRejectsEverything) {
  // Each case breaks one rule: null where a field is not optional, a string or fraction where an
  // integer belongs, and values just past the range of int64 (2^63) or uint64 (2^64). The rest are
  // a null inside a list, a map given as an array, and wrong kinds nested in records. Fields that
  // are dropped after reading, such as Capabilities, are still checked.
  const char* cases[] = {
      R"({"Peer": {"k": {"Online": null}}})",
      R"({"Peer": {"k": {"HostName": null}}})",
      R"({"Peer": {"k": {"UserID": "5"}}})",
      R"({"Peer": {"k": {"UserID": 9223372036854775808}}})",
      R"({"Peer": {"k": {"UserID": 1.0}}})",
      R"({"Peer": {"k": {"RxBytes": -1}}})",
      R"({"Peer": {"k": {"RxBytes": 1.5}}})",
      R"({"Peer": {"k": {"RxBytes": 18446744073709551616}}})",
      R"({"Peer": {"k": {"TailscaleIPs": ["100.64.0.1", null]}}})",
      R"({"Peer": {"k": {"Capabilities": [1]}}})",  // not kept, read all the same
      R"({"Peer": {"k": {"Relay": 1}}})",
      R"({"Peer": {"k": {"Location": {"City": 5}}}})",
      R"({"Peer": {"k": {"Location": "Lyon"}}})",
      R"({"Peer": {"k": null}})",
      R"({"Peer": {"k": "node"}})",
      R"({"Peer": []})",
      R"({"User": {"1": {"ID": "1"}}})",
      R"({"Version": 1})",
      R"({"TUN": "true"})",
      R"({"Health": "ok"})",
      R"({"Self": true})",
      R"({"ExitNodeStatus": {"Online": 1}})",
      R"({"CurrentTailnet": {"MagicDNSEnabled": null}})",
  };
  for (const char* text : cases) {
    Result<Status> r = parse_status(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
  }
}

TEST(StatusTest, RecordKindErrorNamesTheRecord) {
  Result<Status> r = parse_status(R"({"Peer": {"k": 7}})");
  ASSERT_FALSE(r);
  // Columns count from 1, and column 16 is where the `7` sits. The message names the expected
  // record type, Peer.
  EXPECT_EQ(r.error(), "invalid type: integer `7`, expected struct Peer at line 1 column 16");
}

TEST(StatusTest, DuplicateFieldInOneRecordRejects) {
  Result<Status> r = parse_status("{\"Peer\": {\"k\": {\"Online\": true, \"Online\": false}}}");
  ASSERT_FALSE(r);
  // Column 43 is the first letter of `false`, the value after the repeated key, so the check fires
  // once the second Online is read. A later duplicate is never allowed to overwrite an earlier
  // one.
  EXPECT_EQ(r.error(), "duplicate field `Online` at line 1 column 43");
  // The same duplicate rule holds for Status's own fields, not only those inside a peer.
  EXPECT_FALSE(parse_status(R"({"Version": "a", "Version": "b"})"));
}

// Map keys are not fields: a repeated peer key is allowed, and the later value replaces the whole
// earlier peer. The map therefore holds two entries, not three.
TEST(StatusTest, DuplicateMapKeyKeepsTheLaterPeer) {
  Result<Status> r = parse_status(
      R"({"Peer": {"k": {"ID": "first", "Online": true}, "j": {}, "k": {"ID": "second"}}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->peer->size(), 2u);
  EXPECT_EQ(r->peer->at("k").id, "second");
  EXPECT_FALSE(r->peer->at("k").online);  // nothing of the earlier peer survives
}

TEST(StatusTest, KeysAreMatchedExactly) {
  Result<Status> r = parse_status(R"({"tun": true, "Tun": true, "\u0054UN ": true})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->tun);
  Result<Status> escaped = parse_status(R"({"\u0054UN": true})");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_TRUE(escaped->tun);
}

// Values under unknown keys are skipped without being kept, but they are still parsed fully. A
// trailing comma in an array or a misspelt literal therefore rejects the status.
TEST(StatusTest, UnknownKeysAreSkippedButMustBeWellFormed) {
  EXPECT_TRUE(parse_status(R"({"CapMap": {"a": [1, {"b": [null, true, "x"]}]}, "X": -1.5e3})"));
  EXPECT_FALSE(parse_status(R"({"CapMap": {"a": [1, ]}})"));
  EXPECT_FALSE(parse_status(R"({"X": tru})"));
}

// A record may also be given as a JSON array whose elements fill its fields in declared order.
// Fewer elements than fields leave the rest at their defaults, and more elements than fields are
// rejected.
TEST(StatusTest, ArrayFormOfRecords) {
  Result<Status> r = parse_status(R"({
    "Self": ["nS", "me", "me.ts.net.", "linux", 7, ["100.64.0.1"]],
    "CurrentTailnet": ["net"],
    "ExitNodeStatus": ["nX", true],
    "Peer": {"k": ["n1", "h", "h.ts.net.", "linux", 1, null, null, null, "fra", "", 1, 2,
                   "", "", true, false, true, false, null, false, ["Fr", "FR", "Paris"], []]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->self->id, "nS");
  EXPECT_EQ(r->self->user_id, 7);
  EXPECT_EQ(r->self->tailscale_ips, std::vector<std::string>{"100.64.0.1"});
  // Self's array stops after the addresses, so online keeps its default of false.
  EXPECT_FALSE(r->self->online);
  EXPECT_EQ(r->current_tailnet->name, "net");
  EXPECT_TRUE(r->exit_node_status->online);
  const Peer& p = r->peer->at("k");
  EXPECT_TRUE(p.online);
  EXPECT_TRUE(p.exit_node_option);
  EXPECT_EQ(p.location->city, "Paris");
  EXPECT_FALSE(p.capabilities);  // a peer's are not kept

  // One element more than the record has fields.
  EXPECT_FALSE(parse_status(R"({"CurrentTailnet": ["a", "b", true, 1]})"));
}

// Only space, carriage return, line feed and tab may follow the object. A log line or a second
// object after it fails the read.
TEST(StatusTest, OnlyWhiteSpaceMayFollow) {
  EXPECT_TRUE(parse_status("{} \r\n\t"));
  EXPECT_FALSE(parse_status("{}\nwarning: something"));
  EXPECT_FALSE(parse_status("{} {}"));
}

// The largest int64 and uint64 are both accepted. A UserID written as -0 is refused even though it
// is an integer.
TEST(StatusTest, IntegerLimits) {
  Result<Status> max = parse_status(
      R"({"Peer": {"k": {"UserID": 9223372036854775807, "RxBytes": 18446744073709551615}}})");
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->peer->at("k").user_id, INT64_MAX);
  EXPECT_EQ(max->peer->at("k").rx_bytes, UINT64_MAX);
  EXPECT_FALSE(parse_status(R"({"Peer": {"k": {"UserID": -0}}})"));
}

// Builds a CliOutput in the field order exit code, standard output, standard error. By default
// there is no standard error and the exit code is 0.
CliOutput output(std::string out, std::string err = "", uint32_t code = 0) {
  return CliOutput{code, std::move(out), std::move(err)};
}

// Text before the first brace is skipped, and a nonzero exit code does not stop a read that
// succeeds.
TEST(StatusFromOutputTest, ReadsFromTheFirstBraceWhateverTheExitCode) {
  Result<Status> r = status_from_output(
      output("Warning: client version differs\n{\"BackendState\": \"Stopped\"}\n", "", 1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->backend_state.text(), "Stopped");
}

// The failure text is chosen in this order: standard error trimmed when it holds anything but
// white space, else standard output with line breaks folded to single spaces and the ends trimmed,
// else "Tailscale returned no status". The last case shows the read starting at "{oops}", failing
// there, and standard error winning.
TEST(StatusFromOutputTest, FailureTexts) {
  struct Case {
    CliOutput out;
    std::string error;
  } cases[] = {
      {output("", ""), "Tailscale returned no status"},
      {output("", " \n"), "Tailscale returned no status"},
      {output("", "failed to connect to local tailscale\n", 1),
       "failed to connect to local tailscale"},
      {output("Tailscale is stopped.\n", "", 1), "Tailscale is stopped."},
      // A warning after the object fails the read; the text is the cleaned standard output.
      {output("{\"BackendState\": \"Running\"}\nwarning: x\n"),
       "{\"BackendState\": \"Running\"} warning: x"},
      // A "{" in a log line before the object starts the read there.
      {output("log {oops}\n{}", "bad things\n"), "bad things"},
  };
  for (const Case& c : cases) {
    Result<Status> r = status_from_output(c.out);
    ASSERT_FALSE(r) << c.out.stdout_text;
    EXPECT_EQ(r.error(), c.error);
  }
}

// A status that lists more than a tailnet holds, or holds a text longer than the tool writes,
// is refused with a sentence of its own as soon as the count passes, whatever the tool also
// printed; one at the limit is read. Health messages are shown, so they come cut.
TEST(StatusFromOutputTest, AStatusLargerThanATailnetsIsRefusedAsSuch) {
  // `count` members "k0": `value`, "k1": `value`...
  const auto members = [](size_t count, std::string_view value) {
    // Builds count members named k0, k1 and so on, each with the same value, joined by commas
    // without spaces.
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::string(value);
    }
    return text;
  };
  const auto texts = [](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += i > 0 ? ",\"\"" : "\"\"";
    return text;
  };
  // at_most is a text exactly kMostTextBytes long. identifier is exactly kMostIdentifierBytes
  // long, the tighter limit on IDs, addresses and routes.
  const std::string at_most(kMostTextBytes, 't');
  const std::string identifier(kMostIdentifierBytes, 'n');
  const struct {
    const char* why;
    std::string json;
    std::string error;  // empty when it reads
  } rows[] = {
      {"peers at the most", "{\"Peer\":{" + members(kMostPeers, "{}") + "}}", ""},
      {"one peer more", "{\"Peer\":{" + members(kMostPeers + 1, "{}") + "}}",
       std::string(kTooManyPeers)},
      {"one user more", "{\"User\":{" + members(kMostPeers + 1, "{}") + "}}",
       std::string(kTooManyPeers)},
      {"texts at the most, across lists",
       "{\"Health\":[" + texts(kMostListTexts - 1) + "],\"Self\":{\"Tags\":[\"\"]}}", ""},
      {"one text more",
       "{\"Health\":[" + texts(kMostListTexts - 1) + "],\"Self\":{\"Tags\":[\"\",\"\"]}}",
       std::string(kTooManyTexts)},
      {"one text more, in a peer's tags, which are not kept",
       "{\"Health\":[" + texts(kMostListTexts - 1) + "],\"Peer\":{\"k\":{\"Tags\":[\"\",\"\"]}}}",
       std::string(kTooManyTexts)},
      {"a text at the most", "{\"Self\":{\"HostName\":\"" + at_most + "\"}}", ""},
      {"a text one byte longer", "{\"Self\":{\"HostName\":\"" + at_most + "t\"}}",
       std::string(kTextTooLong)},
      {"a longer one in a peer's location",
       "{\"Peer\":{\"k\":{\"Location\":{\"City\":\"" + at_most + "t\"}}}}",
       std::string(kTextTooLong)},
      {"a longer one in a list", "{\"TailscaleIPs\":[\"" + at_most + "t\"]}",
       std::string(kTextTooLong)},
      {"a longer one in a peer's relay, which is not kept",
       "{\"Peer\":{\"k\":{\"Relay\":\"" + at_most + "t\"}}}", std::string(kTextTooLong)},
      // Map keys are texts too.
      {"a peer's key at the most", "{\"Peer\":{\"" + at_most + "\":{}}}", ""},
      {"a peer's key one byte longer", "{\"Peer\":{\"" + at_most + "k\":{}}}",
       std::string(kTextTooLong)},
      {"a user's key one byte longer", "{\"User\":{\"" + at_most + "k\":{}}}",
       std::string(kTextTooLong)},
      // What the program acts on: a node's ID, its addresses and routes.
      {"an ID at its most", "{\"Self\":{\"ID\":\"" + identifier + "\"}}", ""},
      {"an ID one byte longer", "{\"Self\":{\"ID\":\"" + identifier + "n\"}}",
       std::string(kIdentifierTooLong)},
      {"a peer's ID one byte longer", "{\"Peer\":{\"k\":{\"ID\":\"" + identifier + "n\"}}}",
       std::string(kIdentifierTooLong)},
      {"the exit node's ID one byte longer",
       "{\"ExitNodeStatus\":{\"ID\":\"" + identifier + "n\"}}", std::string(kIdentifierTooLong)},
      {"addresses at their most",
       "{\"TailscaleIPs\":[\"" + identifier + "\"],\"Peer\":{\"k\":{\"AllowedIPs\":[\"" +
           identifier + "\"]}}}",
       ""},
      {"an address one byte longer", "{\"TailscaleIPs\":[\"1\",\"" + identifier + "1\"]}",
       std::string(kIdentifierTooLong)},
      {"a peer's address one byte longer",
       "{\"Peer\":{\"k\":{\"TailscaleIPs\":[\"" + identifier + "1\"]}}}",
       std::string(kIdentifierTooLong)},
      {"a route one byte longer", "{\"Peer\":{\"k\":{\"AllowedIPs\":[\"" + identifier + "1\"]}}}",
       std::string(kIdentifierTooLong)},
      {"the exit node's address one byte longer",
       "{\"ExitNodeStatus\":{\"TailscaleIPs\":[\"" + identifier + "1\"]}}",
       std::string(kIdentifierTooLong)},
  };
  // Every row also has text on standard error. A limit error replaces it with the fixed sentence,
  // so the expected error never mentions the tool's own words.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const Result<Status> r = status_from_output(output(row.json, "the tool's own words\n"));
    if (row.error.empty()) {
      // Only the first 200 characters of a failure are shown, since a message may quote texts of
      // many kilobytes.
      EXPECT_TRUE(r.ok()) << r.error().substr(0, 200);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), row.error);
    }
  }

  // An over-long health message is cut, not refused. With kReadableBytes + 1 bytes of 'h', the
  // kept text is kReadableBytes bytes of 'h' followed by "…", and the short message is untouched.
  const Result<Status> health =
      parse_status("{\"Health\":[\"short\",\"" + std::string(kReadableBytes + 1, 'h') + "\"]}");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->health,
            (std::vector<std::string>{"short", std::string(kReadableBytes, 'h') + "…"}));

  // Past the most kept, the rest are read and dropped.
  std::string messages;
  // Writes kMostHealthMessages + 1 messages named "0" up to that count. Only the first
  // kMostHealthMessages are kept, so the last one kept is named kMostHealthMessages - 1.
  for (size_t i = 0; i <= kMostHealthMessages; ++i) {
    messages += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\"";
  }
  const Result<Status> warned = parse_status("{\"Health\":[" + messages + "]}");
  ASSERT_TRUE(warned.ok()) << warned.error();
  ASSERT_EQ(warned->health->size(), kMostHealthMessages);
  EXPECT_EQ(warned->health->back(), std::to_string(kMostHealthMessages - 1));
}

// What no part of the program reads is read as strictly as the rest and counted against the
// limits (rows of the tables above and below), but not kept: a status of the most peers would
// hold every route, tag and capability of each, some half a million texts, beside the answer.
TEST(StatusTest, WhatNothingReadsIsCountedButNotKept) {
  // Self keeps its capabilities, but its allowed_ips come out empty because its only route is a
  // /32. The peer's Tags, Capabilities, Relay and LastHandshake are read and then dropped.
  const Result<Status> r = parse_status(R"({
    "Self": {"ID": "nS", "AllowedIPs": ["100.64.0.1/32"], "Tags": ["tag:me"],
             "Capabilities": ["https://tailscale.com/cap/is-admin"], "Relay": "fra",
             "LastHandshake": "2026-12-13T07:57:44Z"},
    "Peer": {"k": {"ID": "n1", "AllowedIPs": ["100.64.0.7/32", "::/0", "10.0.0.0/8",
                                              "0.0.0.0/0"],
                   "Tags": ["tag:gateway"], "Capabilities": ["https://tailscale.com/cap/x"],
                   "Relay": "fra", "LastHandshake": "2026-12-13T07:57:44Z"},
             "l": {"ID": "n2", "AllowedIPs": ["100.64.0.8/32"]}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->self->capabilities, std::vector<std::string>{"https://tailscale.com/cap/is-admin"});
  EXPECT_EQ(r->self->allowed_ips, std::vector<std::string>{});
  const Peer& gateway = r->peer->at("k");
  EXPECT_EQ(gateway.allowed_ips, (std::vector<std::string>{"::/0", "0.0.0.0/0"}));
  EXPECT_FALSE(gateway.capabilities);
  // Neither peer sets ExitNodeOption. k keeps default routes and l keeps none, and only k counts
  // as offering an exit node.
  EXPECT_TRUE(peer_offers_exit_node(gateway));
  EXPECT_FALSE(peer_offers_exit_node(r->peer->at("l")));
}

// The texts of a node that the gateways, the devices and the page show are held near their
// longest real ones: one at its most is kept, one a byte longer is dropped and the node kept,
// shown by what it has left. So a long name never reaches the gateway list.
TEST(StatusTest, ANodesShownTextPastItsMostIsDropped) {
  // What a gateway shows, readable in a failure.
  const auto shown = [](const GatewayEntry& g) {
    // Joins every shown field with " | " and writes "-" for a missing time or place, so a failed
    // comparison prints a readable line.
    return g.id + " | " + g.name + " | " + g.dns_name + " | " + g.os + " | " +
           g.last_seen.value_or("-") + " | " + g.location.value_or("-");
  };
  // Each text is built at exactly its limit; the rows append one more byte to go past it.
  const std::string host(kMostHostNameBytes, 'h');
  // One byte short, so that with the trailing dot added the DNS name is exactly kMostDnsNameBytes.
  // The limit counts the dot, though the gateway shows the name without it.
  const std::string dns(kMostDnsNameBytes - 1, 'd');
  const std::string os(kMostOsBytes, 'o');
  const std::string time(kMostTimeBytes, '1');
  const std::string place(kMostPlaceBytes, 'p');
  // Builds the expected entry with the fixed ID n1 and the given texts; an empty string or none
  // stands for a dropped field.
  const auto gateway = [](std::string name, std::string dns_name, std::string os_name,
                          std::optional<std::string> last_seen,
                          std::optional<std::string> location) {
    GatewayEntry g;
    g.id = "n1";
    g.name = std::move(name);
    g.dns_name = std::move(dns_name);
    g.os = std::move(os_name);
    g.last_seen = std::move(last_seen);
    g.location = std::move(location);
    return g;
  };
  const struct {
    const char* why;
    std::string members;  // of the gateway, beside its ID, host name and DNS name
    std::string host_name;
    std::string dns_name;
    GatewayEntry shown;
  } rows[] = {
      {"a host name at its most", "", host, "gate.example.ts.net.",
       gateway(host, "gate.example.ts.net", "", {}, {})},
      // As the 690 gateways with names of 64,000 bytes were: shown by their DNS names.
      {"a host name one byte longer", "", host + "h", "gate.example.ts.net.",
       gateway("gate", "gate.example.ts.net", "", {}, {})},
      {"a host name of 64,000 bytes", "", std::string(64'000, 'h'), "gate.example.ts.net.",
       gateway("gate", "gate.example.ts.net", "", {}, {})},
      {"a DNS name at its most", "", "gate", dns + ".", gateway("gate", dns, "", {}, {})},
      {"a DNS name one byte longer", "", "gate", dns + "d.", gateway("gate", "", "", {}, {})},
      {"an OS at its most", ",\"OS\":\"" + os + "\"", "gate", "", gateway("gate", "", os, {}, {})},
      {"an OS one byte longer", ",\"OS\":\"" + os + "o\"", "gate", "",
       gateway("gate", "", "", {}, {})},
      {"a time at its most", ",\"LastSeen\":\"" + time + "\"", "gate", "",
       gateway("gate", "", "", time, {})},
      {"a time one byte longer", ",\"LastSeen\":\"" + time + "1\"", "gate", "",
       gateway("gate", "", "", {}, {})},
      {"places at their most",
       ",\"Location\":{\"City\":\"" + place + "\",\"Country\":\"" + place + "\"}", "gate", "",
       gateway("gate", "", "", {}, place + ", " + place)},
      {"a city one byte longer",
       ",\"Location\":{\"City\":\"" + place + "p\",\"Country\":\"France\"}", "gate", "",
       gateway("gate", "", "", {}, "France")},
      {"a country one byte longer",
       ",\"Location\":{\"City\":\"Lyon\",\"Country\":\"" + place + "p\"}", "gate", "",
       gateway("gate", "", "", {}, "Lyon")},
  };
  // Every row makes one peer with ExitNodeOption set, so list_gateways must return exactly that
  // one entry. An over-long text drops only its own field and never the node.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // The host name and DNS name are always present and the row's other members follow. An empty
    // DNS name therefore shows as an empty dns_name.
    const Result<Status> r = parse_status(
        "{\"Peer\":{\"k\":{\"ID\":\"n1\",\"ExitNodeOption\":true,\"HostName\":\"" + row.host_name +
        "\",\"DNSName\":\"" + row.dns_name + "\"" + row.members + "}}}");
    ASSERT_TRUE(r.ok()) << r.error().substr(0, 200);
    const std::vector<GatewayEntry> gateways = list_gateways(*r);
    ASSERT_EQ(gateways.size(), 1u);
    // With the host name dropped, the shown name is the first label of the DNS name, "gate" from
    // gate.example.ts.net. The location is shown as "City, Country", or as whichever part is left.
    EXPECT_EQ(shown(gateways[0]), shown(row.shown));
  }

  // A key's expiry too: shown, and a time that long reads as no time.
  for (const auto& [expiry, kept] : {std::pair{time, true}, std::pair{time + "1", false}}) {
    // A KeyExpiry at kMostTimeBytes is kept as written, and one byte longer reads as none while
    // Self still parses.
    const Result<Status> r = parse_status("{\"Self\":{\"KeyExpiry\":\"" + expiry + "\"}}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->self->key_expiry, kept ? std::optional(expiry) : std::nullopt);
  }
}

// Against the fake tool, which prints the real tool's shape with all its extra keys.
TEST(CliStatusTest, ReadsTheFakesStatusAndItsGateways) {
  // The fake answers with its default status unless a knob changes it.
  test::FakeTool fake;
  Result<Status> r = cli_status(fake.tool());
  ASSERT_TRUE(r) << r.error();
  // cli_status makes exactly one call to the tool, with the arguments status and --json.
  EXPECT_EQ(fake.calls(), (std::vector<test::Call>{{"status", "--json"}}));
  EXPECT_EQ(r->backend_state.text(), "Running");
  ASSERT_TRUE(r->self);
  EXPECT_EQ(r->self->id, test::kSelfNode.id);
  ASSERT_TRUE(r->peer);
  EXPECT_EQ(r->peer->size(), 4u);
  std::vector<std::string> ids;
  // Of the fake's four peers, three come back as gateways, and the expectation fixes their order
  // as list_gateways returns them.
  for (const GatewayEntry& g : list_gateways(*r)) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{test::kOnlineGateway.id, test::kDirectGateway.id,
                                           test::kOfflineGateway.id}));
}

// When the tool itself fails with exit code 1, the error is its standard error trimmed, with no
// prefix.
TEST(CliStatusTest, FailuresCarryTheToolsText) {
  test::FakeTool fake;
  fake.knob("status", {{"exit_code", 1}, {"stdout", ""}, {"stderr", "failed to connect\n"}});
  Result<Status> r = cli_status(fake.tool());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to connect");

  // The same fake's knob is replaced. Now the tool exits 0 but prints a peer that is null, so the
  // read fails.
  fake.knob("status", {{"exit_code", 0}, {"stdout", "{\"Peer\": {\"k\": null}}"}, {"stderr", ""}});
  Result<Status> bad = cli_status(fake.tool());
  ASSERT_FALSE(bad);
  // Tailscale answered: it runs, though what it said could not be read.
  EXPECT_EQ(bad.error(), std::string(kUnreadableStatus) + "{\"Peer\": {\"k\": null}}");
}

// Tailscale answered, with more than any status holds, or took the call and did not answer in
// time: it runs, and the failure says that its status could not be read, and why. Its own
// failures keep their words, and a refusal says nothing of the kind.
TEST(CliStatusTest, AStatusTooLargeOrTooLateIsSaidAsSuch) {
  // Builds kMostPeers + 1 empty peers, one past the peer limit.
  std::string peers;
  for (size_t i = 0; i <= kMostPeers; ++i) peers += fmt::format("{}\"k{}\":{{}}", i ? "," : "", i);
  // limit defaults to kStatusLimit; only the hang row shortens it to one second so the test ends
  // quickly.
  const struct {
    const char* why;
    test::Json knobs;
    std::string error;
    bool runs;  // status_unread_while_running
    std::chrono::seconds limit = kStatusLimit;
  } rows[] = {
      {"larger than the runner takes",
       {{"pad_stdout", kToolOutputCap}},
       std::string(kUnreadableStatus) + std::string(kAnswerTooLarge) + " (tailscale status --json)",
       true},
      {"past a limit of the status",
       {{"stdout", "{\"Peer\":{" + peers + "}}"}},
       std::string(kUnreadableStatus) + std::string(kTooManyPeers),
       true},
      {"later than its limit",
       {{"hang", true}},
       "Tailscale did not answer within 1s (tailscale status --json)",
       true,
       std::chrono::seconds(1)},
      {"ended well, cut short",
       {{"stdout", "{\"BackendState\": \"Running\", \"Peer\": {"}, {"stderr", ""}},
       std::string(kUnreadableStatus) + "{\"BackendState\": \"Running\", \"Peer\": {",
       true},
      {"ended well, with no status",
       {{"stdout", ""}, {"stderr", ""}},
       std::string(kUnreadableStatus) + "Tailscale returned no status",
       true},
      {"the tool's own failure",
       {{"exit_code", 1}, {"stdout", ""}, {"stderr", "no answer\n"}},
       "no answer",
       false},
      {"refused",
       {{"exit_code", 1}, {"stdout", ""}, {"stderr", "failed to connect to local tailscaled\n"}},
       "failed to connect to local tailscaled",
       false},
  };
  // A fresh fake for each row keeps one row's knobs from reaching the next.
  for (const auto& row : rows) {
    test::FakeTool fake;
    fake.knob("status", row.knobs);
    // The third argument is the time limit that the hang row runs into.
    const Result<Status> r = cli_status(fake.tool(), nullptr, row.limit);
    ASSERT_FALSE(r) << row.why;
    EXPECT_EQ(r.error(), row.error) << row.why;
    // status_unread_while_running decides from the error text alone. It is true for the
    // kUnreadableStatus prefix and for the timeout sentence, and false for the tool's own
    // failures.
    EXPECT_EQ(status_unread_while_running(r.error()), row.runs) << row.why;
  }
}

// An answer of thousands of peers goes back to the system as it is read: what is read from it,
// and what a failure says, are as they would be with the answer held whole.
TEST(CliStatusTest, ALargeAnswerReadsAsWhole) {
  std::string peers;
  // Some 600 bytes a peer, as the tool writes, over several steps of what goes back.
  for (size_t i = 0; peers.size() <= kHeapOutputBytes + (3 << 20); ++i) {
    // Each peer's node key is its index zero-padded to 64 digits. Its address is 100.64.(i / 256 %
    // 256).(i % 256), and long DNS and capability texts bring it near 600 bytes. The loop stops
    // once the text passes kHeapOutputBytes plus 3 << 20, that is 3,145,728 bytes.
    peers += fmt::format(
        "{}\n  \"nodekey:{:064}\": {{\"ID\": \"n{}\", \"HostName\": \"gateway-{}\", "
        "\"DNSName\": \"gateway-{}.{}.ts.net.\", \"TailscaleIPs\": [\"100.64.{}.{}\"], "
        "\"AllowedIPs\": [\"0.0.0.0/0\", \"::/0\"], \"Capabilities\": [\"{}\"], "
        "\"Online\": true, \"ExitNodeOption\": true}}",
        i ? "," : "", i, i, i, i, std::string(150, 'd'), i / 256 % 256, i % 256,
        std::string(200, 'c'));
  }
  // The same peers back three rows: one whole, one with a null peer added at the end, and one with
  // a log line before and a stray "]" after.
  const std::string whole = "{\"BackendState\": \"Running\", \"Peer\": {" + peers + "}}";
  const struct {
    const char* why;
    std::string stdout_text;
  } rows[] = {
      {"a status", whole},
      {"one that fails at its end", whole.substr(0, whole.size() - 1) + ", \"k\": null}"},
      {"one that fails at its end, after the tool's words", "note\n" + whole + "]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::FakeTool fake;
    fake.knob("status", {{"stdout", row.stdout_text}, {"stderr", ""}});
    // read goes through the tool and its streaming runner, while held parses the same text from
    // memory. Both must agree on success and on content.
    const Result<Status> read = cli_status(fake.tool());
    const Result<Status> held = status_from_output(output(row.stdout_text, ""));
    ASSERT_EQ(read.ok(), held.ok());
    if (held.ok()) {
      EXPECT_EQ(read->peer->size(), held->peer->size());
      // Comparing through EXPECT_TRUE means a failure prints no dump of two multi-megabyte
      // statuses.
      EXPECT_TRUE(*read == *held);
    } else {
      // The tool ended well: its answer is Tailscale's, which runs.
      EXPECT_EQ(read.error(), std::string(kUnreadableStatus) + held.error());
    }
  }
}

// The tool path names a file that was never created inside a fresh temporary directory, so the
// tool cannot start and cli_status must fail.
TEST(CliStatusTest, ToolThatCannotStart) {
  test::TempDir dir;
  Result<Status> r = cli_status(dir.file("missing-tailscale"));
  EXPECT_FALSE(r);
}
}  // namespace
}  // namespace tavilon
