#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/diagnostics.h"
#include "http/http.h"
#include "json/record.h"
#include "records/version.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

// Bodies beyond this are not an answer these services give; stop reading and treat the
// source as unusable.
constexpr size_t kMaxBody = 1 << 20;

using namespace std::string_view_literals;

constexpr FieldTable<5> kIpInfoFields({"ip"sv, "city"sv, "region"sv, "country"sv, "org"sv});

// The body of a GET, whatever the status; none on any failure, a time-out or a body too long.
std::optional<std::string> fetch(const PublicIpSources& sources, const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.user_agent = kAppUserAgent;
  request.timeout = sources.limit;
  request.max_body = kMaxBody;
  // A common HTTP client's defaults: up to ten redirects, and only to https addresses.
  request.redirects = Redirects::kByLibcurl;
  request.ca_file = sources.ca_file;
  HttpResponse response = http_fetch(request, sources.fetch_helper);
  if (response.failure != HttpFailure::kNone) return std::nullopt;
  return std::move(response.body);
}

// Whether `text` is an IPv4 or IPv6 address as it stands: an answer's "ip" that is anything else
// is no address.
bool is_ip_address(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  const std::string address(text);
  in6_addr parsed;
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<IpInfo> parse_ip_info(std::string_view body) {
  JsonReader r(body);
  IpInfo info;
  std::string* const fields[] = {&info.ip, &info.city, &info.region, &info.country, &info.org};
  const bool ok = read_record(r, kIpInfoFields, "struct IpInfo",
                              [&](int i) { return r.read_string(fields[i]); });
  if (!ok || !r.expect_end()) return std::nullopt;
  return info;
}

std::string trace_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return "";
}

std::optional<PublicIp> lookup_public_ip(const PublicIpSources& sources) {
  if (const auto body = fetch(sources, sources.info_base + "/json")) {
    if (const auto info = parse_ip_info(*body); info && is_ip_address(info->ip)) {
      // Places stand in rows and the self-test as readable texts: cleaned and cut.
      return PublicIp{info->ip,
                      readable_excerpt(info->city),
                      readable_excerpt(info->region),
                      readable_excerpt(info->country),
                      readable_excerpt(info->org),
                      now_ms(),
                      std::nullopt};
    }
  }
  const auto body = fetch(sources, sources.trace_base + "/cdn-cgi/trace");
  if (!body) return std::nullopt;
  const std::string text = replace_invalid_utf8(*body);
  std::string ip = trace_value(text, "ip");
  if (!is_ip_address(ip)) return std::nullopt;
  PublicIp result;
  result.ip = std::move(ip);
  result.country = readable_excerpt(trace_value(text, "loc"));
  result.checked_at = now_ms();
  return result;
}

}  // namespace tavilon
