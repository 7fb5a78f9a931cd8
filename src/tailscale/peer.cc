/*
 * Reads what the program shows of one status peer: the address to reach it at, its DNS name
 * without trailing dots, its last-seen time and the whole days left on its key. Key expiry goes
 * through a strict RFC 3339 parser that applies the zone offset and counts days from 1970 by civil
 * date.
 */
#include "tailscale/peer.h"

namespace tavilon {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
unsigned days_in_month(int64_t y, unsigned m) {
  // Leap years are divisible by 4 but not by 100, or by 400, so 1900 gives February 28 and 2000
  // gives 29.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Years start in March so the leap day falls last. Example 1970-01-01: y 1969, era 4, yoe 369, doy
// 306, doe 135080; 4 × 146097 + 135080 − 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int> digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_seconds(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  const auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Indexes up to 16 are in range here, because the seconds field has already read positions 17
  // and 18.
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // A second of 60 is let through and counts as the next minute's first second.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= t.size()) return std::nullopt;
  int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    const auto oh = digits(t, pos + 1, 2), om = digits(t, pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted at the end, so 02:00:00+02:00 on 1970-01-01 gives 7200 − 7200 = 0.
    offset = (*oh * 60 + *om) * 60 * (t[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const int64_t days = days_from_civil(*year, *month, *day);
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::string preferred_address(const Peer& peer) {
  if (!peer.tailscale_ips || peer.tailscale_ips->empty()) return "";
  for (const std::string& ip : *peer.tailscale_ips) {
    // A dot marks IPv4, since IPv6 text uses colons.
    if (ip.find('.') != std::string::npos) return ip;
  }
  return peer.tailscale_ips->front();
}

std::string trimmed_dns_name(std::string_view dns_name) {
  while (dns_name.ends_with('.')) dns_name.remove_suffix(1);
  return std::string(dns_name);
}

std::optional<int64_t> key_expiry_days(const Peer& peer, int64_t now_unix_ms) {
  if (!peer.key_expiry) return std::nullopt;
  const std::optional<int64_t> expiry = parse_rfc3339_seconds(*peer.key_expiry);
  if (!expiry) return std::nullopt;
  // Integer division truncates toward zero: 36 hours left gives 1, and 12 hours past gives 0.
  return (*expiry * 1000 - now_unix_ms) / 86'400'000;
}

const Peer* find_peer(const Status& status, std::string_view id) {
  if (!status.peer) return nullptr;
  for (const auto& [key, peer] : *status.peer) {
    // Matches on the peer's ID field, not the map key; the first match in map order wins.
    if (peer.id == id) return &peer;
  }
  return nullptr;
}

std::optional<std::string> seen_last(const Peer& peer) {
  // The zero time starts with year 0001.
  if (peer.last_seen.empty() || peer.last_seen.starts_with("0001-")) return std::nullopt;
  return peer.last_seen;
}

}  // namespace tavilon
