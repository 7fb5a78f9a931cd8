#include "tailscale/gateways.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace tavilon {
namespace {

// Decodes the code point at text[i] (valid UTF-8) and moves i past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + len > text.size()) {
    i = text.size();
    return 0xFFFD;
  }
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C.UTF-8 character tables, whatever locale the program runs in.
locale_t utf8_ctype() {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return kLocale;
}

bool is_cased(char32_t cp, locale_t loc) {
  return iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc);
}

// Full lower-casing: the simple mappings, plus the two that are not one-to-one (capital I
// with dot above, and the final form of capital sigma at the end of a word).
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    const char c = text[i++];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  if (i == text.size()) return out;
  const locale_t loc = utf8_ctype();
  bool after_cased = loc && i > 0 && is_cased(static_cast<unsigned char>(text[i - 1]), loc);
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      size_t j = i;
      const bool before_cased = j < text.size() && loc && is_cased(next_code_point(text, j), loc);
      out += after_cased && !before_cased ? "\xCF\x82" : "\xCF\x83";
    } else if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp + 32) : static_cast<char>(cp));
    } else {
      append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
    }
    after_cased = loc && is_cased(cp, loc);
  }
  return out;
}

bool is_default_route(const std::string& route) { return route == "0.0.0.0/0" || route == "::/0"; }

// The peers of the map that pass `keep`, with their sort keys, stably sorted by them.
template <typename Keep>
std::vector<std::pair<std::string, const Peer*>> keyed_sorted_peers(const Status& status,
                                                                    Keep keep) {
  std::vector<std::pair<std::string, const Peer*>> keyed;
  if (!status.peer) return keyed;
  for (const auto& [key, peer] : *status.peer) {
    if (keep(peer)) keyed.emplace_back(lower_case(peer_display_name(peer)), &peer);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return keyed;
}

}  // namespace

std::string peer_display_name(const Peer& peer) {
  if (peer.host_name.empty() || peer.host_name == "localhost") return short_name(peer.dns_name);
  return peer.host_name;
}

bool peer_offers_exit_node(const Peer& peer) {
  if (peer.exit_node_option) return true;
  return peer.allowed_ips &&
         std::any_of(peer.allowed_ips->begin(), peer.allowed_ips->end(), is_default_route);
}

std::vector<const Peer*> collect_sorted_peers(const Status& status) {
  std::vector<const Peer*> peers;
  for (const auto& [key, peer] : keyed_sorted_peers(status, [](const Peer&) { return true; })) {
    peers.push_back(peer);
  }
  return peers;
}

GatewayEntry build_gateway(const Peer& peer) {
  GatewayEntry g;
  g.id = peer.id;
  g.name = peer_display_name(peer);
  const size_t end = peer.dns_name.find_last_not_of('.');
  g.dns_name = end == std::string::npos ? std::string() : peer.dns_name.substr(0, end + 1);
  g.os = peer.os;
  if (peer.tailscale_ips && !peer.tailscale_ips->empty()) {
    const auto& ips = *peer.tailscale_ips;
    const auto v4 = std::find_if(ips.begin(), ips.end(), [](const std::string& ip) {
      return ip.find('.') != std::string::npos;
    });
    g.ip = v4 != ips.end() ? *v4 : ips.front();
  }
  g.online = peer.online;
  g.current = peer.exit_node;
  if (!peer.last_seen.empty() && !peer.last_seen.starts_with("0001-")) g.last_seen = peer.last_seen;
  if (peer.location) {
    const Location& l = *peer.location;
    if (!l.city.empty() && !l.country.empty()) {
      g.location = l.city + ", " + l.country;
    } else if (!l.city.empty() || !l.country.empty()) {
      g.location = l.city.empty() ? l.country : l.city;
    }
  }
  return g;
}

std::vector<GatewayEntry> list_gateways(const Status& status) {
  std::vector<GatewayEntry> gateways;
  // Keeping the gateways before sorting gives the same order as sorting all peers first
  // (the sort is stable), and lower-cases far fewer names. The entries come sorted by the
  // lower-cased display name, which is each entry's name, so a stable partition by `online`
  // gives the order by (online first, name).
  for (const auto& [key, peer] : keyed_sorted_peers(status, peer_offers_exit_node)) {
    gateways.push_back(build_gateway(*peer));
  }
  std::stable_partition(gateways.begin(), gateways.end(),
                        [](const GatewayEntry& g) { return g.online; });
  return gateways;
}

const Peer* find_exit_node_peer(const Status& status) {
  if (!status.peer) return nullptr;
  if (status.exit_node_status) {
    for (const auto& [key, peer] : *status.peer) {
      if (peer.id == status.exit_node_status->id) return &peer;
    }
  }
  for (const auto& [key, peer] : *status.peer) {
    if (peer.exit_node) return &peer;
  }
  return nullptr;
}

}  // namespace tavilon
