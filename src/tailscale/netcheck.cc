#include "tailscale/netcheck.h"

#include "tailscale/record_reader.h"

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

// `null`, or an object of integers; a key given twice keeps its last value.
bool read_region_latency(JsonReader& r, std::optional<std::map<std::string, int64_t>>* out) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  if (!r.begin_object()) return false;
  auto& map = out->emplace();
  std::string_view key;
  while (r.next_key(&key)) {
    if (!r.read_json_int(&map[std::string(key)])) return false;
  }
  return r.ok();
}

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
        return read_region_latency(r, &n.region_latency);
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
