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

}  // namespace

Result<Netcheck> read_netcheck(std::string_view text) {
  JsonReader r(text);
  Netcheck n;
  const bool ok = read_record(r, kNetcheckFields, "struct Netcheck", [&](int i) {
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
        return read_record_map(r, &n.region_latency, [](JsonReader& reader, int64_t* ms) {
          return reader.read_json_int(ms);
        });
      case 6:
        return read_optional_bool(r, &n.captive_portal);
      default:
        return r.read_string(&n.global_v4);
    }
  });
  if (!ok) return Error{r.error()};
  return n;
}

}  // namespace tavilon
