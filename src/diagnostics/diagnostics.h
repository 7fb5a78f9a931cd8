// Diagnostics of this computer, its network and Tailscale: the report and its rows, the
// active network interface, the public address and the reachability probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "locks/thread_safety.h"
#include "platform/network.h"
#include "records/settings.h"
#include "records/snapshot.h"

namespace tavilon {

// The verdict of one row.
enum class CheckStatus { kPass = 0, kWarn = 1, kFail = 2, kInfo = 3 };

const char* check_status_text(CheckStatus status);  // "pass", "warn", "fail", "info"

// The one action a row suggests: a button caption and the action id the page carries out.
struct Fix {
  std::string label;
  std::string action;

  bool operator==(const Fix&) const = default;
};

// One row of a report.
struct Check {
  std::string id;
  std::string group;  // "Tailscale", "Network", "Gateway" or "Unattended"
  std::string title;
  CheckStatus status = CheckStatus::kPass;
  std::string detail;
  std::optional<Fix> fix;

  bool operator==(const Check&) const = default;
};

// One diagnostics run.
struct DiagnosticsReport {
  int64_t ran_at = 0;  // Unix milliseconds, taken after the last row was made
  std::string platform = "linux";
  std::string app_version = kAppVersion;
  std::vector<Check> checks;
  std::optional<PublicIp> public_ip;

  bool operator==(const DiagnosticsReport&) const = default;
};

// What a run is given.
// The account a run asks about: whether Tailscale's daemon takes its changes.
struct AccountFacts {
  std::string login;
  bool root = false;
  bool can_prompt = false;  // the desktop's password prompt (pkexec) is there
};

struct DiagnosticsInput {
  std::optional<std::string> tailscale_path;  // absent when the tool was not found
  Settings settings;
  bool autostart_enabled = false;
  bool keep_awake_active = false;
  // Why the system did not keep the computer awake while it should (words after "because").
  std::optional<std::string> keep_awake_failure;
  std::optional<AccountFacts> account;  // absent: no row about who may change Tailscale
  // A tray host shows the program's icon (or no one could tell): no row about the tray.
  bool tray_shown = true;
};

// Row builders: every row of a report is made with these.
Check make_check(std::string_view id, std::string_view group, std::string_view title,
                 CheckStatus status, std::string_view detail);
Check make_check_owned(std::string_view id, std::string_view group, std::string_view title,
                       CheckStatus status, std::string detail);
// Replaces any earlier fix.
Check with_fix(Check check, std::string_view label, std::string_view action);
void push_check(std::vector<Check>& checks, Check check);
// Puts a row at `position`, shifting the rows behind it.
void insert_check(std::vector<Check>& checks, size_t position, Check check);

// Compact JSON, every member written, in declaration order.
void serialize_check(JsonWriter& writer, const Check& check);
void serialize_report(JsonWriter& writer, const DiagnosticsReport& report);
std::string report_json(const DiagnosticsReport& report);

// The active network interface: the one that carries the route to the internet.
//
// From given facts: the adapter the route uses and its next hop, or none.
NetworkInfo network_info_from(const std::vector<std::string>& tailscale_ips,
                              const std::optional<Adapter>& adapter,
                              const std::optional<Ipv4>& gateway);
// Read from the system afresh; never fails (an empty record when there is no route).
NetworkInfo read_network_info(const std::vector<std::string>& tailscale_ips);

// The adapter that carries the route to the internet, and the route's next hop.
struct DefaultInterface {
  Adapter adapter;
  std::optional<Ipv4> gateway;
};
// None when there is no such route or the system cannot be read.
std::optional<DefaultInterface> read_default_interface();

// read_network_info for a caller that asks every few seconds: the system is read again only
// when it says its network changed (or the last read found nothing), and the record is built
// from that read at each ask, with the Tailscale addresses given then. Safe from any thread.
class NetworkInfoReader {
 public:
  using Read = std::function<std::optional<DefaultInterface>()>;
  explicit NetworkInfoReader(Read read = read_default_interface);

  NetworkInfo read(const std::vector<std::string>& tailscale_ips);

 private:
  const Read read_;
  Mutex mu_;
  NetworkChanges changes_ TV_GUARDED_BY(mu_);
  std::optional<DefaultInterface> last_ TV_GUARDED_BY(mu_);
};

// Where the public address is asked. The production services are the defaults.
struct PublicIpSources {
  std::string info_base = "https://ipinfo.io";  // answers GET /json
  std::string trace_base = "https://1.1.1.1";   // answers GET /cdn-cgi/trace
  std::chrono::milliseconds limit{6000};        // per request, connect to last byte
  std::string ca_file;                          // trust only these anchors; empty: the system's
  std::filesystem::path fetch_helper;           // empty: the program's own HTTP helper
};

// The address and place this computer's traffic leaves from, or none when neither source
// answers usably: an "ip" that is no IPv4 or IPv6 address as it stands is no answer. A record
// always has an ip and no `through`; its places are readable excerpts (readable_excerpt).
std::optional<PublicIp> lookup_public_ip(const PublicIpSources& sources = {});

// The value of the first line of `text` that starts with `key` and "=", or empty text.
std::string trace_value(std::string_view text, std::string_view key);

// The IP-information service's answer, read strictly: none when it is not exactly one
// JSON object (or array) with string values for the five keys and no key twice.
struct IpInfo {
  std::string ip;
  std::string city;
  std::string region;
  std::string country;
  std::string org;
};
std::optional<IpInfo> parse_ip_info(std::string_view body);

// Whether a TCP connection to "host:port" ("[v6]:port" for IPv6) opens before the time
// limit. Nothing is sent; the connection is closed at once.
bool probe_tcp(std::string_view target, uint64_t timeout_seconds);
bool probe_tcp_within(std::string_view target, std::chrono::milliseconds limit);

}  // namespace tavilon
