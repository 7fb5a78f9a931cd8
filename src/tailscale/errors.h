// The plain sentences the user sees when the Tailscale tool refuses something.
#pragma once

#include <string>
#include <string_view>

namespace tavilon {

// Whether Tailscale's daemon takes changes from this account, and the account's login name.
struct ChangeRights {
  bool may_change = true;
  std::string login;
};

// What this account types once to become Tailscale's operator:
// "sudo tailscale set --operator=<login>".
std::string operator_command(std::string_view login);
// What it types to sign in with another account and stay the operator of the new profile:
// "sudo tailscale login --operator=<login>".
std::string operator_login_command(std::string_view login);

// What stands for a text of the tool's that holds a sign-in address: the address is a one-time
// key to this computer's place in the tailnet, which only the sign-in itself shows.
inline constexpr char kSignInAgain[] =
    "Tailscale needs you to sign in again. Sign in to Tailscale to continue.";

// Whether `tool_text` holds a sign-in address or the tool's words that lead one in ("To
// authenticate, visit:"): an address whose path starts with "/a/" (Tailscale's own servers) or
// "/register/" or "/register?" (others), whole or cut short after that start.
bool holds_signin_address(std::string_view tool_text);
// `text` with what holds_signin_address finds, and all after it, given as kSignInAgain: for
// entries an earlier version logged with the tool's words whole.
std::string without_signin_address(std::string_view text);

// Maps the tool's failure text to one sentence by a short table of patterns; text that
// matches none comes back trimmed. A text that holds a sign-in address is kSignInAgain. A refusal
// while `rights` say this account may not change Tailscale, or one that names the operator as its
// remedy while this account's login is known, says how to make this account the operator. Never
// fails; blank input gives "".
std::string describe_cli_error(std::string_view tool_text, const ChangeRights& rights = {});

}  // namespace tavilon
