#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "diagnostics/diagnostics.h"
#include "http/curl_library.h"

namespace tavilon {
namespace {

// Bodies beyond this are not an answer these services give; stop reading and treat the
// source as unusable.
constexpr size_t kMaxBody = 1 << 20;

// Reads the five members and refuses anything the service would not send.
class IpInfoReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IpInfoReader(IpInfo& info) : info_(info) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 0) return false;
    if (depth_ != 1) return true;
    std::string* field = top_is_array_ ? element_field() : field_;
    if (top_is_array_) ++elements_;
    if (field != nullptr) *field = value;
    return top_is_array_ ? field != nullptr : true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (!keys_.insert(name).second) return false;
    field_ = named_field(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::string* named_field(const std::string& name) {
    if (name == "ip") return &info_.ip;
    if (name == "city") return &info_.city;
    if (name == "region") return &info_.region;
    if (name == "country") return &info_.country;
    if (name == "org") return &info_.org;
    return nullptr;
  }
  std::string* element_field() {
    std::string* fields[] = {&info_.ip, &info_.city, &info_.region, &info_.country, &info_.org};
    return elements_ < 5 ? fields[elements_] : nullptr;
  }
  // A value other than a string: fine below an unknown key, wrong for one of the five.
  bool scalar() {
    if (depth_ == 0) return false;
    if (depth_ != 1) return true;
    if (top_is_array_) return false;
    return field_ == nullptr;
  }
  bool open(bool array) {
    if (depth_ == 0) {
      top_is_array_ = array;
    } else if (depth_ == 1 && (top_is_array_ || field_ != nullptr)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  IpInfo& info_;
  int depth_ = 0;
  bool top_is_array_ = false;
  size_t elements_ = 0;
  std::string* field_ = nullptr;
  std::set<std::string> keys_;
};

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
  // The JSON reader would skip a byte order mark; the answer must not have one.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  IpInfo info;
  IpInfoReader reader(info);
  if (!nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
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
  const std::string user_agent = std::string("Tavilon/") + kAppVersion;
  lib.easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(sources.limit.count()));
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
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
