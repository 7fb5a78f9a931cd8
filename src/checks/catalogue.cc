/*
 * Turns raw findings into diagnostics rows, one function per kind of row. Each returns a Check
 * built with make_check or make_check_owned, and where the user can act, with_fix attaches a
 * button label and an action id. The functions hold no state and read nothing themselves: run.cc
 * hands in the facts, and it decides which rows appear and in what order. Every row here is filed
 * under one of two sections, Network or Tailscale, and keeps a fixed id that the caller uses to
 * find and place it.
 */
#include <fmt/format.h>

#include <cmath>

#include "checks/checks.h"
#include "tailscale/errors.h"
#include "tailscale/peer.h"
#include "tailscale/runner.h"
#include "tailscale/status.h"

namespace tavilon {

namespace {

// The section name passed with each row; every row in this file uses one of these two.
constexpr const char* kNetwork = "Network";
constexpr const char* kTailscale = "Tailscale";

}  // namespace

// For example, 3.5 gives "4" and 2.5 gives "2". A -0.0 result, as from -0.3, is swapped for 0.0,
// so the text is "0" rather than "-0". Infinity and NaN bypass the fixed-point format and print as
// fmt renders them.
std::string whole_number_text(double value) {
  const double rounded = std::nearbyint(value);  // the default rounding mode: ties to even
  if (!std::isfinite(rounded)) return fmt::format("{}", rounded);
  return fmt::format("{:.0f}", rounded == 0 ? 0.0 : rounded);
}

Check internet_check(bool reachable) {
  if (reachable) {
    return make_check("internet", kNetwork, "Internet", CheckStatus::kPass,
                      "This computer can reach the internet.");
  }
  return make_check("internet", kNetwork, "Internet", CheckStatus::kFail,
                    "This computer can't reach the internet. Check Wi-Fi or the network cable.");
}

// A successful lookup passes regardless of the internet result. On failure the lookup's error text
// goes into the sentence either way. The internet flag only picks the wording: when the internet
// is reachable, the sentence points at something on this network blocking names.
Check dns_check(const Result<void>& lookup, bool internet_reachable) {
  if (lookup.ok()) {
    return make_check("dns", kNetwork, "DNS", CheckStatus::kPass, "Domain names resolve normally.");
  }
  if (internet_reachable) {
    return make_check_owned(
        "dns", kNetwork, "DNS", CheckStatus::kFail,
        fmt::format("The internet is reachable but names don't resolve ({}). Another VPN, a "
                    "filter, or a hotel Wi-Fi sign-in page may be blocking DNS.",
                    lookup.error()));
  }
  return make_check_owned("dns", kNetwork, "DNS", CheckStatus::kFail,
                          fmt::format("Names don't resolve ({}).", lookup.error()));
}

Check control_check(bool reachable) {
  if (reachable) {
    return make_check("control", kTailscale, "Tailscale service", CheckStatus::kPass,
                      "Tailscale's coordination server is reachable.");
  }
  return make_check("control", kTailscale, "Tailscale service", CheckStatus::kFail,
                    "Can't reach Tailscale's coordination server. A firewall may block it; "
                    "existing connections keep working for a while.");
}

Check installed_missing_check() {
  return with_fix(make_check("installed", kTailscale, "Tailscale app", CheckStatus::kFail,
                             "Tailscale isn't installed. Tavilon uses it for the encrypted "
                             "connection."),
                  "Install Tailscale", "install-tailscale");
}

// Builds "Installed, version X." when a version was read, and just "Installed." when it is empty.
Check installed_check(std::string_view version) {
  std::string detail = "Installed";
  if (!version.empty()) detail += fmt::format(", version {}", version);
  detail += '.';
  return make_check_owned("installed", kTailscale, "Tailscale app", CheckStatus::kPass,
                          std::move(detail));
}

Check running_failed_check(std::string_view error_text) {
  // Tailscale took the call, and answered with more than a status holds or not in time: it
  // runs, and starting it fixes nothing.
  if (status_unread_while_running(error_text)) {
    return make_check_owned("running", kTailscale, "Tailscale running", CheckStatus::kWarn,
                            std::string(error_text));
  }
  std::string sentence = describe_cli_error(error_text);
  // Tailscale wants a new sign-in: the sign-in is offered, as when its state says so.
  const bool sign_in = sentence == kSignInAgain;
  // Else the fix starts Tailscale's service: there is no Tailscale app here to open.
  return with_fix(make_check_owned("running", kTailscale, "Tailscale running", CheckStatus::kFail,
                                   std::move(sentence)),
                  sign_in ? "Sign in" : "Start Tailscale", sign_in ? "sign-in" : "start-tailscale");
}

// Maps the backend state to a row. Running passes. Stopped, NeedsLogin and NeedsMachineAuth fail,
// each with its own fix button. Any other state only warns as still starting, with the state's
// text in parentheses.
Check running_check(const BackendState& state) {
  constexpr const char* kTitle = "Tailscale running";
  if (state.kind() == Backend::kRunning) {
    return make_check("running", kTailscale, kTitle, CheckStatus::kPass,
                      "Connected to your tailnet.");
  }
  if (state.kind() == Backend::kStopped) {
    return with_fix(make_check("running", kTailscale, kTitle, CheckStatus::kFail,
                               "Tailscale is turned off on this computer."),
                    "Turn on", "tailscale-up");
  }
  if (state.kind() == Backend::kNeedsLogin) {
    return with_fix(make_check("running", kTailscale, kTitle, CheckStatus::kFail,
                               "Tailscale needs you to sign in."),
                    "Sign in", "sign-in");
  }
  if (state.kind() == Backend::kNeedsMachineAuth) {
    return with_fix(make_check("running", kTailscale, kTitle, CheckStatus::kFail,
                               "This device is waiting for an administrator to approve it in the "
                               "Tailscale admin console."),
                    kOpenAdmin, kOpenAdminAction);
  }
  return make_check_owned("running", kTailscale, kTitle, CheckStatus::kWarn,
                          fmt::format("Tailscale is starting ({}).", state.text()));
}

// can_prompt is true only when the file at pkexec is runnable. operator_check uses it to choose
// between a fix button and a command to type by hand.
AccountFacts account_facts(const Account& account, const std::filesystem::path& pkexec) {
  return AccountFacts{account.login, account.root, is_runnable_file(pkexec)};
}

// Passes when may_change_tailscale accepts this login or root under the preferences. Otherwise the
// row is a warning, not a failure. Without a runnable prompt, the sentence carries the operator
// command to run in a terminal and there is no button. With one, the row gets the allow-operator
// fix instead.
Check operator_check(const Prefs& prefs, const AccountFacts& account) {
  constexpr const char* kId = "linux-operator";
  constexpr const char* kTitle = "Permission to change Tailscale";
  if (may_change_tailscale(prefs, account.login, account.root)) {
    return make_check(kId, kTailscale, kTitle, CheckStatus::kPass,
                      "This account can change Tailscale's settings.");
  }
  constexpr const char* kRefuses =
      "Tailscale will refuse Tavilon's changes from this account until it is made Tailscale's "
      "operator.";
  if (!account.can_prompt) {
    return make_check_owned(kId, kTailscale, kTitle, CheckStatus::kWarn,
                            fmt::format("{} Run this once in a terminal: {}", kRefuses,
                                        operator_command(account.login)));
  }
  return with_fix(make_check(kId, kTailscale, kTitle, CheckStatus::kWarn, kRefuses),
                  "Allow this account", "allow-operator");
}

Check no_tray_check() {
  return make_check("linux-tray", kTailscale, "Tray icon", CheckStatus::kInfo,
                    "This desktop shows no tray icons. On GNOME, the AppIndicator extension "
                    "(package gnome-shell-extension-appindicator) adds them.");
}

// Days left pick the case: below 0 fails with a sign-in fix, 15 or more passes, and 0 to 14 warns
// with the admin-console fix, so 14 warns and 15 passes. With no expiry value, the row passes only
// while the backend is running and is left out otherwise.
std::optional<Check> key_check(const Peer& self, const BackendState& backend_state,
                               int64_t now_unix_ms) {
  constexpr const char* kTitle = "Sign-in";
  const std::optional<int64_t> days_left = key_expiry_days(self, now_unix_ms);
  if (!days_left) {
    if (backend_state.kind() != Backend::kRunning) return std::nullopt;
    return make_check("key", kTailscale, kTitle, CheckStatus::kPass,
                      "Signed in. Key expiry is turned off for this device.");
  }
  const int64_t days = *days_left;
  if (days < 0) {
    return with_fix(make_check("key", kTailscale, kTitle, CheckStatus::kFail,
                               "This device's Tailscale sign-in has expired."),
                    "Sign in again", "sign-in");
  }
  if (days >= 15) {
    return make_check_owned(
        "key", kTailscale, kTitle, CheckStatus::kPass,
        fmt::format("Signed in. The device key is valid for {} more days.", days));
  }
  return with_fix(
      make_check_owned("key", kTailscale, kTitle, CheckStatus::kWarn,
                       fmt::format("This device's sign-in expires in {} days. Sign in again, or "
                                   "turn off key expiry for it in the admin console.",
                                   days)),
      kOpenAdmin, kOpenAdminAction);
}

// One warning row per reported message, in the order given, with ids health-0, health-1 and so on
// so each id stays distinct. A missing or empty list gives no rows.
std::vector<Check> health_checks(const std::optional<std::vector<std::string>>& health) {
  std::vector<Check> rows;
  if (!health) return rows;
  for (size_t i = 0; i < health->size(); ++i) {
    push_check(rows, make_check(fmt::format("health-{}", i), kTailscale, "Tailscale reports",
                                CheckStatus::kWarn, (*health)[i]));
  }
  return rows;
}

Check captive_check() {
  return with_fix(make_check("captive", kNetwork, "Wi-Fi sign-in page", CheckStatus::kFail,
                             "This network wants you to sign in or accept terms in a browser "
                             "before it allows traffic."),
                  "Open sign-in page", "open-captive");
}

// The relay sentence is added only when latencies were reported and the preferred region is among
// them, looked up by its number as text (region 7 under "7"). Dividing by one million gives
// milliseconds: 23,500,000 becomes 23.5, printed as "24".
Check udp_check(const Netcheck& n) {
  std::string relay;
  if (n.region_latency) {
    const auto it = n.region_latency->find(std::to_string(n.preferred_derp));
    if (it != n.region_latency->end()) {
      relay = fmt::format(" Nearest Tailscale relay answers in {} ms.",
                          whole_number_text(static_cast<double>(it->second) / 1'000'000.0));
    }
  }
  constexpr const char* kTitle = "Direct connections";
  // Tested before the plain UDP case, because both need working UDP. A mapping that varies per
  // destination makes the row info instead of a pass. A missing mapping report counts as not
  // varying.
  if (n.udp && n.mapping_varies_by_dest_ip.value_or(false)) {
    return make_check_owned(
        "udp", kNetwork, kTitle, CheckStatus::kInfo,
        fmt::format("This network's router makes direct connections hard; some traffic may be "
                    "relayed.{}",
                    relay));
  }
  if (n.udp) {
    return make_check_owned("udp", kNetwork, kTitle, CheckStatus::kPass,
                            fmt::format("UDP works, so devices can connect directly.{}", relay));
  }
  return make_check_owned("udp", kNetwork, kTitle, CheckStatus::kWarn,
                          fmt::format("This network blocks UDP, so traffic goes through "
                                      "Tailscale's relays. It works, but it's slower.{}",
                                      relay));
}

// Collects one sentence per active restriction, in a fixed order, and joins them with spaces. A
// forced exit node counts only when overriding it is not allowed. Any sentence makes the row info;
// none gives a pass.
Check policy_check(const Policies& p) {
  std::vector<std::string> sentences;
  if (p.managed_by) {
    sentences.push_back(fmt::format("Tailscale on this computer is managed by {}.", *p.managed_by));
  }
  if (p.exit_node_forced && !p.exit_node_override_allowed) {
    sentences.push_back(
        "Your organization sets which exit node this device uses, so Tavilon can't change it.");
  }
  if (p.hosting_blocked) {
    sentences.push_back("Your organization doesn't allow this device to share its connection.");
  }
  if (p.exit_node_picker_hidden) {
    sentences.push_back("Your organization hides the exit node picker on this device.");
  }
  if (sentences.empty()) {
    return make_check("policy", kTailscale, "Device policies", CheckStatus::kPass,
                      "No device policy restricts Tavilon.");
  }
  return make_check_owned("policy", kTailscale, "Device policies", CheckStatus::kInfo,
                          fmt::format("{}", fmt::join(sentences, " ")));
}

// Lists only the non-empty place parts, in city, region, country order. City "Lyon", no region and
// country "France" give "Lyon, France". The last sentence names the exit node when through is set.
Check public_ip_check(const PublicIp& p) {
  std::vector<std::string_view> places;
  for (const std::string* part : {&p.city, &p.region, &p.country}) {
    if (!part->empty()) places.push_back(*part);
  }
  const std::string through = p.through ? fmt::format(" Traffic leaves through {}.", *p.through)
                                        : std::string(" Traffic leaves through this network.");
  return make_check_owned("public-ip", kNetwork, "Public address", CheckStatus::kInfo,
                          fmt::format("{} \u00b7 {}.{}", p.ip, fmt::join(places, ", "), through));
}

}  // namespace tavilon
