/*
 * Tests how Settings are written, read back and patched. settings_json writes all thirteen members
 * under fixed keys in member order, and parse_settings reads that object, or a positional array in
 * the same order, into Settings. read_stored_settings reads a stored row field by field: it keeps
 * the text of each field it cannot take and of each key it does not know, and marks text it cannot
 * read to its end as damaged. stored_settings_text writes that kept text back out.
 * read_settings_patch reads a page's patch, and kSettingRows ties each member to its key and to
 * the writers that may change it, which merge_changes and the patch both obey.
 */
#include "records/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "support/param_name.h"
#include "support/setting_change.h"

namespace tavilon {
namespace {

using nlohmann::json;

// The exact text of a default Settings: keys in member order, no spaces, null for each optional
// left unset, and the enum default written as a plain string.
constexpr const char* kDefaultText =
    "{\"mode\":null,\"gatewayId\":null,\"gatewayName\":null,\"wantConnected\":false,"
    "\"wantHosting\":false,\"autoConnect\":true,\"autoReconnect\":true,\"allowLan\":true,"
    "\"notifications\":true,\"keepAwake\":true,\"unattended\":true,\"onGatewayLost\":\"wait\","
    "\"checkPublicIp\":true}";

// Starts from a default Settings and applies one change; the parameter is a plain function
// pointer, so only captureless lambdas can be passed.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

// A byte-for-byte comparison, so any change to key order, spacing or a default value fails here
// first.
TEST(SerializeSettings, DefaultsByteForByte) { EXPECT_EQ(settings_json(Settings{}), kDefaultText); }

TEST(SerializeSettings, EveryFieldAndEscapes) {
  Settings s;
  s.mode = Mode::kHost;
  s.gateway_id = "n\"id\\1";
  s.gateway_name = "Box\n\x01";
  s.want_connected = true;
  s.want_hosting = true;
  s.auto_connect = false;
  s.auto_reconnect = false;
  s.allow_lan = false;
  s.notifications = false;
  s.keep_awake = false;
  s.unattended = false;
  s.on_gateway_lost = OnGatewayLost::kLocal;
  s.check_public_ip = false;
  EXPECT_EQ(settings_json(s),
            "{\"mode\":\"host\",\"gatewayId\":\"n\\\"id\\\\1\",\"gatewayName\":\"Box\\n\\u0001\","
            "\"wantConnected\":true,\"wantHosting\":true,\"autoConnect\":false,"
            "\"autoReconnect\":false,\"allowLan\":false,\"notifications\":false,"
            "\"keepAwake\":false,\"unattended\":false,\"onGatewayLost\":\"local\","
            "\"checkPublicIp\":false}");
}

// Each case must survive settings_json and then parse_settings unchanged, including an empty
// gateway name (kept apart from null) and a non-ASCII name with quotes, backslash and tab.
TEST(SerializeSettings, RoundTripsThroughTheReader) {
  const Settings cases[] = {
      Settings{},
      with([](Settings& s) {
        s.mode = Mode::kClient;
        s.gateway_id = "nodeA";
        // Empty rather than unset, so the round trip must not turn "" into null.
        s.gateway_name = "";
        s.on_gateway_lost = OnGatewayLost::kLocal;
        s.allow_lan = false;
      }),
      with([](Settings& s) {
        s.mode = Mode::kHost;
        s.gateway_name = "Zürich \"box\" \\ \t";
        s.want_hosting = true;
        s.unattended = false;
        s.check_public_ip = false;
      }),
  };
  for (const Settings& s : cases) {
    EXPECT_EQ(parse_settings(settings_json(s)), s) << settings_json(s);
  }
}

using namespace std::string_view_literals;

struct ReadCase {
  std::string_view text;
  Settings expected;
};

class ParseSettings : public ::testing::TestWithParam<ReadCase> {};

// parse_settings returns Settings alone, so each case here compares only the fields it read.
TEST_P(ParseSettings, ReadsOrFallsBackWhole) {
  EXPECT_EQ(parse_settings(GetParam().text), GetParam().expected) << GetParam().text;
}

const Settings kDefaults;

// Both record forms are accepted: an object by key, or an array by position, where a short array
// leaves the later fields at their defaults and "[]" gives the defaults.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseSettings,
    ::testing::Values(
        ReadCase{"{}", kDefaults}, ReadCase{"[]", kDefaults},
        ReadCase{" \t\r\n{\"allowLan\":false} \n", with([](Settings& s) { s.allow_lan = false; })},
        ReadCase{"{\"mode\":\"host\",\"theme\":\"dark\"}",
                 with([](Settings& s) { s.mode = Mode::kHost; })},
        ReadCase{"{\"theme\":{\"a\":[1,{\"b\":null}],\"a\":2},\"notifications\":false}",
                 with([](Settings& s) { s.notifications = false; })},
        ReadCase{"[\"host\",\"abc\",\"Box\",true]", with([](Settings& s) {
                   // The positions follow member order: 0 is mode, 1 gatewayId, 2 gatewayName, 3
                   // wantConnected.
                   s.mode = Mode::kHost;
                   s.gateway_id = "abc";
                   s.gateway_name = "Box";
                   s.want_connected = true;
                 })},
        ReadCase{"[null,null,null,false,false,true,true,true,true,true,true,\"local\",false]",
                 with([](Settings& s) {
                   // A full 13-entry array: position 11 is onGatewayLost and position 12 is
                   // checkPublicIp; every other entry equals its default.
                   s.on_gateway_lost = OnGatewayLost::kLocal;
                   s.check_public_ip = false;
                 })},
        ReadCase{"{\"mode\":null}", kDefaults},
        ReadCase{"{\"mode\":{\"client\":null}}", with([](Settings& s) { s.mode = Mode::kClient; })},
        ReadCase{"[{\"host\":null}]", with([](Settings& s) { s.mode = Mode::kHost; })},
        ReadCase{"{\"onGatewayLost\":{\"local\":null}}",
                 with([](Settings& s) { s.on_gateway_lost = OnGatewayLost::kLocal; })},
        ReadCase{"{\"gatewayId\":\"a\\u00e9\\ud83d\\ude00\"}",
                 with([](Settings& s) { s.gateway_id = "a\xc3\xa9\xf0\x9f\x98\x80"; })},
        // An unknown key's value only has to be well-formed, even beyond what a double holds.
        ReadCase{"{\"theme\":1e400,\"allowLan\":false}",
                 with([](Settings& s) { s.allow_lan = false; })}),
    test::numbered_by(&ReadCase::text));

// A row is read field by field: a field that cannot be read takes its default alone, and what
// this version cannot read is kept for writing back. A text that cannot be read to its end keeps
// the fields read before the fault and is marked damaged, to be kept aside before it is written
// over. (These rows gave the default Settings whole before, losing every choice.)
struct RowCase {
  std::string_view text;
  StoredSettings expected;
};

class ReadStoredSettings : public ::testing::TestWithParam<RowCase> {};

TEST_P(ReadStoredSettings, FieldByField) {
  EXPECT_EQ(read_stored_settings(GetParam().text), GetParam().expected) << GetParam().text;
}

// The parameters take unread before kept, while the brace list fills settings, kept, unread,
// damaged, so the order of arguments and of members differ on purpose.
StoredSettings row(Settings settings, std::vector<std::string> unread = {},
                   std::vector<std::pair<std::string, std::string>> kept = {},
                   bool damaged = false) {
  return {std::move(settings), std::move(kept), std::move(unread), damaged};
}
// A damaged row carries no unread keys and no kept text, only the fields read before the fault.
StoredSettings damaged(Settings settings = {}) { return row(std::move(settings), {}, {}, true); }
// allowLan is read first in most rows below, so kNoLan shows that the fields before a fault or a
// bad field still stand.
const Settings kNoLan = with([](Settings& s) { s.allow_lan = false; });

// Each bad field appears in unread by key and in kept as its raw value text, exactly as written
// ("0", "\"ask\"", "{}"), while the other fields are still read.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadStoredSettings,
    ::testing::Values(
        // A value this version does not know (a newer version's) and a wrong type in one field:
        // that field alone takes its default, and its text is kept.
        RowCase{"{\"onGatewayLost\":\"ask\",\"allowLan\":false,\"mode\":\"host\"}",
                row(with([](Settings& s) {
                      s.allow_lan = false;
                      s.mode = Mode::kHost;
                    }),
                    {"onGatewayLost"}, {{"onGatewayLost", "\"ask\""}})},
        RowCase{"{\"allowLan\":false,\"notifications\":\"false\"}",
                row(kNoLan, {"notifications"}, {{"notifications", "\"false\""}})},
        RowCase{"{\"allowLan\":0}", row(Settings{}, {"allowLan"}, {{"allowLan", "0"}})},
        RowCase{"{\"mode\":\"Host\"}", row(Settings{}, {"mode"}, {{"mode", "\"Host\""}})},
        RowCase{"{\"allowLan\":false,\"onGatewayLost\":null}",
                row(kNoLan, {"onGatewayLost"}, {{"onGatewayLost", "null"}})},
        RowCase{"{\"allowLan\":false,\"gatewayId\":5}",
                row(kNoLan, {"gatewayId"}, {{"gatewayId", "5"}})},
        RowCase{"{\"allowLan\":false,\"mode\":{\"host\":1}}",
                row(kNoLan, {"mode"}, {{"mode", "{\"host\":1}"}})},
        RowCase{"{\"allowLan\":false,\"mode\":{}}", row(kNoLan, {"mode"}, {{"mode", "{}"}})},
        RowCase{"{\"allowLan\":false,\"mode\":{\"host\":null,\"client\":null}}",
                row(kNoLan, {"mode"}, {{"mode", "{\"host\":null,\"client\":null}"}})},
        RowCase{"{\"allowLan\":false,\"mode\":{\"host\":null,\"host\":null}}",
                row(kNoLan, {"mode"}, {{"mode", "{\"host\":null,\"host\":null}"}})},
        RowCase{"{\"allowLan\":false,\"mode\":{\"Host\":null}}",
                row(kNoLan, {"mode"}, {{"mode", "{\"Host\":null}"}})},
        RowCase{"{\"allowLan\":false,\"mode\":{\"host\":{}}}",
                row(kNoLan, {"mode"}, {{"mode", "{\"host\":{}}"}})},
        RowCase{"{\"allowLan\":false,\"mode\":[\"host\"]}",
                row(kNoLan, {"mode"}, {{"mode", "[\"host\"]"}})},
        RowCase{"{\"allowLan\":false,\"onGatewayLost\":{\"host\":null}}",
                row(kNoLan, {"onGatewayLost"}, {{"onGatewayLost", "{\"host\":null}"}})},
        // A key this version does not know is kept, its first value where it repeats.
        RowCase{"{\"mode\":\"host\",\"theme\":{\"dark\":[true]}}",
                row(with([](Settings& s) { s.mode = Mode::kHost; }), {},
                    {{"theme", "{\"dark\":[true]}"}})},
        RowCase{"{\"allowLan\":false,\"theme\":1,\"theme\":2}", row(kNoLan, {}, {{"theme", "1"}})},
        // A field given twice has no one value: it takes its default, and its last value is
        // kept, as other readers of JSON take it (it was lost at the first write before).
        RowCase{"{\"allowLan\":false,\"allowLan\":false}",
                row(Settings{}, {"allowLan"}, {{"allowLan", "false"}})},
        RowCase{"{\"allowLan\":0,\"mode\":\"host\",\"allowLan\":false,\"allowLan\":true}",
                row(with([](Settings& s) { s.mode = Mode::kHost; }), {"allowLan"},
                    {{"allowLan", "true"}})},
        // Cut short, damaged, or no record at all: the fields before the fault stand.
        RowCase{"{\"allowLan\":false,\"mode\":\"ho", damaged(kNoLan)},
        RowCase{"{\"allowLan\":false", damaged(kNoLan)},
        RowCase{"{\"allowLan\":false}{}", damaged(kNoLan)},
        RowCase{"{\"allowLan\":false} x", damaged(kNoLan)},
        RowCase{"{\"allowLan\":false,\"x\":\"\\q\"}", damaged(kNoLan)},
        RowCase{"{\"allowLan\":false,\"x\":[1,]}", damaged(kNoLan)},
        RowCase{"{\"allowLan\":false} // note", damaged(kNoLan)},
        RowCase{"{\"allowLan\":false,\"x\":\"\xff\"}", damaged(kNoLan)},
        RowCase{"{\"mode\":\"host\",\"wantHosting\":true}\0 junk ]]]"sv,
                damaged(with([](Settings& s) {
                  // The NUL stops the reading, so these two fields, read before it, stand while
                  // the row is marked damaged.
                  s.mode = Mode::kHost;
                  s.want_hosting = true;
                }))},
        RowCase{"[\"host\",null,null,false,false,true,true,true,true,true,true,\"wait\",true,1]",
                damaged(with([](Settings& s) { s.mode = Mode::kHost; }))},
        RowCase{"\xEF\xBB\xBF{\"allowLan\":false}", damaged()}, RowCase{"", damaged()},
        RowCase{"   ", damaged()}, RowCase{"null", damaged()}, RowCase{"true", damaged()},
        RowCase{"5", damaged()}, RowCase{"\"x\"", damaged()}),
    test::numbered_by(&RowCase::text));

// What this version could not read is written back as it stood: a key it does not know after
// the others, an unreadable value in its field's place until that setting is changed.
TEST(StoredSettingsText, WritesBackWhatItCouldNotRead) {
  // The unknown onGatewayLost value "ask" is kept for its field, and theme is kept as an unknown
  // key.
  const StoredSettings read = read_stored_settings(
      "{\"onGatewayLost\":\"ask\",\"allowLan\":false,\"mode\":\"host\",\"theme\":{\"a\":[1,2]}}");
  // The field read as unreadable holds its default here (wait), and notifications is changed to
  // show that an edited field is written as usual.
  Settings s = read.settings;
  s.notifications = false;
  std::string expected = settings_json(s);
  // 6 is the length of "\"wait\"" with its quotes; the kept "\"ask\"" takes its place because the
  // setting still holds the value it was read with.
  expected.replace(expected.find("\"wait\""), 6, "\"ask\"");
  // size() - 1 is the position of the closing brace, so the unknown key goes after all the known
  // ones.
  expected.insert(expected.size() - 1, ",\"theme\":{\"a\":[1,2]}");
  EXPECT_EQ(stored_settings_text(s, read), expected);
  // Reading the written text gives the same kept pairs, so the unreadable text survives repeated
  // read-write cycles.
  EXPECT_EQ(read_stored_settings(expected).kept, read.kept) << "kept again at the next read";

  // Once the setting is changed from what was read, its kept text is dropped and the new value is
  // written; only theme stays kept.
  s.on_gateway_lost = OnGatewayLost::kLocal;
  const std::string changed = stored_settings_text(s, read);
  EXPECT_EQ(read_stored_settings(changed).settings, s);
  EXPECT_EQ(read_stored_settings(changed).kept,
            (std::vector<std::pair<std::string, std::string>>{{"theme", "{\"a\":[1,2]}"}}));
  // With nothing kept, the stored text is exactly what settings_json writes.
  EXPECT_EQ(stored_settings_text(s, StoredSettings{}), settings_json(s));
}

TEST(ParseSettingsDepth, DeepIgnoredValuesHaveALimit) {
  // The top object is level one, so nested(128) opens 127 arrays inside it.
  const auto nested = [](int levels) {
    // The top object is the first level.
    return "{\"allowLan\":false,\"x\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_FALSE(read_stored_settings(nested(128)).damaged);
  EXPECT_TRUE(read_stored_settings(nested(129)).damaged);
  // Far past the limit the row is still only marked damaged, and the depth check sits inside the
  // skipped value.
  EXPECT_TRUE(read_stored_settings(nested(100000)).damaged);
  // parse_settings also keeps allowLan, read before the too-deep value.
  EXPECT_FALSE(parse_settings(nested(100000)).allow_lan) << "the field before it stands";
}

// Lookup is exact and case-sensitive with no trimming; the indexes match the key order of
// kDefaultText (mode 0, gatewayName 2, onGatewayLost 11, checkPublicIp 12).
TEST(SettingsFieldIndex, ExactKeysOnly) {
  EXPECT_EQ(settings_field_index("mode"), 0);
  EXPECT_EQ(settings_field_index("gatewayName"), 2);
  EXPECT_EQ(settings_field_index("onGatewayLost"), 11);
  EXPECT_EQ(settings_field_index("checkPublicIp"), 12);
  EXPECT_EQ(settings_field_index("Mode"), kIgnoredField);
  EXPECT_EQ(settings_field_index("allowLan "), kIgnoredField);
  EXPECT_EQ(settings_field_index(""), kIgnoredField);
}

// One key of the page's patch, as the page sends it: the value read for its field.
Result<SettingValue> patch_value(const std::string& key, const json& value) {
  // nlohmann builds a one-key object, so each test feeds the patch reader exactly the text a page
  // would send for that key.
  const Result<SettingsPatch> read = read_settings_patch(json{{key, value}}.dump());
  if (!read) return Error{read.error()};
  // A key the page may not set, or one that is absent, leaves its slot empty, and "not taken"
  // tells that apart from a read error.
  const std::optional<SettingValue>& taken = read->values[settings_field_index(key)];
  if (!taken) return Error{"not taken"};
  return *taken;
}

struct EnumCase {
  json value;
  // An empty error marks a case that is accepted.
  std::string error;  // empty when accepted
};

TEST(ReadModeJson, FormsAndErrors) {
  // The Result is dereferenced to an optional Mode, and null reads as no mode at all.
  EXPECT_EQ(*read_mode_json("null"), std::nullopt);
  EXPECT_EQ(*read_mode_json(R"("client")"), Mode::kClient);
  EXPECT_EQ(*read_mode_json(R"({"host":null})"), Mode::kHost);
  // In the map form a repeated key does not fail: its last value (null) is the one checked.
  EXPECT_EQ(*read_mode_json(R"({"host":1,"host":null})"), Mode::kHost);  // the last value
  const EnumCase errors[] = {
      {"wait", "unknown variant `wait`, expected `client` or `host`"},
      {"Host", "unknown variant `Host`, expected `client` or `host`"},
      {json::parse(R"({"host":true})"), "invalid type: boolean `true`, expected unit"},
      {json::parse(R"({"local":null})"), "unknown variant `local`, expected `client` or `host`"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json::parse(R"({"client":null,"host":null})"),
       "invalid value: map, expected map with a single key"},
      {true, "invalid type: boolean `true`, expected string or map"},
      {5, "invalid type: integer `5`, expected string or map"},
      {-5, "invalid type: integer `-5`, expected string or map"},
      {1.5, "invalid type: floating point `1.5`, expected string or map"},
      {json::array(), "invalid type: sequence, expected string or map"},
  };
  for (const EnumCase& c : errors) {
    // dump() turns each value into JSON text, so the string wait is passed with its quotes.
    const auto result = read_mode_json(c.value.dump());
    // ASSERT stops at the first value that is accepted, before error() is called on a success.
    ASSERT_FALSE(result.ok()) << c.value;
    EXPECT_EQ(result.error(), c.error);
  }
}

// Unlike mode, onGatewayLost has no null form: it must be one of the two variants, as a string or
// as a single-key map.
TEST(PatchOnGatewayLost, FormsAndErrors) {
  EXPECT_EQ(*patch_value("onGatewayLost", "local"), SettingValue(OnGatewayLost::kLocal));
  EXPECT_EQ(*patch_value("onGatewayLost", json::parse(R"({"wait":null})")),
            SettingValue(OnGatewayLost::kWait));
  const EnumCase errors[] = {
      {json(), "invalid type: null, expected string or map"},
      {"client", "unknown variant `client`, expected `wait` or `local`"},
      {json::parse(R"({"wait":"x"})"), "invalid type: string \"x\", expected unit"},
      {json::parse(R"({"wait":[]})"), "invalid type: sequence, expected unit"},
      {json::parse(R"({"a":1,"b":2})"), "invalid value: map, expected map with a single key"},
      {json::array({"wait"}), "invalid type: sequence, expected string or map"},
  };
  for (const EnumCase& c : errors) {
    const auto result = patch_value("onGatewayLost", c.value);
    ASSERT_FALSE(result.ok()) << c.value;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(PatchValue, BooleansAndTexts) {
  EXPECT_EQ(*patch_value("allowLan", true), SettingValue(true));
  // Booleans are strict: neither the string "on" nor null is taken as a boolean.
  EXPECT_EQ(patch_value("allowLan", "on").error(),
            "invalid type: string \"on\", expected a boolean");
  EXPECT_EQ(patch_value("allowLan", json()).error(), "invalid type: null, expected a boolean");
  // For gatewayName, null is a value that clears the name, unlike a missing key.
  EXPECT_EQ(*patch_value("gatewayName", json()), SettingValue(std::optional<std::string>()));
  EXPECT_EQ(*patch_value("gatewayName", "Box"), SettingValue(std::optional<std::string>("Box")));
  EXPECT_EQ(patch_value("gatewayName", false).error(),
            "invalid type: boolean `false`, expected a string");
}

TEST(SettingsPatch, TakesThePagesKeysOnly) {
  Settings s;
  s.mode = Mode::kHost;
  s.gateway_id = "n1";
  s.on_gateway_lost = OnGatewayLost::kLocal;
  s.keep_awake = false;
  // The whole serialized record is used as a patch, holding the engine's keys as well.
  json object = json::parse(settings_json(s));
  // The whole record as a patch: the engine's keys are passed over.
  Settings page_part;
  page_part.on_gateway_lost = OnGatewayLost::kLocal;
  page_part.keep_awake = false;
  // mode and gatewayId are engine keys and are passed over, and gatewayName is null as in the
  // defaults, so only the page's onGatewayLost and keepAwake change.
  EXPECT_EQ(patched(Settings{}, *read_settings_patch(object.dump())), page_part);
  EXPECT_EQ(patched(s, *read_settings_patch(object.dump())), s);
  // theme is unknown and ignored, while gatewayName is a page key and is taken.
  object["theme"] = "dark";
  object["gatewayName"] = "Box";
  s.gateway_name = "Box";
  EXPECT_EQ(patched(s, *read_settings_patch(object.dump())), s);
  EXPECT_TRUE(read_settings_patch(object.dump())->sets("gatewayName"));
  // sets() reports false both for an engine key that is present (mode) and for an unknown key
  // (theme).
  EXPECT_FALSE(read_settings_patch(object.dump())->sets("mode"));
  EXPECT_FALSE(read_settings_patch(object.dump())->sets("theme"));
  EXPECT_EQ(*read_settings_patch("[]"), SettingsPatch{});
  // Only the last value of a repeated key is checked, so the earlier bad "on" raises no error.
  EXPECT_EQ(*read_settings_patch(R"({"allowLan":"on","allowLan":false})"),
            *read_settings_patch(R"({"allowLan":false})"));  // the last value
}

TEST(SettingsPatch, FirstErrorInKeyOrderWins) {
  // nlohmann keeps object keys sorted, so dump() already writes them in byte order; the last check
  // shows that text order does not decide which error is reported.
  json object = json::parse(settings_json(Settings{}));
  object["allowLan"] = "on";
  object["unattended"] = 1;
  object["onGatewayLost"] = "host";
  // "allowLan" < "onGatewayLost" < "unattended" in byte order.
  EXPECT_EQ(read_settings_patch(object.dump()).error(),
            "invalid type: string \"on\", expected a boolean");
  object.erase("allowLan");
  // With allowLan gone, the next bad key in byte order is onGatewayLost.
  EXPECT_EQ(read_settings_patch(object.dump()).error(),
            "unknown variant `host`, expected `wait` or `local`");
  object.erase("onGatewayLost");
  EXPECT_EQ(read_settings_patch(object.dump()).error(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_settings_patch(json{{"gatewayName", json::array()}}.dump()).error(),
            "invalid type: sequence, expected a string");
  // The order of the keys in the text does not matter.
  EXPECT_EQ(read_settings_patch(R"({"unattended":1,"allowLan":"on"})").error(),
            "invalid type: string \"on\", expected a boolean");
}

// Every member of Settings, in declaration order. This stops compiling when a member is added
// or removed, so the table test below cannot miss a member the table lacks.
auto members(const Settings& s) {
  // A structured binding must name every member, so a change in the member count stops this from
  // compiling.
  const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12] = s;
  // std::tie holds references into s, so the caller's Settings must outlive the tuple.
  return std::tie(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12);
}

// The positions of the members in which `a` and `b` differ.
std::set<size_t> differing_members(const Settings& a, const Settings& b) {
  std::set<size_t> out;
  const auto x = members(a);
  const auto y = members(b);
  // An immediately called template lambda folds over every member position and records each one
  // where the two values differ.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(x) != std::get<I>(y) ? void(out.insert(I)) : void()), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(x)>>());
  return out;
}

TEST(SettingRows, EachRowIsOneMemberWrittenReadAndMerged) {
  // The table must have one row per member, 13 in all.
  ASSERT_EQ(kSettingRows.size(), std::tuple_size_v<decltype(members(Settings{}))>);
  const json defaults = json::parse(settings_json(Settings{}));
  for (size_t i = 0; i < kSettingRows.size(); ++i) {
    const SettingRow& row = kSettingRows[i];
    const std::string key(row.key);
    SCOPED_TRACE(key);
    // The test helper gives a Settings with only this row's member changed; the next check proves
    // that it changes member i alone.
    const Settings s = test::with_changed_setting(row);
    // Row i is member i: the rows cover every member once, in field order.
    EXPECT_EQ(differing_members(Settings{}, s), std::set<size_t>{i});
    EXPECT_EQ(settings_field_index(row.key), static_cast<int>(i));

    // Written under its own key by both forms, and read back by both readers.
    const json written = json::parse(settings_json(s));
    // The changed member must be written differently from the default, or the reading checks below
    // would pass without reading anything.
    EXPECT_NE(written[key], defaults[key]);
    EXPECT_EQ(parse_settings(settings_json(s)), s);
    // The page's patch takes it where the page may set it.
    const bool page_sets = may_change(row.owner, SettingOwner::kPage);
    const Settings page_view = page_sets ? s : Settings{};
    // The whole written record, read as a patch, gives s only when the page owns this member;
    // otherwise the patch leaves the defaults.
    EXPECT_EQ(patched(Settings{}, *read_settings_patch(written.dump())), page_view);
    // Its key alone reaches this member and no other.
    const json alone = {{key, written[key]}};
    // With one key alone, the other fields default, so equality with s shows the key reaches this
    // member.
    EXPECT_EQ(parse_settings(alone.dump()), s);
    EXPECT_EQ(patched(Settings{}, *read_settings_patch(alone.dump())), page_view);
    EXPECT_EQ(read_settings_patch(alone.dump())->sets(row.key), page_sets);

    // A change is merged for the writers its owner allows; an unchanged member is left alone.
    for (const SettingOwner writer : {SettingOwner::kPage, SettingOwner::kEngine}) {
      const bool taken = may_change(row.owner, writer);
      // When the last argument differs from the third, the change reaches the result only for a
      // writer its owner allows; when the two are equal, the first argument stands.
      EXPECT_EQ(merge_changes(writer, Settings{}, Settings{}, s), taken ? s : Settings{});
      EXPECT_EQ(merge_changes(writer, s, Settings{}, Settings{}), s);
    }
  }
}

// Page rows number 9 and engine rows 5, with gatewayName in both, so 9 + 5 - 1 = 13 and every
// member has a writer.
TEST(SettingRows, OwnersAsThePageAndTheEngineShareTheRecord) {
  std::vector<std::string_view> page, engine;
  for (const SettingRow& row : kSettingRows) {
    if (may_change(row.owner, SettingOwner::kPage)) page.push_back(row.key);
    if (may_change(row.owner, SettingOwner::kEngine)) engine.push_back(row.key);
  }
  EXPECT_EQ(page, (std::vector<std::string_view>{"gatewayName", "autoConnect", "autoReconnect",
                                                 "allowLan", "notifications", "keepAwake",
                                                 "unattended", "onGatewayLost", "checkPublicIp"}));
  // The engine list follows table order, so it also checks the order in which rows are kept.
  EXPECT_EQ(engine, (std::vector<std::string_view>{"mode", "gatewayId", "gatewayName",
                                                   "wantConnected", "wantHosting"}));
}

// The texts are fixed exactly: None for no mode, and Some(...) around the capitalized variant
// name.
TEST(FmtModeDebug, Texts) {
  EXPECT_EQ(fmt_mode_debug(std::nullopt), "None");
  EXPECT_EQ(fmt_mode_debug(Mode::kClient), "Some(Client)");
  EXPECT_EQ(fmt_mode_debug(Mode::kHost), "Some(Host)");
}

}  // namespace
}  // namespace tavilon
