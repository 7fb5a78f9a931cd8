#include "tailscale/errors.h"

#include <array>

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

// holds_signin_address of a text already ASCII-lowered.
bool names_signin_address(std::string_view lower) {
  if (contains(lower, "to authenticate, visit")) return true;
  for (size_t at = lower.find("://"); at != std::string_view::npos;
       at = lower.find("://", at + 3)) {
    const size_t host_end = lower.find_first_of("/ \t\r\n\"'", at + 3);
    if (host_end == std::string_view::npos || lower[host_end] != '/') continue;
    const std::string_view path = lower.substr(host_end);
    if (path.starts_with("/a/") || path.starts_with("/register/") ||
        path.starts_with("/register?")) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool holds_signin_address(std::string_view tool_text) {
  return names_signin_address(ascii_lower(tool_text));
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
