/*
 * Reads the tool's network-check JSON into a Netcheck, field by field through read_record. It caps
 * how many relay regions are read and how long each region key or address text may be, so an
 * outsized report fails instead of being held.
 */
#include "tailscale/netcheck.h"

#include "json/record.h"

namespace tavilon {
namespace {

using namespace std::string_view_literals;

constexpr FieldTable<8> kNetcheckFields({
    "UDP"sv,
    "IPv4"sv,
    "IPv6"sv,
    "MappingVariesByDestIP"sv,
    "PreferredDERP"sv,
    "RegionLatency"sv,
    "CaptivePortal"sv,
    "GlobalV4"sv,
});

constexpr std::string_view kTooManyRegions = "more relay regions than any relay map holds";
constexpr std::string_view kTooLong = "a text longer than any network check holds";

}  // namespace

Result<Netcheck> read_netcheck(std::string_view text) {
  JsonReader r(text);
  Netcheck n;
  size_t regions = 0;
  const auto admit_region = [&](std::string_view key) {
    // Counts every region key as it comes, so the 257th fails the read; a key longer than
    // kMostNetcheckTextBytes fails it too.
    if (++regions > kMostRegions) return r.fail(kTooManyRegions);
    return key.size() <= kMostNetcheckTextBytes || r.fail(kTooLong);
  };
  const bool ok = read_record(r, kNetcheckFields, "struct Netcheck", [&](int i) {
    // `i` is the index into kNetcheckFields, so each case must stay in that table's order; the
    // default case is index 7, "GlobalV4".
    switch (i) {
      case 0:
        return r.read_bool(&n.udp);
      case 1:
        return r.read_bool(&n.ipv4);
      case 2:
        return r.read_bool(&n.ipv6);
      case 3:
        return read_optional_bool(r, &n.mapping_varies_by_dest_ip);
      case 4:
        return r.read_json_int(&n.preferred_derp);
      case 5:
        return read_record_map(
            r, &n.region_latency, admit_region,
            [](JsonReader& reader, int64_t* ns) { return reader.read_json_int(ns); });
      case 6:
        return read_optional_bool(r, &n.captive_portal);
      default:
        if (!r.read_string(&n.global_v4)) return false;
        return n.global_v4.size() <= kMostNetcheckTextBytes || r.fail(kTooLong);
    }
  });
  // On any failure, the reader's own message is the error.
  if (!ok) return Error{r.error()};
  return n;
}

}  // namespace tavilon
