/*
 * Checks read_netcheck, which turns the JSON that a network check prints into a Netcheck. Known
 * keys fill fields, absent keys keep their defaults and unknown keys are skipped. Values of the
 * wrong kind, or values past a size bound, fail the whole read. A top-level array is read by
 * position, and any text after the first JSON value is left unread.
 */
#include "tailscale/netcheck.h"

#include <gtest/gtest.h>

namespace tavilon {
namespace {

TEST(NetcheckTest, ReadsTheRealToolsOutput) {
  Result<Netcheck> r = read_netcheck(R"({
    "UDP": true,
    "IPv4": true,
    "IPv6": false,
    "OSHasIPv6": true,
    "MappingVariesByDestIP": false,
    "HairPinning": null,
    "UPnP": false,
    "PMP": false,
    "PCP": false,
    "PreferredDERP": 4,
    "RegionLatency": {"1": 25000000, "4": 9000000, "10": 120000000},
    "RegionV4Latency": {"4": 9000000},
    "RegionV6Latency": {},
    "GlobalV4": "198.51.100.7:41641",
    "GlobalV6": "",
    "CaptivePortal": null
  })");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->udp);
  EXPECT_TRUE(r->ipv4);
  EXPECT_FALSE(r->ipv6);
  EXPECT_EQ(r->mapping_varies_by_dest_ip, false);
  EXPECT_EQ(r->preferred_derp, 4);
  EXPECT_EQ(r->region_latency,
            (std::map<std::string, int64_t>{{"1", 25000000}, {"4", 9000000}, {"10", 120000000}}));
  // A null CaptivePortal reads as no value. A string there fails the read instead (see
  // ValueRules).
  EXPECT_EQ(r->captive_portal, std::nullopt);
  EXPECT_EQ(r->global_v4, "198.51.100.7:41641");
}

TEST(NetcheckTest, MissingKeysTakeDefaults) {
  Result<Netcheck> r = read_netcheck(R"({"UDP": true})");
  ASSERT_TRUE(r) << r.error();
  Netcheck expected;
  expected.udp = true;
  EXPECT_EQ(*r, expected);
}

// 9223372036854775808 is a whole number but too large for a signed 64-bit integer, so it fails
// like 1.5. A repeated top-level key fails, although a repeated region key does not
// (NullAndRepeatedRegionKeys). Unknown keys of any shape, including a nested null and 1e9, are
// skipped.
TEST(NetcheckTest, ValueRules) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"PreferredDERP": -1})", true},
      {R"({"PreferredDERP": 1.5})", false},
      {R"({"PreferredDERP": 9223372036854775808})", false},
      {R"({"UDP": null})", false},
      {R"({"GlobalV4": null})", false},
      {R"({"CaptivePortal": "yes"})", false},
      {R"({"RegionLatency": {"1": 1.5}})", false},
      {R"({"RegionLatency": []})", false},
      {R"({"UDP": true, "UDP": true})", false},
      {R"({"Other": [1, {"x": null}], "More": "text", "N": 1e9})", true},
      {R"("netcheck")", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_netcheck(c.text).ok(), c.ok) << c.text;
  // The loop above compares only success, so the -1 row is read again to show that the negative
  // value is kept, not merely accepted.
  EXPECT_EQ(read_netcheck(R"({"PreferredDERP": -1})")->preferred_derp, -1);
}

// Past the most relay regions any relay map holds, or a text longer than any a network check
// holds, a region's key included, the check does not read.
TEST(NetcheckTest, RegionsAndTextsWithinTheirMost) {
  // Builds a RegionLatency object with the keys "1" to count: regions(2) gives
  // {"RegionLatency":{"1":9000000,"2":9000000}}.
  const auto regions = [](size_t count) {
    std::string members;
    for (size_t i = 1; i <= count; ++i) {
      members += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":9000000";
    }
    return "{\"RegionLatency\":{" + members + "}}";
  };
  // The longest text accepted. Each failing row appends one more byte, once as a region key and
  // once as a string value.
  const std::string text(kMostNetcheckTextBytes, '1');
  const struct {
    const char* why;
    std::string text;
    bool reads;
  } rows[] = {
      {"regions at the most", regions(kMostRegions), true},
      {"one region more", regions(kMostRegions + 1), false},
      {"a region's key at the most", "{\"RegionLatency\":{\"" + text + "\":1}}", true},
      {"a region's key one byte longer", "{\"RegionLatency\":{\"" + text + "1\":1}}", false},
      {"an endpoint at the most", "{\"GlobalV4\":\"" + text + "\"}", true},
      {"an endpoint one byte longer", "{\"GlobalV4\":\"" + text + "1\"}", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(read_netcheck(row.text).ok(), row.reads) << row.why;
  }
}

TEST(NetcheckTest, NullAndRepeatedRegionKeys) {
  Result<Netcheck> none = read_netcheck(R"({"RegionLatency": null, "CaptivePortal": null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->region_latency, std::nullopt);
  // Inside RegionLatency a repeated key is not an error: the later value replaces the earlier one,
  // so "4" ends as 2.
  Result<Netcheck> twice = read_netcheck(R"({"RegionLatency": {"4": 1, "4": 2}})");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->region_latency, (std::map<std::string, int64_t>{{"4", 2}}));
}

TEST(NetcheckTest, WhatFollowsTheFirstValueIsNotExamined) {
  // Unlike parse_prefs, which rejects "{} {}", reading stops after the first value. The second
  // object and the broken log text are never parsed, so udp stays true.
  Result<Netcheck> r = read_netcheck("{\"UDP\": true}\n{\"UDP\": false}\nlog text {");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->udp);
}

TEST(NetcheckTest, ArrayForm) {
  // The positions map to udp, ipv4 and ipv6 in that order. Fields beyond the array's end keep
  // their defaults, so preferred_derp is 0.
  Result<Netcheck> r = read_netcheck("[true, false, true]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->udp);
  EXPECT_FALSE(r->ipv4);
  EXPECT_TRUE(r->ipv6);
  EXPECT_EQ(r->preferred_derp, 0);
  EXPECT_FALSE(read_netcheck(R"([true, true, true, null, 1, null, null, "", 9])"));
}

}  // namespace
}  // namespace tavilon
