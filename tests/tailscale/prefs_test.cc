/*
 * Tests how Tailscale's version and preferences are read. Preferences come by two paths:
 * parse_prefs, a strict reader of `tailscale get --json`, and prefs_from_debug_output, a lenient
 * reader of `tailscale debug prefs` that lets values of the wrong kind fall to defaults. cli_prefs
 * runs get first and falls back to debug prefs when get exits non-zero or its output breaks the
 * strict rules, but not when get times out. FakeTool records every command it receives, so each
 * test can check which queries ran and in what order.
 */
#include "tailscale/prefs.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_tool.h"
#include "tailscale/status.h"

namespace tavilon {
namespace {

// Builds a Prefs in field order: advertise exit node, exit node, LAN access, DNS, shields-up,
// unattended. operator_user is left empty, so these expectations never name an operator.
Prefs make(bool advertise, std::string exit_node, bool lan, bool dns, bool shields,
           std::optional<bool> unattended) {
  return Prefs{advertise, std::move(exit_node), lan, dns, shields, unattended, ""};
}

TEST(VersionTest, FirstLineTrimmed) {
  struct Case {
    CliOutput out;
    std::string version;
  } cases[] = {
      {{0, "1.78.1\r\n  tailscale commit: abc\r\n", ""}, "1.78.1"},
      {{0, "  1.80.0 \n", ""}, "1.80.0"},
      {{0,
        "\xC2\xA0"
        "1.2.3\xE2\x80\x83\n",
        ""},
       "1.2.3"},  // Unicode white space
      {{0, "", ""}, ""},
      {{0, "\n1.78.1\n", ""}, ""},  // only the first line counts
  };
  // Only the first line counts, trimmed of ASCII and Unicode white space (a no-break space and an
  // em space here). A blank first line gives an empty version rather than an error, even when a
  // later line holds one.
  for (const Case& c : cases) {
    Result<std::string> r = version_from_output(c.out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.version);
  }
}

TEST(VersionTest, NonZeroExitGivesExtractedErrorText) {
  // With a non-zero exit, the version on standard output is ignored and the trimmed standard error
  // becomes the error.
  Result<std::string> r = version_from_output({1, "1.78.1\n", "no daemon\n"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no daemon");
}

TEST(PrefsTest, ReadsTheToolsKeysAndSkipsTheRest) {
  // Unknown keys of any kind, including arrays and nested objects, are skipped. Only the six known
  // keys fill fields.
  Result<Prefs> r = parse_prefs(R"({
    "advertise-exit-node": true,
    "exit-node": "100.64.0.7",
    "exit-node-allow-lan-access": true,
    "accept-dns": true,
    "shields-up": true,
    "unattended": false,
    "accept-routes": false,
    "hostname": "desk",
    "advertise-routes": ["192.168.1.0/24"],
    "auto-update": {"check": true}
  })");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, make(true, "100.64.0.7", true, true, true, false));
}

TEST(PrefsTest, MissingKeysAndNullUnattended) {
  Result<Prefs> none = parse_prefs(R"({"hostname": "desk", "ssh": false})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Prefs{});
  // A null unattended reads as no value, whereas a null for a flag or for exit-node fails
  // (StrictRulesBreaches).
  Result<Prefs> null_unattended = parse_prefs(R"({"unattended": null})");
  ASSERT_TRUE(null_unattended);
  EXPECT_EQ(null_unattended->unattended, std::nullopt);
}

TEST(PrefsTest, ArrayForm) {
  // The array is read by position in make's order. Three elements leave the rest at their
  // defaults, six fit, and a seventh element fails the read.
  Result<Prefs> r = parse_prefs(R"([true, "n1", false])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, make(true, "n1", false, false, false, std::nullopt));
  EXPECT_TRUE(parse_prefs(R"([false, "", false, true, false, null])"));
  EXPECT_FALSE(parse_prefs(R"([false, "", false, true, false, null, 7])"));
}

TEST(PrefsTest, StrictRulesBreaches) {
  // An exit node or an operator longer than any name.
  for (const auto& [text, reads] : {
           // Each bound is inclusive: exactly kMostIdentifierBytes or kMostLoginBytes reads, and
           // one byte more fails the whole read instead of being cut.
           std::pair{R"({"exit-node": ")" + std::string(kMostIdentifierBytes, 'n') + "\"}", true},
           std::pair{R"({"exit-node": ")" + std::string(kMostIdentifierBytes + 1, 'n') + "\"}",
                     false},
           std::pair{R"({"operator": ")" + std::string(kMostLoginBytes, 'o') + "\"}", true},
           std::pair{R"({"operator": ")" + std::string(kMostLoginBytes + 1, 'o') + "\"}", false},
       }) {
    // The texts run to a bound's length, so a failure message shows only their first 20 bytes and
    // their size.
    EXPECT_EQ(parse_prefs(text).ok(), reads) << text.substr(0, 20) << " of " << text.size();
  }
  const char* cases[] = {
      R"({"shields-up": null})",
      R"({"exit-node": null})",
      R"({"advertise-exit-node": "true"})",
      R"({"unattended": 0})",
      R"({"exit-node": "a", "exit-node": "b"})",
      R"({} {})",
      R"({} trailing)",
      R"("prefs")",
      R"(null)",
      "",
  };
  // Each row breaks one strict rule: a null or a wrong kind where a flag or name belongs, a
  // repeated key, text after the value, a top level that is neither an object nor an array, or no
  // value at all.
  for (const char* text : cases) EXPECT_FALSE(parse_prefs(text)) << text;
}

TEST(PrefsTest, OperatorFromEitherReading) {
  struct Case {
    Result<Prefs> read;
    std::string operator_user;
  } cases[] = {
      {parse_prefs(R"({"operator": "alice"})"), "alice"},
      {parse_prefs(R"({"operator": null})"), ""},
      {parse_prefs(R"({})"), ""},
      {prefs_from_debug_output(R"({"OperatorUser": "bob"})"), "bob"},
      {prefs_from_debug_output(R"({"OperatorUser": 7})"), ""},
      {prefs_from_debug_output(R"({"OperatorUser": "bob", "OperatorUser": null})"), ""},
  };
  // The strict reader accepts a string, a null or no operator. The debug reader turns a wrongly
  // typed OperatorUser into an empty one, and when OperatorUser appears twice the later null wins.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.read) << c.read.error();
    EXPECT_EQ(c.read->operator_user, c.operator_user);
  }
  // Any other kind is a breach of the strict reading, which then falls back.
  EXPECT_FALSE(parse_prefs(R"({"operator": 7})"));
}

TEST(PrefsTest, RootAndTheOperatorMayChangeTailscale) {
  Prefs alice_operates;
  alice_operates.operator_user = "alice";
  // The third argument marks the caller as root, who may change Tailscale whether or not an
  // operator is set. Anyone else needs an exact, case-sensitive match with operator_user, and an
  // empty name does not match an unset operator.
  EXPECT_TRUE(may_change_tailscale(alice_operates, "alice", false));
  EXPECT_TRUE(may_change_tailscale(alice_operates, "root", true));
  EXPECT_FALSE(may_change_tailscale(alice_operates, "bob", false));
  EXPECT_FALSE(may_change_tailscale(alice_operates, "Alice", false));
  EXPECT_FALSE(may_change_tailscale(Prefs{}, "", false));  // nobody named
  EXPECT_TRUE(may_change_tailscale(Prefs{}, "root", true));
}

TEST(DebugPrefsTest, FallBackTable) {
  struct Case {
    const char* text;
    Prefs prefs;
  } cases[] = {
      {"{}", make(false, "", false, true, false, std::nullopt)},
      {R"({"AdvertiseRoutes": ["192.168.0.0/16", "::/0"], "ExitNodeID": "nGW",
           "ExitNodeAllowLANAccess": true, "CorpDNS": false, "ShieldsUp": true,
           "ForceDaemon": true, "ControlURL": "https://controlplane.tailscale.com"})",
       make(true, "nGW", true, false, true, true)},
      {R"({"AdvertiseRoutes": [1, null, "0.0.0.0/0"]})",
       make(true, "", false, true, false, std::nullopt)},
      {R"({"AdvertiseRoutes": ["0.0.0.0/0 "]})", make(false, "", false, true, false, std::nullopt)},
      {R"({"AdvertiseRoutes": "0.0.0.0/0"})", make(false, "", false, true, false, std::nullopt)},
      {R"({"AdvertiseRoutes": null, "ExitNodeID": 5, "ForceDaemon": "true",
           "ExitNodeAllowLANAccess": 1, "CorpDNS": "no", "ShieldsUp": null})",
       make(false, "", false, true, false, std::nullopt)},
      {R"({"ForceDaemon": false})", make(false, "", false, true, false, false)},
      // A key given twice counts by its later value.
      {R"({"ShieldsUp": true, "ShieldsUp": "x", "CorpDNS": false, "CorpDNS": true})",
       make(false, "", false, true, false, std::nullopt)},
      {"2024/01/02 03:04:05 logtail started\n{\"ExitNodeID\": \"\"}\n",
       make(false, "", false, true, false, std::nullopt)},
  };
  for (const Case& c : cases) {
    Result<Prefs> r = prefs_from_debug_output(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.prefs) << c.text;
  }
}

TEST(DebugPrefsTest, Failures) {
  Result<Prefs> none = prefs_from_debug_output("no object here\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no prefs");

  // The first "{" lies in a log line before the object.
  Result<Prefs> log = prefs_from_debug_output("starting {pid 7}\n{}\n");
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().find("line 1 column"), std::string::npos) << log.error();

  // A name longer than any: neither a cut one nor none may stand in for it.
  for (const std::string& text :
       {R"({"ExitNodeID": ")" + std::string(kMostIdentifierBytes + 1, 'n') + "\"}",
        R"({"OperatorUser": ")" + std::string(kMostLoginBytes + 1, 'o') + "\"}"}) {
    // An overlong name fails the whole read here too, although this reader otherwise lets values
    // of the wrong kind fall back.
    EXPECT_FALSE(prefs_from_debug_output(text)) << text.substr(0, 20);
  }
  EXPECT_TRUE(prefs_from_debug_output(
      R"({"ExitNodeID": ")" + std::string(kMostIdentifierBytes, 'n') + "\", \"OperatorUser\": \"" +
      std::string(kMostLoginBytes, 'o') + "\"}"));

  // Trailing text and a broken literal fail, while trailing white space, \r included, is accepted.
  EXPECT_FALSE(prefs_from_debug_output("{} extra"));
  EXPECT_FALSE(prefs_from_debug_output("{\"CorpDNS\": tru}"));
  EXPECT_TRUE(prefs_from_debug_output("{}\n\r\t "));
}

TEST(CliVersionTest, FirstLineOfTheFakesVersion) {
  test::FakeTool fake;
  // The fake's version output has more than one line, and only its first line survives. A single
  // "version" call is made.
  Result<std::string> r = cli_version(fake.tool());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "1.76.6");
  EXPECT_EQ(fake.calls(), (std::vector<test::Call>{{"version"}}));
}

TEST(CliPrefsTest, ReadsGetJsonWithoutFallBack) {
  test::FakeTool fake;
  fake.state()["prefs"]["advertise-exit-node"] = true;
  fake.state()["prefs"]["unattended"] = true;
  fake.save();
  // A readable get --json is used on its own: unattended comes through as true, and no debug prefs
  // call follows.
  Result<Prefs> r = cli_prefs(fake.tool());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->advertise_exit_node);
  EXPECT_TRUE(r->accept_dns);
  EXPECT_EQ(r->unattended, true);
  EXPECT_EQ(fake.calls(), (std::vector<test::Call>{{"get", "--json"}}));
}

TEST(CliPrefsTest, FallsBackToDebugPrefs) {
  struct Case {
    test::Json get_knobs;
  } cases[] = {
      {{{"exit_code", 1}}},  // even though its output would read
      {{{"stdout", "{\"shields-up\": null}"}}},
      {{{"stdout", "{\"exit-node\": \"a\", \"exit-node\": \"b\"}"}}},
      {{{"stdout", "{}\n{}"}}},
  };
  // Each knob spoils get in a different way: a non-zero exit even though its output would read, a
  // null flag, a repeated key, or two objects. shields_up can then be true only through debug
  // prefs, which reads the fake's saved state.
  for (const Case& c : cases) {
    test::FakeTool fake;
    fake.state()["prefs"]["shields-up"] = true;
    fake.save();
    fake.knob("get", c.get_knobs);
    Result<Prefs> r = cli_prefs(fake.tool());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->shields_up) << c.get_knobs.dump();
    EXPECT_EQ(fake.calls(), (std::vector<test::Call>{{"get", "--json"}, {"debug", "prefs"}}));
  }
}

TEST(CliPrefsTest, OperatorThroughBothQueries) {
  test::FakeTool fake;
  fake.state()["prefs"]["operator"] = "alice";
  fake.save();
  Result<Prefs> got = cli_prefs(fake.tool());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->operator_user, "alice");
  // Making get fail shows that the debug path also finds the operator, there as OperatorUser, in
  // the same saved state.
  fake.knob("get", {{"exit_code", 1}});
  Result<Prefs> debug = cli_prefs(fake.tool());
  ASSERT_TRUE(debug) << debug.error();
  EXPECT_EQ(debug->operator_user, "alice");
}

TEST(CliPrefsTest, DebugPrefsFailures) {
  test::FakeTool fake;
  fake.knob("get", {{"exit_code", 1}});
  fake.knob("debug prefs", {{"exit_code", 1}, {"stderr", "debug: access denied\n"}});
  Result<Prefs> denied = cli_prefs(fake.tool());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "debug: access denied");

  // This knob replaces the earlier one for debug prefs. A clean exit with no object gives "no
  // prefs", not empty prefs.
  fake.knob("debug prefs", {{"exit_code", 0}, {"stdout", "nothing\n"}, {"stderr", ""}});
  Result<Prefs> none = cli_prefs(fake.tool());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no prefs");
}

// Waits out the real 8-second limit once: a time-out must not lead to the fall-back.
TEST(CliPrefsTest, TimeOutEndsTheQuery) {
  test::FakeTool fake;
  fake.knob("get", {{"hang", true}});
  // Only get --json is called: the time-out comes back with the limit and the command, and the
  // fall-back is not tried.
  Result<Prefs> r = cli_prefs(fake.tool());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tailscale did not answer within 8s (tailscale get --json)");
  EXPECT_EQ(fake.calls(), (std::vector<test::Call>{{"get", "--json"}}));
}
}  // namespace
}  // namespace tavilon
