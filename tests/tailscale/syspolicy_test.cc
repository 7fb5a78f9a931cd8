/*
 * Tests how the JSON listing from the tool's syspolicy command becomes Policies. Most tests wrap a
 * Settings body with with_settings, parse it with policies_from_output, and compare two things:
 * the fields that the policies drive and the sorted list of entries. The cases fix which exact
 * values drive each field, how non-string values are shown, how escaped names are matched, the
 * limits on counts and lengths, and the rejection of duplicate keys and malformed text. The last
 * test runs cli_syspolicy against a fake tool to check the command it runs, how stored state is
 * read back, and how a failed run is reported.
 */
#include "tailscale/syspolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_tool.h"

namespace tavilon {
namespace {

// `tailscale syspolicy list --json` with the given members of "Settings".
std::string with_settings(const std::string& members) {
  // The members are pasted in as they stand, so they must form a valid JSON member list; an empty
  // string gives an empty Settings object.
  return "{\"Settings\": {" + members + "}}";
}

// A parse failure records a non-fatal failure with the text and its error and returns default
// Policies, so the caller's comparisons still run and report what differs.
Policies read(const std::string& text) {
  Result<Policies> r = policies_from_output(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : Policies{};
}

TEST(SyspolicyTest, ReadsEntriesAndTheFieldsTheyDrive) {
  // The log line before the JSON is skipped. All eight settings become entries, but only five of
  // them drive fields.
  const Policies p = read("2024/01/02 03:04:05 warning: policy store\n" + with_settings(R"(
        "ManagedByOrganizationName": {"Value": "Example Corp",
                                      "Origin": {"Name": "Platform Policy", "Scope": "Device"}},
        "ExitNodeID": {"Value": "nodeid-123"},
        "ExitNode.AllowOverride": {"Value": true},
        "AdvertiseExitNode": {"Value": "never"},
        "ExitNodesPicker": {"Value": "hide"},
        "LogSCMInteractions": {"Value": 5},
        "AllowedSuggestedExitNodes": {"Value": ["a", 1]},
        "Nothing": {}
      )"));
  // managed_by and the entry's origin come from ManagedByOrganizationName: its Value and
  // Origin.Name.
  EXPECT_EQ(p.managed_by, "Example Corp");
  EXPECT_EQ(p.exit_node_forced, "nodeid-123");
  EXPECT_TRUE(p.exit_node_override_allowed);
  // AdvertiseExitNode set to the string "never" blocks hosting.
  EXPECT_TRUE(p.hosting_blocked);
  EXPECT_TRUE(p.exit_node_picker_hidden);
  // Entries are sorted by name. A string value is shown unquoted, an array as compact JSON, and a
  // policy without a Value as "null". The origin is empty when no Origin is given.
  EXPECT_EQ(p.entries, (std::vector<PolicyEntry>{
                           {"AdvertiseExitNode", "never", ""},
                           {"AllowedSuggestedExitNodes", "[\"a\",1]", ""},
                           {"ExitNode.AllowOverride", "true", ""},
                           {"ExitNodeID", "nodeid-123", ""},
                           {"ExitNodesPicker", "hide", ""},
                           {"LogSCMInteractions", "5", ""},
                           {"ManagedByOrganizationName", "Example Corp", "Platform Policy"},
                           {"Nothing", "null", ""},
                       }));
}

// The string "null", JSON null and the empty string all mean no forced exit node. A number is kept
// as its text. ExitNodeIP wins over ExitNodeID whatever their order. An object value is kept as
// compact JSON with its keys unescaped.
TEST(SyspolicyTest, ExitNodeForced) {
  struct Case {
    const char* members;
    std::optional<std::string> forced;
  } cases[] = {
      {R"("ExitNodeID": {"Value": "null"})", std::nullopt},
      {R"("ExitNodeID": {"Value": null})", std::nullopt},
      {R"("ExitNodeID": {"Value": ""})", std::nullopt},
      {R"("ExitNodeID": {"Value": 7})", "7"},
      {R"("ExitNodeIP": {"Value": "100.64.0.7"}, "ExitNodeID": {"Value": "n1"})", "100.64.0.7"},
      // Well-formed, though no double holds it: read as it stands.
      {R"("ExitNodeID": {"Value": 1e400})", "1e400"},
      // A name is known by its unescaped bytes, whatever the keys read after it.
      {R"("ExitNodeI\u0044": {"Value": "nForced", "Origin": {"N\u0061me": "x"}})", "nForced"},
      {R"("\u0045xitNodeIP": {"Value": {"\u0041ddress": "100.64.0.9"}})",
       R"({"Address":"100.64.0.9"})"},
  };
  // exit_node_forced is an optional, so a nullopt case checks that no exit node is forced, not
  // that one is forced to an empty name.
  for (const Case& c : cases) EXPECT_EQ(read(with_settings(c.members)).exit_node_forced, c.forced);
}

// Hosting is blocked by JSON false as well as by "never", but not by the string "false", true or
// "always". The override needs JSON true, not the string "true". The picker hides only for the
// lowercase "hide".
TEST(SyspolicyTest, OnlyTheExactValuesCount) {
  struct Case {
    const char* members;
    bool blocked, override_allowed, picker_hidden;
  } cases[] = {
      {R"("AdvertiseExitNode": {"Value": false})", true, false, false},
      {R"("AdvertiseExitNode": {"Value": "always"})", false, false, false},
      {R"("AdvertiseExitNode": {"Value": true})", false, false, false},
      {R"("AdvertiseExitNode": {"Value": "false"})", false, false, false},
      {R"("ExitNode.AllowOverride": {"Value": "true"})", false, false, false},
      {R"("ExitNodesPicker": {"Value": "Hide"})", false, false, false},
  };
  for (const Case& c : cases) {
    const Policies p = read(with_settings(c.members));
    EXPECT_EQ(p.hosting_blocked, c.blocked) << c.members;
    EXPECT_EQ(p.exit_node_override_allowed, c.override_allowed) << c.members;
    EXPECT_EQ(p.exit_node_picker_hidden, c.picker_hidden) << c.members;
  }
}

// Origin counts only as an object whose Name is a string; any other shape leaves origin empty
// without failing the parse.
TEST(SyspolicyTest, OriginMustBeAStringName) {
  const Policies p = read(with_settings(R"("A": {"Value": 1, "Origin": {"Name": 3}},
                                           "B": {"Value": 1, "Origin": "user"})"));
  // ASSERT stops the test before the indexing below if the count differs.
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].origin, "");
  EXPECT_EQ(p.entries[1].origin, "");
}

// A missing, empty, null or non-object Settings, or a Settings nested below the top level, gives
// defaults rather than an error.
TEST(SyspolicyTest, NoSettingsGivesDefaults) {
  for (const char* text : {"{}", R"({"Settings": {}})", R"({"Settings": null})",
                           R"({"Settings": [1]})", R"({"Other": {"Settings": {"A": {}}}})"}) {
    EXPECT_EQ(read(text), Policies{}) << text;
  }
}

// Text with no JSON at all gives the fixed "no policy output" error. A syntax error reports a
// position, and text after the JSON object also fails.
TEST(SyspolicyTest, Failures) {
  Result<Policies> none = policies_from_output("no policies\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no policy output");
  Result<Policies> bad = policies_from_output(R"({"Settings": {"A": }})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 1 column"), std::string::npos) << bad.error();
  EXPECT_FALSE(policies_from_output("{} trailing"));
  // A key the reader reads may come once, as in every reader of the tool's output.
  for (const char* repeated : {R"({"Settings": {"A": {"Value": 1, "Value": 2}}})",
                               R"({"Settings": {"A": {"Origin": {"Name": "a", "Name": "b"}}}})",
                               R"({"Settings": {}, "Settings": {}})"}) {
    Result<Policies> r = policies_from_output(repeated);
    ASSERT_FALSE(r) << repeated;
    EXPECT_NE(r.error().find("duplicate field"), std::string::npos) << r.error();
  }
  // These arrays nested 200 deep are well-formed, yet the parse must still fail, which shows that
  // nesting depth is bounded.
  EXPECT_FALSE(policies_from_output(
      with_settings(R"("A": {"Value": )" + std::string(200, '[') + std::string(200, ']') + "}")));
}

// A list longer than Tailscale's, or one of names longer than its own, is refused whole; a value
// longer than any is kept cut, to be shown, and drives nothing.
TEST(SyspolicyTest, ListsAndTextsWithinTheirMost) {
  const auto repeat = [](std::string_view text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // Builds count empty policies named P0, P1, and so on; settings(2) gives "P0": {},"P1": {}.
  const auto settings = [](size_t count) {
    std::string members;
    for (size_t i = 0; i < count; ++i) {
      members += (i > 0 ? ",\"P" : "\"P") + std::to_string(i) + "\": {}";
    }
    return with_settings(members);
  };
  // A name of exactly the limit parses; appending one "N" must fail. The same limit applies to an
  // origin's Name.
  const std::string name(kMostPolicyNameBytes, 'N');
  const struct {
    const char* why;
    std::string text;
    std::string error;  // empty when it reads
  } rows[] = {
      {"settings at the most", settings(kMostPolicies), ""},
      {"one setting more", settings(kMostPolicies + 1), std::string(kTooManyPolicies)},
      {"a name at the most", with_settings("\"" + name + "\": {}"), ""},
      {"a name one byte longer", with_settings("\"" + name + "N\": {}"),
       std::string(kPolicyNameTooLong)},
      {"an origin at the most", with_settings(R"("A": {"Origin": {"Name": ")" + name + "\"}}"), ""},
      {"an origin one byte longer", with_settings(R"("A": {"Origin": {"Name": ")" + name + "N\"}}"),
       std::string(kPolicyNameTooLong)},
  };
  // A row with an error expects that exact message; a row without one must parse.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const Result<Policies> r = policies_from_output(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), row.error);
    }
  }

  // The ellipsis is three bytes in UTF-8. A value over the limit keeps its first
  // kMostPolicyValueBytes bytes plus the ellipsis in its entry, and drives nothing: managed_by and
  // exit_node_forced stay empty.
  const std::string value(kMostPolicyValueBytes, 'v');
  const std::string cut = value + "…";
  const struct {
    const char* why;
    std::string members;
    // Take the list row, with the limit as N: the compact text [" plus N−3 v's plus the closing
    // quote is exactly N bytes, so the cut falls after that quote. In the next two rows the same
    // prefix is N−1 bytes, and the next piece (a 4-byte character or a 2-byte escape) would pass
    // N, so the whole piece is dropped rather than split. In the last row, each escaped quote
    // stays two bytes, so only 2047 whole escapes fit after the opening [".
    Policies policies;
  } values[] = {
      {"an organization's name at the most",
       R"("ManagedByOrganizationName": {"Value": ")" + value + "\"}",
       {value, {}, false, false, false, {{"ManagedByOrganizationName", value, ""}}}},
      {"an organization's name one byte longer",
       R"("ManagedByOrganizationName": {"Value": ")" + value + "v\"}",
       {{}, {}, false, false, false, {{"ManagedByOrganizationName", cut, ""}}}},
      {"an exit node one byte longer",
       R"("ExitNodeID": {"Value": ")" + value + "v\"}",
       {{}, {}, false, false, false, {{"ExitNodeID", cut, ""}}}},
      {"a list longer, cut where it passes the most",
       R"("ExitNodeIP": {"Value": [")" + value.substr(3) + "\", \"unseen\"]}",
       {{}, {}, false, false, false, {{"ExitNodeIP", "[\"" + value.substr(3) + "\"…", ""}}}},
      {"a list cut inside a string, before a 4-byte character",
       R"("ExitNodeIP": {"Value": [")" + value.substr(3) + "\xF0\x9F\x98\x80\"]}",
       {{}, {}, false, false, false, {{"ExitNodeIP", "[\"" + value.substr(3) + "…", ""}}}},
      {"a list cut inside a string's escape",
       R"("ExitNodeIP": {"Value": [")" + value.substr(3) + "\\nx\"]}",
       {{}, {}, false, false, false, {{"ExitNodeIP", "[\"" + value.substr(3) + "…", ""}}}},
      {"a list whose escapes pass the most",
       R"("ExitNodeIP": {"Value": [")" + repeat("\\\"", kMostPolicyValueBytes) + "\"]}",
       {{}, {}, false, false, false, {{"ExitNodeIP", "[\"" + repeat("\\\"", 2047) + "…", ""}}}},
  };
  for (const auto& row : values) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(read(with_settings(row.members)), row.policies);
  }
}

// A value that is not a string is shown as compact JSON, numbers as they stand in the output.
TEST(SyspolicyTest, ValueTexts) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {R"(5)", "5"},
      {R"(1.50)", "1.50"},
      {R"(1e400)", "1e400"},
      {R"(-0)", "-0"},
      {R"(true)", "true"},
      {R"(null)", "null"},
      {R"("text with \"quotes\" and \u00e9")", "text with \"quotes\" and \u00e9"},
      {R"([ "a" , 1 , [ ] , { } ])", R"(["a",1,[],{}])"},
      {R"({ "b" : [true, null], "a" : "x\ny" })", R"({"b":[true,null],"a":"x\ny"})"},
  };
  // Each value is placed as the Value of a single policy "A". Strings are unescaped, and
  // everything else is rewritten as compact JSON that keeps number text (1.50, 1e400, -0) and key
  // order as written.
  for (const Case& c : cases) {
    const Policies p = read(with_settings(std::string(R"("A": {"Value": )") + c.value + "}"));
    ASSERT_EQ(p.entries.size(), 1u) << c.value;
    EXPECT_EQ(p.entries[0].value, c.text) << c.value;
  }
}

// Names and the keys inside their policies, escaped or not, short or longer than a short
// string holds: each entry keeps its own name.
TEST(SyspolicyTest, EscapedNamesAndNestedKeys) {
  struct Case {
    const char* members;
    PolicyEntry entry;
  } cases[] = {
      {R"("N\u0061me": {"Value": "v", "Origin": {"N\u0061me": "o"}})", {"Name", "v", "o"}},
      {R"("N\u0061me": {"Value": {"N\u0061me": 1, "\u0056alue": [{"\u004Frigin": 2}]}})",
       {"Name", R"({"Name":1,"Value":[{"Origin":2}]})", ""}},
      {R"("ManagedByOrganizati\u006FnName": {"Value": "v",
          "Origin": {"AKeyOfTheOriginThatIsLongerThanTheName\u0021": 1, "N\u0061me": "o"}})",
       {"ManagedByOrganizationName", "v", "o"}},
      {R"("ManagedByOrganizati\u006FnName": {
          "Value": {"AKeyOfTheValueThatIsLongerThanTheName\u0021": true}})",
       {"ManagedByOrganizationName", R"({"AKeyOfTheValueThatIsLongerThanTheName!":true})", ""}},
  };
  // The third case puts an Origin key longer than the policy name ahead of Name, and the entry
  // still keeps its own name and finds its origin.
  for (const Case& c : cases) {
    EXPECT_EQ(read(with_settings(c.members)).entries, std::vector<PolicyEntry>{c.entry})
        << c.members;
  }
}

// Unlike a key inside one entry, a repeated name in Settings is not an error: the later one wins.
// Sorting is by byte, so "B" (0x42) comes before "a" (0x61), and "ab" before "b".
TEST(SyspolicyTest, EntriesSortedByBytesLaterDuplicateWins) {
  const Policies p = read(with_settings(R"("b": {"Value": 1}, "B": {"Value": 2},
                                           "a": {"Value": 3}, "b": {"Value": 4},
                                           "ab": {"Value": 5})"));
  std::vector<PolicyEntry> expected = {
      {"B", "2", ""}, {"a", "3", ""}, {"ab", "5", ""}, {"b", "4", ""}};
  EXPECT_EQ(p.entries, expected);
}

// A fake with no syspolicy state yields default Policies, and exactly one call, syspolicy list
// --json, is made.
TEST(CliSyspolicyTest, AgainstTheFake) {
  test::FakeTool fake;
  Result<Policies> none = cli_syspolicy(fake.tool());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Policies{});
  EXPECT_EQ(fake.calls(), (std::vector<test::Call>{{"syspolicy", "list", "--json"}}));

  // The state is saved so that the fake's next run reads it.
  fake.state()["syspolicy"] = {{"Settings", {{"AdvertiseExitNode", {{"Value", "never"}}}}}};
  fake.save();
  Result<Policies> blocked = cli_syspolicy(fake.tool());
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_TRUE(blocked->hosting_blocked);

  // The failed run's error is its standard error with the trailing newline removed.
  fake.knob("syspolicy list", {{"exit_code", 2}, {"stderr", "syspolicy: not supported\n"}});
  Result<Policies> failed = cli_syspolicy(fake.tool());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "syspolicy: not supported");
}
}  // namespace
}  // namespace tavilon
