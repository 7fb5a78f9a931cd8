#include "tailscale/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "json/utf8.h"

namespace tavilon {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles) {
    if (contains(haystack, n)) return true;
  }
  return false;
}

// Where, in a text already ASCII-lowered, a sign-in address or the words that lead one in
// start.
std::optional<size_t> signin_address_start(std::string_view lower) {
  std::optional<size_t> start;
  if (const size_t lead = lower.find("to authenticate, visit"); lead != std::string_view::npos) {
    start = lead;
  }
  for (size_t at = lower.find("://"); at != std::string_view::npos;
       at = lower.find("://", at + 3)) {
    const size_t host_end = lower.find_first_of("/ \t\r\n\"'", at + 3);
    if (host_end == std::string_view::npos || lower[host_end] != '/') continue;
    const std::string_view path = lower.substr(host_end);
    if (path.starts_with("/a/") || path.starts_with("/register/") ||
        path.starts_with("/register?")) {
      size_t scheme = at;
      while (scheme > 0 && std::isalpha(static_cast<unsigned char>(lower[scheme - 1]))) --scheme;
      return std::min(scheme, start.value_or(scheme));
    }
  }
  return start;
}

bool names_signin_address(std::string_view lower) {
  return signin_address_start(lower).has_value();
}

}  // namespace

bool holds_signin_address(std::string_view tool_text) {
  return names_signin_address(ascii_lower(tool_text));
}

std::string without_signin_address(std::string_view text) {
  const std::optional<size_t> start = signin_address_start(ascii_lower(text));
  if (!start) return std::string(text);
  const std::string_view before = trim_unicode_space(text.substr(0, *start));
  return before.empty() ? kSignInAgain : std::string(before) + " " + kSignInAgain;
}

std::string operator_command(std::string_view login) {
  return "sudo tailscale set --operator=" + std::string(login);
}

std::string operator_login_command(std::string_view login) {
  return "sudo tailscale login --operator=" + std::string(login);
}

std::string describe_cli_error(std::string_view tool_text, const ChangeRights& rights) {
  // The patterns are ASCII, and apart from the Kelvin sign (no pattern holds a "k") no
  // non-ASCII character lower-cases to ASCII letters standing alone, so ASCII lower-casing
  // finds exactly the matches full Unicode lower-casing would.
  const std::string lower = ascii_lower(tool_text);
  // Before any rule that quotes the text.
  if (names_signin_address(lower)) return kSignInAgain;
  const std::string trimmed(trim_unicode_space(tool_text));

  constexpr std::array<std::string_view, 4> kNotRunning = {
      "failed to connect to local tailscale", "is tailscale running", "connection refused",
      "the system cannot find the file specified"};
  if (contains_any(lower, kNotRunning)) {
    return "Tailscale's service isn't running on this computer. Start it with: sudo systemctl "
           "enable --now tailscaled";
  }
  if (contains(lower, "cannot advertise an exit node and use an exit node")) {
    return "This computer can't share its connection and use a gateway at the same time. "
           "Stop one first.";
  }
  if (contains(lower, "access denied") || contains(lower, "permission denied")) {
    // The tool names the operator when that is its remedy, even where the preferences could
    // not be read to say this account is not the operator.
    const bool operators =
        !rights.may_change || (!rights.login.empty() && contains(lower, "--operator"));
    if (operators) {
      return "Tailscale only accepts changes from its operator. Make this account the operator "
             "once: " +
             operator_command(rights.login);
    }
    const std::string_view stop = trimmed.ends_with('.') ? "" : ".";
    return "Tailscale refused the change: " + trimmed + std::string(stop) +
           " If your organization manages this computer, ask your administrator.";
  }
  if (contains(lower, "policy") || contains(lower, "managed by")) {
    return "Your organization's policy blocks this change: " + trimmed;
  }
  if (contains(lower, "invalid value") && contains(lower, "exit-node")) {
    return "That gateway isn't available to this device. Check that it's online and approved "
           "in the admin console.";
  }
  return trimmed;
}

}  // namespace tavilon
