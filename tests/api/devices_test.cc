/*
 * Checks that the device-list and route readers decode a 200 response strictly. Each parameterized
 * case serves a body through the fixture's answer and expects either the exact records or a
 * failure whose error names only the request's URL. The cases cover nulls, unknown and repeated
 * keys, nesting depth, array forms of records and lists, stray bytes and malformed bodies. A last
 * test fixes the key order and null handling of serialize_api_devices.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/api_fixture.h"

namespace tavilon::testing {
namespace {

// A device with only its node id set and every other field at its default: the result most
// accepting cases expect once unknown or null keys are dropped.
ApiDevice only_node(std::string node_id) {
  ApiDevice device;
  device.node_id = std::move(node_id);
  return device;
}

// name becomes the test's name through the instantiation's name generator, so it must be unique
// and usable as a gtest name.
struct ListCase {
  const char* name;
  std::string body;
  std::optional<std::vector<ApiDevice>> devices;  // nothing: the reading fails
};

class DeviceListTest : public ApiTest, public ::testing::WithParamInterface<ListCase> {};

// A rejected body must fail with exactly this message, naming the URL that was asked for,
// ?fields=all included, with nothing about which part of the body was wrong.
TEST_P(DeviceListTest, ReadsTheBodyStrictly) {
  answer(200, GetParam().body);
  ApiClient c = client();
  const Result<std::vector<ApiDevice>> devices = list_devices(c);
  if (GetParam().devices) {
    ASSERT_TRUE(devices.ok()) << devices.error();
    EXPECT_EQ(*devices, *GetParam().devices);
  } else {
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(devices.error(), "error decoding response body for url (" +
                                   address("/tailnet/-/devices?fields=all") + ")");
  }
}

// Tells a null tags value (nullopt) apart from an empty list; tags_null and tags_empty expect
// different devices.
ApiDevice tagged(std::optional<std::vector<std::string>> tags) {
  ApiDevice device = only_node("n1");
  device.tags = std::move(tags);
  return device;
}

// Every known key with a non-default value. full_device() sets nothing for "created" and
// "blocksIncomingConnections", so they must decode without changing the device.
const char kFullDevice[] = R"({"id":"1","nodeId":"nA","name":"box.tail.ts.net","hostname":"box",
  "user":"a@b.c","os":"linux","addresses":["100.64.0.1","fd7a::1"],"clientVersion":"1.80.0",
  "authorized":true,"keyExpiryDisabled":true,"expires":"2026-01-01T00:00:00Z",
  "lastSeen":"2025-12-01T10:00:00Z","connectedToControl":false,
  "advertisedRoutes":["0.0.0.0/0","::/0"],"enabledRoutes":[],"isExternal":true,
  "tags":["tag:gw"],"updateAvailable":true,"created":"2025-01-01","blocksIncomingConnections":false})";

// The record kFullDevice must decode to; the serialize test also writes it back, without the two
// keys it has no field for.
ApiDevice full_device() {
  ApiDevice d;
  d.id = "1";
  d.node_id = "nA";
  d.name = "box.tail.ts.net";
  d.hostname = "box";
  d.user = "a@b.c";
  d.os = "linux";
  d.addresses = {"100.64.0.1", "fd7a::1"};
  d.client_version = "1.80.0";
  d.authorized = true;
  d.key_expiry_disabled = true;
  d.expires = "2026-01-01T00:00:00Z";
  d.last_seen = "2025-12-01T10:00:00Z";
  d.connected_to_control = false;
  d.advertised_routes = std::vector<std::string>{"0.0.0.0/0", "::/0"};
  d.enabled_routes = std::vector<std::string>{};
  d.is_external = true;
  d.tags = std::vector<std::string>{"tag:gw"};
  d.update_available = true;
  return d;
}

using Devices = std::vector<ApiDevice>;

// Accepted bodies come first, then rejected ones. The nesting pair fixes the depth limit: counting
// the outer object, the list and the device, 125 extra brackets make 128 levels and still decode,
// while 126 make 129 and fail. Keys match case-sensitively, so "NodeId" is skipped as unknown and
// leaves a default device. Repeated keys are tolerated inside skipped values but rejected for
// nodeId or devices. A skipped number beyond double range does not fail. The array form takes at
// most 18 fields, one per serialized key, so a 19th fails.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DeviceListTest,
    ::testing::Values(
        ListCase{"empty_list", R"({"devices":[]})", Devices{}},
        ListCase{"full_device", std::string(R"({"devices":[)") + kFullDevice + "]}",
                 Devices{full_device()}},
        ListCase{"only_node_id", R"({"devices":[{"nodeId":"n1"}]})", Devices{only_node("n1")}},
        ListCase{"order_kept", R"({"devices":[{"nodeId":"b"},{"nodeId":"a"}]})",
                 Devices{only_node("b"), only_node("a")}},
        ListCase{"tags_null", R"({"devices":[{"nodeId":"n1","tags":null}]})",
                 Devices{tagged(std::nullopt)}},
        ListCase{"tags_empty", R"({"devices":[{"nodeId":"n1","tags":[]}]})",
                 Devices{tagged(std::vector<std::string>{})}},
        ListCase{"optional_nulls",
                 R"({"devices":[{"nodeId":"n1","expires":null,"lastSeen":null,)"
                 R"("connectedToControl":null,"advertisedRoutes":null,"enabledRoutes":null}]})",
                 Devices{only_node("n1")}},
        ListCase{"unknown_keys_skipped",
                 R"({"devices":[{"x":{"nodeId":"no"},"y":[1,[2]],"z":null,"nodeId":"n1"}],)"
                 R"("nextPage":{"a":1}})",
                 Devices{only_node("n1")}},
        ListCase{"nested_to_the_limit",
                 R"({"devices":[{"nodeId":"n1","x":)" + std::string(125, '[') +
                     std::string(125, ']') + "}]}",
                 Devices{only_node("n1")}},
        ListCase{"key_case_differs", R"({"devices":[{"NodeId":"n1"}]})", Devices{ApiDevice{}}},
        ListCase{"trailing_line_break", "{\"devices\":[]}\r\n \t", Devices{}},
        ListCase{"array_form", R"({"devices":[["i","n1"]]})",
                 [] {
                   // array_form: a device sent as an array fills fields in key order, here id then
                   // nodeId, and leaves the rest at their defaults.
                   ApiDevice d = only_node("n1");
                   d.id = "i";
                   return Devices{d};
                 }()},
        ListCase{"whole_list_as_array", R"([[{"nodeId":"n1"}]])", Devices{only_node("n1")}},
        ListCase{"repeats_inside_skipped_values",
                 R"({"devices":[{"x":{"a":1,"a":2},"nodeId":"n1","x":[{"b":0,"b":0}]}],)"
                 R"("nextPage":null,"nextPage":1})",
                 Devices{only_node("n1")}},
        ListCase{"skipped_number_no_double_holds",
                 R"({"devices":[{"nodeId":"n1","rank":1e400,"skew":-1e-400}]})",
                 Devices{only_node("n1")}},
        ListCase{"empty_body", "", std::nullopt}, ListCase{"empty_object", "{}", std::nullopt},
        ListCase{"devices_null", R"({"devices":null})", std::nullopt},
        ListCase{"devices_object", R"({"devices":{}})", std::nullopt},
        ListCase{"required_text_null", R"({"devices":[{"nodeId":"n1","clientVersion":null}]})",
                 std::nullopt},
        ListCase{"flag_as_text", R"({"devices":[{"nodeId":"n1","authorized":"true"}]})",
                 std::nullopt},
        ListCase{"address_not_text", R"({"devices":[{"nodeId":"n1","addresses":[1]}]})",
                 std::nullopt},
        ListCase{"optional_wrong_kind", R"({"devices":[{"nodeId":"n1","lastSeen":5}]})",
                 std::nullopt},
        ListCase{"node_id_twice", R"({"devices":[{"nodeId":"n1","nodeId":"n2"}]})", std::nullopt},
        ListCase{"one_bad_device_fails_all",
                 R"({"devices":[{"nodeId":"ok"},{"nodeId":"n1","isExternal":0}]})", std::nullopt},
        ListCase{"device_not_a_record", R"({"devices":["n1"]})", std::nullopt},
        ListCase{"too_many_array_fields",
                 R"({"devices":[["","","","","","",[],"",false,false,null,null,null,null,null,)"
                 R"(false,null,false,"extra"]]})",
                 std::nullopt},
        ListCase{"trailing_garbage", R"({"devices":[]}x)", std::nullopt},
        ListCase{"text_after_a_nul", std::string(R"({"devices":[]})") + '\0' + "{{{", std::nullopt},
        ListCase{"byte_order_mark", "\xEF\xBB\xBF{\"devices\":[]}", std::nullopt},
        ListCase{"devices_twice", R"({"devices":[],"devices":[]})", std::nullopt},
        ListCase{"nested_past_the_limit",
                 R"({"devices":[{"nodeId":"n1","x":)" + std::string(126, '[') +
                     std::string(126, ']') + "}]}",
                 std::nullopt},
        ListCase{"truncated", R"({"devices":[{"nodeId":"n1")", std::nullopt},
        ListCase{"html", "<html><body>Maintenance</body></html>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// No routes means the reading must fail; a Routes value lists advertised routes first, then
// enabled ones, as the advertised_only case shows.
struct RoutesCase {
  const char* name;
  std::string body;
  std::optional<Routes> routes;
};

class RoutesTest : public ApiTest, public ::testing::WithParamInterface<RoutesCase> {};

// The same strictness for the routes reader; the error names /device/n1/routes, built from the
// node id passed to the call.
TEST_P(RoutesTest, ReadsTheBodyStrictly) {
  answer(200, GetParam().body);
  ApiClient c = client();
  const Result<Routes> routes = get_device_routes(c, "n1");
  if (GetParam().routes) {
    ASSERT_TRUE(routes.ok()) << routes.error();
    EXPECT_EQ(*routes, *GetParam().routes);
  } else {
    ASSERT_FALSE(routes.ok());
    EXPECT_EQ(routes.error(),
              "error decoding response body for url (" + address("/device/n1/routes") + ")");
  }
}

// Routes are kept as sent, order and duplicates included. A missing key gives an empty list, but
// an explicit null fails, unlike the null routes a device record accepts.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RoutesTest,
    ::testing::Values(RoutesCase{"advertised_only", R"({"advertisedRoutes":["0.0.0.0/0","::/0"]})",
                                 Routes{{"0.0.0.0/0", "::/0"}, {}}},
                      RoutesCase{
                          "both_kept_as_sent",
                          R"({"advertisedRoutes":[],"enabledRoutes":["::/0","10.0.0.0/8","::/0"]})",
                          Routes{{}, {"::/0", "10.0.0.0/8", "::/0"}}},
                      RoutesCase{"empty_object", "{}", Routes{}},
                      RoutesCase{"array_form", R"([["a"],["b"]])", Routes{{"a"}, {"b"}}},
                      RoutesCase{"enabled_null", R"({"enabledRoutes":null})", std::nullopt},
                      RoutesCase{"route_not_text", R"({"enabledRoutes":[0]})", std::nullopt},
                      RoutesCase{"empty_body", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty vector writes []. Each device writes all 18 keys in one fixed order, absent optionals
// as null and an empty tags list as []. The quote in the node id comes out escaped, and keys that
// are read but have no field, such as "created", are not written.
TEST(SerializeApiDevicesTest, WritesEveryKeyInOrderWithAbsentAsNull) {
  EXPECT_EQ(serialize_api_devices({}), "[]");
  ApiDevice sparse = only_node("n\"1");
  sparse.tags = std::vector<std::string>{};
  EXPECT_EQ(serialize_api_devices({sparse, full_device()}),
            R"([{"id":"","nodeId":"n\"1","name":"","hostname":"","user":"","os":"",)"
            R"("addresses":[],"clientVersion":"","authorized":false,"keyExpiryDisabled":false,)"
            R"("expires":null,"lastSeen":null,"connectedToControl":null,"advertisedRoutes":null,)"
            R"("enabledRoutes":null,"isExternal":false,"tags":[],"updateAvailable":false},)"
            R"({"id":"1","nodeId":"nA","name":"box.tail.ts.net","hostname":"box","user":"a@b.c",)"
            R"("os":"linux","addresses":["100.64.0.1","fd7a::1"],"clientVersion":"1.80.0",)"
            R"("authorized":true,"keyExpiryDisabled":true,"expires":"2026-01-01T00:00:00Z",)"
            R"("lastSeen":"2025-12-01T10:00:00Z","connectedToControl":false,)"
            R"("advertisedRoutes":["0.0.0.0/0","::/0"],"enabledRoutes":[],"isExternal":true,)"
            R"("tags":["tag:gw"],"updateAvailable":true}])");
}

}  // namespace
}  // namespace tavilon::testing
