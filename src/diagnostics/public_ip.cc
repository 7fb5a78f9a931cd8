#include <chrono>
#include <memory>
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "http/curl_library.h"
#include "json/record.h"
#include "records/version.h"

namespace tavilon {
namespace {

// Bodies beyond this are not an answer these services give; stop reading and treat the
// source as unusable.
constexpr size_t kMaxBody = 1 << 20;

using namespace std::string_view_literals;

constexpr FieldTable<5> kIpInfoFields({"ip"sv, "city"sv, "region"sv, "country"sv, "org"sv});

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;
  body->append(data, n);
  return n;
}

// The body of a GET, whatever the status; none on any transport failure or time-out.
std::optional<std::string> fetch(const CurlLibrary& lib, CURL* curl, const std::string& url) {
  std::string body;
  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (lib.easy_perform(curl) != CURLE_OK) return std::nullopt;
  return body;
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
  const auto curl = CurlEasy::open();
  if (!curl.ok()) return std::nullopt;
  const CurlLibrary& lib = curl->lib();
  CURL* c = curl->get();
  lib.easy_setopt(c, CURLOPT_USERAGENT, kAppUserAgent);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(sources.limit.count()));
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A common HTTP client's defaults: up to ten redirects, and only to https addresses.
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  if (!sources.ca_file.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, sources.ca_file.c_str());

  if (const auto body = fetch(lib, c, sources.info_base + "/json")) {
    if (const auto info = parse_ip_info(*body); info && !info->ip.empty()) {
      return PublicIp{info->ip,  info->city, info->region, info->country,
                      info->org, now_ms(),   std::nullopt};
    }
  }
  const auto body = fetch(lib, c, sources.trace_base + "/cdn-cgi/trace");
  if (!body) return std::nullopt;
  const std::string text = replace_invalid_utf8(*body);
  std::string ip = trace_value(text, "ip");
  if (ip.empty()) return std::nullopt;
  PublicIp result;
  result.ip = std::move(ip);
  result.country = trace_value(text, "loc");
  result.checked_at = now_ms();
  return result;
}

}  // namespace tavilon
