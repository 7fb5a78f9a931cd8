#include "tailscale/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "support/param_name.h"

namespace tavilon {
namespace {

constexpr char kNotRunning[] =
    "Tailscale's service isn't running on this computer. Start it with: sudo systemctl enable "
    "--now tailscaled";
constexpr char kBothRoles[] =
    "This computer can't share its connection and use a gateway at the same time. Stop one "
    "first.";
constexpr char kUnavailable[] =
    "That gateway isn't available to this device. Check that it's online and approved in the "
    "admin console.";

std::string refused(const std::string& quoted) {
  return "Tailscale refused the change: " + quoted +
         ". If your organization manages this computer, ask your administrator.";
}

std::string policy(const std::string& quoted) {
  return "Your organization's policy blocks this change: " + quoted;
}

struct Case {
  const char* input;
  std::string expected;
};

class DescribeCliErrorTest : public ::testing::TestWithParam<Case> {};

TEST_P(DescribeCliErrorTest, GivesTheSentence) {
  EXPECT_EQ(describe_cli_error(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DescribeCliErrorTest,
    ::testing::Values(
        Case{"failed to connect to local tailscaled; it doesn't appear to be running", kNotRunning},
        Case{"is Tailscale running?", kNotRunning},
        Case{"dial unix /var/run/tailscale/tailscaled.sock: CONNECTION REFUSED", kNotRunning},
        Case{"open \\\\.\\pipe\\ProtectedPrefix: The system cannot find the file specified.",
             kNotRunning},
        // Rule 1 comes before every other rule.
        Case{"access denied: is tailscale running", kNotRunning},
        Case{"Cannot advertise an exit node and use an exit node at the same time.", kBothRoles},
        Case{"  Access Denied\n", refused("Access Denied")},
        Case{"write: permission denied", refused("write: permission denied")},
        // A quoted sentence keeps its own full stop, and gets no second one.
        Case{"Access denied: prefs write access denied.\n",
             "Tailscale refused the change: Access denied: prefs write access denied. If your "
             "organization manages this computer, ask your administrator."},
        // Rule 3 wins over rule 4 and quotes the whole trimmed text.
        Case{" access denied by policy ", refused("access denied by policy")},
        Case{"setting is managed by your administrator",
             policy("setting is managed by your administrator")},
        // Rule 4 wins over rule 5.
        Case{"invalid value for --exit-node: blocked by Policy",
             policy("invalid value for --exit-node: blocked by Policy")},
        Case{"invalid value \"100.64.0.9\" for flag -exit-node: no such node", kUnavailable},
        Case{"INVALID VALUE for EXIT-NODE", kUnavailable},
        // A sign-in address is a key to this computer's place in the tailnet: no sentence
        // quotes one, whatever else the text says, and the sign-in is asked for instead.
        Case{"To authenticate, visit:\n\n\thttps://login.tailscale.com/a/3f9c0ffee1234abcd\n\n"
             "timeout waiting for Tailscale service to enter a Running state",
             kSignInAgain},
        Case{"To authenticate, visit: https://login.tai\u2026", kSignInAgain},
        Case{"access denied, sign in at HTTPS://Login.Tailscale.com/a/3f9c0ffee1234abcd",
             kSignInAgain},
        Case{"policy: visit https://headscale.example.com/register/mkey:3f9c0ffee1", kSignInAgain},
        Case{R"({"BackendState":"NeedsLogin","AuthURL":"https://hs.example/register?key=3f9c"})",
             kSignInAgain},
        Case{kSignInAgain, kSignInAgain},
        // Addresses that are no sign-in stay.
        Case{"To approve your machine, visit (as admin):\n\n\thttps://login.tailscale.com/admin/"
             "machines\n",
             "To approve your machine, visit (as admin):\n\n\thttps://login.tailscale.com/admin/"
             "machines"},
        Case{"access denied; see https://tailscale.com/s/operator",
             refused("access denied; see https://tailscale.com/s/operator")},
        // No rule: the text itself, trimmed.
        Case{"unknown exit-node foo\n", "unknown exit-node foo"},
        Case{"invalid value for --hostname", "invalid value for --hostname"},
        Case{"\n first line\nsecond line \n", "first line\nsecond line"},
        Case{"\xE3\x80\x80odd text\xC2\xA0", "odd text"}, Case{"", ""}, Case{" \t\r\n", ""}),
    test::numbered_by(&Case::input));

constexpr char kOperatorOnly[] =
    "Tailscale only accepts changes from its operator. Make this account the operator once: "
    "sudo tailscale set --operator=alice";

// The tool's refusal as the sign-in's lines give it (joined, each trimmed).
constexpr char kToolRefusal[] =
    "Access denied: prefs write access denied Use 'sudo tailscale up'. To not require root, use "
    "'sudo tailscale set --operator=$USER' once.";

struct RightsCase {
  const char* input;
  ChangeRights rights;
  std::string expected;
};

class DescribeRefusalTest : public ::testing::TestWithParam<RightsCase> {};

TEST_P(DescribeRefusalTest, NamesTheOperatorStepOnlyForAnAccountThatMayNotChange) {
  EXPECT_EQ(describe_cli_error(GetParam().input, GetParam().rights), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DescribeRefusalTest,
    ::testing::Values(
        RightsCase{"Access denied: prefs write access denied\n\nUse 'sudo tailscale set'.",
                   {false, "alice"},
                   kOperatorOnly},
        RightsCase{"write: Permission denied", {false, "alice"}, kOperatorOnly},
        // Root or the operator: any refusal has another cause.
        RightsCase{"Access denied: prefs write access denied",
                   {true, "alice"},
                   refused("Access denied: prefs write access denied")},
        // The tool names the operator as the remedy, though the preferences said nothing.
        RightsCase{kToolRefusal, {true, "alice"}, kOperatorOnly},
        // Whose login is not known is told nothing about an operator; the stop stays single.
        RightsCase{kToolRefusal,
                   {true, ""},
                   "Tailscale refused the change: Access denied: prefs write access denied "
                   "Use 'sudo tailscale up'. To not require root, use 'sudo tailscale set "
                   "--operator=$USER' once. If your organization manages this computer, ask your "
                   "administrator."},
        // Only refusals change: other rules keep their sentences.
        RightsCase{"is Tailscale running?", {false, "alice"}, kNotRunning},
        RightsCase{"setting is managed by your administrator",
                   {false, "alice"},
                   policy("setting is managed by your administrator")}),
    test::numbered_by(&RightsCase::input));

}  // namespace
}  // namespace tavilon
