/*
 * Runs one diagnostics pass: network probes, then the local Tailscale client, then the role and
 * public-address rows, all gathered into a DiagnosticsReport. Blocking work runs as std::async
 * jobs in two batches, and each batch is joined before its rows are added, so row order never
 * depends on timing. Client rows are inserted at the front (installed at 0, running at 1, operator
 * at 2), ahead of the network rows pushed first, and the tray row follows them. Name lookups run
 * on a detached thread, so a stuck resolver cannot hold the pass past its limit.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "checks/checks.h"
#include "locks/thread_safety.h"
#include "tailscale/gateways.h"
#include "tailscale/syspolicy.h"

namespace tavilon {

namespace {

// How long a connection to a public resolver, and one to the coordination server, may take to
// open before the check counts it as failed.
constexpr std::chrono::seconds kResolverProbeLimit{3};
constexpr std::chrono::seconds kControlProbeLimit{4};

int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Length of the Unicode white space character at text[i], 0 when there is none.
size_t white_space_at(std::string_view text, size_t i) {
  // Reads 0 past the end of the text, so multi-byte tests near the end fail instead of reading out
  // of range. 0 itself never counts as white space.
  const auto at = [&](size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
  };
  const unsigned char b = at(i);
  // Accepts the space and tab through carriage return, then the multi-byte UTF-8 forms. For
  // example, bytes C2 A0 followed by "{" give 2, after which the caller lands on the brace.
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;    // U+1680
  if (b == 0xE2 && at(i + 1) == 0x80) {
    const unsigned char c = at(i + 2);
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
  }
  if (b == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Host and port of "host:port" or "[v6]:port"; none when the text has no port.
std::optional<std::pair<std::string, std::string>> split_target(const std::string& target) {
  // A bracketed host must be followed directly by a colon. "[::1]:53" gives ::1 and 53, while
  // "[::1]" or "[::1]x" give none.
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{target.substr(1, close - 1), target.substr(close + 2)};
  }
  // Without brackets exactly one colon is allowed, so a bare "::1:53" is rejected rather than
  // split at its last colon. "example.org:443" splits into host and port.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || target.find(':') != colon) return std::nullopt;
  return std::pair{target.substr(0, colon), target.substr(colon + 1)};
}

// Starts all probes at once, so the wait is the slowest probe's, not their sum. An empty list
// gives false. The lambdas hold references into targets, and these stay valid because every future
// is awaited before returning.
bool any_probe_connects(const std::vector<std::string>& targets, std::chrono::seconds limit) {
  std::vector<std::future<bool>> probes;
  for (const std::string& target : targets) {
    probes.push_back(std::async(std::launch::async,
                                [&target, limit] { return probe_tcp(target, limit.count()); }));
  }
  bool any = false;
  // get() comes first, so the || never skips a probe once another has connected.
  for (auto& probe : probes) any = probe.get() || any;  // every probe is awaited
  return any;
}

// A desktop without a tray host gets its row right after the rows about Tailscale on this
// computer ("installed", "running", "linux-operator"), which lead the list.
void insert_tray_row(std::vector<Check>& rows, const DiagnosticsInput& input) {
  if (input.tray_shown) return;
  // For example, rows installed, running, linux-operator, internet give index 3. After
  // installed_missing_check, the row lands at 1.
  size_t at = 0;
  while (at < rows.size() && (rows[at].id == "installed" || rows[at].id == "running" ||
                              rows[at].id == "linux-operator")) {
    ++at;
  }
  insert_check(rows, at, no_tray_check());
}

}  // namespace

// Returns the addresses getaddrinfo yields, in its order, as numeric text. Entries getnameinfo
// cannot render are skipped, so the list can be empty; lookup_name reports that as "no addresses".
// For EAI_SYSTEM the message is taken from errno.
Result<std::vector<std::string>> system_resolve(const std::string& target) {
  const auto parts = split_target(target);
  if (!parts) return Error{"invalid socket address"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Error{std::system_category().message(errno)};
    return Error{gai_strerror(rc)};
  }
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char host[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      addresses.emplace_back(host);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

// Waits on the condition variable until the result arrives or the steady-clock deadline passes.
// The loop rechecks the result, so a spurious wakeup does not end the wait early. The shared
// Pending keeps the mutex and slot alive for a thread that finishes after a timeout, and resolve
// and target are copied into the thread for the same reason. If the thread cannot start, its error
// text is returned.
Result<void> lookup_name(const std::string& target, const NameResolver& resolve,
                         std::chrono::milliseconds limit) {
  // Shared with the lookup's thread, which may outlive this call.
  struct Pending {
    Mutex mutex;
    std::condition_variable done_cv;
    std::optional<Result<std::vector<std::string>>> result TV_GUARDED_BY(mutex);
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, resolve, target] {
      Result<std::vector<std::string>> result = resolve(target);
      MutexLock lock(pending->mutex);
      pending->result.emplace(std::move(result));
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueLock lock(pending->mutex);
  while (!pending->result) {
    if (pending->done_cv.wait_until(lock.get(), deadline) == std::cv_status::timeout) break;
  }
  // Reasons in priority order: no result yet, then the resolver's own error, then an empty address
  // list.
  if (!pending->result) return Error{"timed out"};
  if (!pending->result->ok()) return Error{pending->result->error()};
  if (pending->result->value().empty()) return Error{"no addresses"};
  return {};
}

// Scans line by line, skipping leading Unicode white space. A last line without a newline is still
// checked. The first line that starts with a brace decides: everything from that line's start to
// the end is parsed, and a parse failure returns none without trying later lines. In "warning: x\n
// {...}" the warning line is skipped.
std::optional<Netcheck> netcheck_from_output(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t i = start;
    while (i < end) {
      const size_t blank = white_space_at(text, i);
      if (blank == 0) break;
      i += blank;
    }
    if (i < end && text[i] == '{') {
      auto read = read_netcheck(text.substr(start));
      if (!read.ok()) return std::nullopt;
      return std::move(*read);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The DNS row waits for all three probes because its wording needs the internet result. A missing
// tool or an unreadable status ends through early_end. That path still adds the tray row, the
// other-VPN rows (scanned with no Tailscale addresses) and the timestamp.
DiagnosticsReport run_checks(const DiagnosticsInput& input, const CheckEndpoints& endpoints) {
  DiagnosticsReport report;
  std::vector<Check>& rows = report.checks;

  // The three network probes at once; each has its own limit.
  auto internet_job = std::async(std::launch::async, [&] {
    return any_probe_connects(endpoints.resolvers, kResolverProbeLimit);
  });
  auto dns_job = std::async(std::launch::async, [&] {
    return lookup_name(endpoints.control, endpoints.resolve, endpoints.name_limit);
  });
  auto control_job = std::async(
      std::launch::async, [&] { return probe_tcp(endpoints.control, kControlProbeLimit.count()); });
  const bool internet = internet_job.get();
  const Result<void> dns = dns_job.get();
  const bool control = control_job.get();
  push_check(rows, internet_check(internet));
  push_check(rows, dns_check(dns, internet));
  push_check(rows, control_check(control));

  const auto early_end = [&] {
    insert_tray_row(rows, input);
    for (Check& row : vpn_checks(endpoints.detect_conflicts({}))) push_check(rows, std::move(row));
    report.ran_at = now_unix_ms();
    return std::move(report);
  };

  if (!input.tailscale_path) {
    insert_check(rows, 0, installed_missing_check());
    return early_end();
  }
  const std::filesystem::path tool(*input.tailscale_path);
  const Result<std::string> version = cli_version(tool);
  // A failed version read still yields a passing installed row, just without a version.
  insert_check(rows, 0, installed_check(version.ok() ? std::string_view(*version) : ""));

  const Result<Status> read = cli_status(tool);
  std::optional<Prefs> prefs;
  // Preferences are read before the status result is checked, and a failure drops only the rows
  // that need them. The operator row needs both an account and preferences, while host_checks
  // accepts none.
  if (auto p = cli_prefs(tool); p.ok()) prefs = std::move(*p);
  if (!read.ok()) {
    insert_check(rows, 1, running_failed_check(read.error()));
    return early_end();
  }
  const Status& status = *read;
  insert_check(rows, 1, running_check(status.backend_state));
  if (input.account && prefs) insert_check(rows, 2, operator_check(*prefs, *input.account));
  insert_tray_row(rows, input);

  if (status.self) {
    if (auto key = key_check(*status.self, status.backend_state, now_unix_ms())) {
      push_check(rows, std::move(*key));
    }
  }
  for (Check& row : health_checks(status.health)) push_check(rows, std::move(row));

  // The client's network report, its policies and the other-VPN scan at once.
  auto netcheck_job = std::async(std::launch::async, [&]() -> std::optional<Netcheck> {
    const Result<OutputBytes> text = cli_netcheck(tool);
    if (!text.ok()) return std::nullopt;
    return netcheck_from_output(*text);
  });
  auto policy_job = std::async(std::launch::async, [&] { return cli_syspolicy(tool); });
  auto vpn_job = std::async(std::launch::async, [&] {
    return endpoints.detect_conflicts(status.tailscale_ips.value_or(std::vector<std::string>{}));
  });
  const std::optional<Netcheck> netcheck = netcheck_job.get();
  const Result<Policies> policies = policy_job.get();
  const std::vector<Conflict> conflicts = vpn_job.get();

  // When present, the captive row comes before the UDP row; with no network report, both are left
  // out.
  if (netcheck) {
    if (netcheck->captive_portal.value_or(false)) push_check(rows, captive_check());
    push_check(rows, udp_check(*netcheck));
  }
  for (Check& row : vpn_checks(conflicts)) push_check(rows, std::move(row));
  if (policies.ok()) push_check(rows, policy_check(*policies));

  const std::vector<Check> role =
      input.settings.mode == Mode::kHost
          ? host_checks(input, status, prefs)
          : gateway_checks(input.settings, status,
                           [&tool](const std::string& address) { return cli_ping(tool, address); });
  for (const Check& row : role) push_check(rows, row);

  // The lookup runs only when the setting is on and the internet probe connected. through then
  // names the peer find_exit_node_peer returns, when there is one.
  if (input.settings.check_public_ip && internet) {
    if (std::optional<PublicIp> found = lookup_public_ip(endpoints.public_ip)) {
      if (const Peer* exit = find_exit_node_peer(status)) found->through = peer_display_name(*exit);
      push_check(rows, public_ip_check(*found));
      report.public_ip = std::move(found);
    }
  }
  report.ran_at = now_unix_ms();
  return report;
}

}  // namespace tavilon
