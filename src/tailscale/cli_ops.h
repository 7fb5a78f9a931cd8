// Every run of the tool that changes or probes Tailscale: bringing it up, setting its options,
// signing in and out, pinging a peer, the network report; one tool run each.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"
#include "tailscale/child.h"
#include "tailscale/errors.h"
#include "tailscale/output_bytes.h"
#include "tailscale/runner.h"

namespace tavilon {

struct PingResult {
  std::string via;  // the reply's path as the tool names it, e.g. "DERP(fra)" or "ip:port"
  double latency_ms = 0;
  bool direct = false;  // neither through a DERP relay nor a peer relay
};

// "up --timeout=25s" within 35 s; when the tool answers that the command line "requires
// mentioning all" flags, runs once more with the flags of the command line it suggests.
// Failures are the sentences of describe_cli_error, or the runner's own errors.
Result<void> cli_up(const std::filesystem::path& tool, const ChangeRights& rights = {});

// "set" with `options` within 20 s. The daemon here always runs unattended, so any
// --unattended option is left out (and with nothing left to set, nothing runs).
Result<void> cli_set(const std::filesystem::path& tool, const std::vector<std::string>& options,
                     const ChangeRights& rights = {});

// One ping of `address` within 8 s. The error is the tool's own text, or "no reply".
Result<PingResult> cli_ping(const std::filesystem::path& tool, const std::string& address);

// "logout" within `limit`. Failures as cli_set's.
Result<void> cli_logout(const std::filesystem::path& tool, std::chrono::seconds limit,
                        const ChangeRights& rights = {});

// The standard output of "netcheck --format=json" within 25 s, whatever the exit code; as it
// came, so a large one is never held twice.
Result<OutputBytes> cli_netcheck(const std::filesystem::path& tool);

// Starts the interactive sign-in ("login" for another account, else "up"), for the sign-in
// readers.
Result<ChildProcess> start_signin(const std::filesystem::path& tool, bool new_account);

// The pieces above, open for tests and for callers with output of their own.

// Words of `line` by the POSIX shell's quoting rules, without any expansion; no value when a
// quote is left open.
std::optional<std::vector<std::string>> split_shell_words(std::string_view line);

// The flags of the "tailscale up ..." line suggested in `error_text`, ready to follow "up":
// without the first two words, "--timeout" words and "--unattended" words. No value when
// there is no such line, it cannot be split, or nothing is left.
std::optional<std::vector<std::string>> suggested_up_flags(std::string_view error_text);

// Reads the first "pong from" line of a ping's standard output.
Result<PingResult> read_ping_output(const CliOutput& out);

// ---- Through the desktop's password prompt (pkexec) ----------------------------------------

// Where Debian puts the password prompt (its own package, so it may be missing).
inline constexpr char kPkexecPath[] = "/usr/bin/pkexec";

// What a dismissed or refused password prompt is said as: pkexec's own words never reach the
// user.
inline constexpr char kPromptRefused[] = "Tavilon didn't get permission, so nothing changed.";

// pkexec ends with 126 when the prompt was dismissed and 127 when it was refused or no agent
// could ask.
bool password_prompt_refused(uint32_t exit_code);

// How long the user may take over the desktop's password prompt.
inline constexpr std::chrono::minutes kPasswordPromptTime{3};

// Runs "set --operator=<login>" as root through `pkexec`. A dismissed or refused prompt is
// kPromptRefused; another failure the tool's sentence, or "Tailscale's operator wasn't changed."
Result<void> cli_set_operator(const std::filesystem::path& pkexec,
                              const std::filesystem::path& tool, std::string_view login);

// Starts "login --operator=<login>" as root through `pkexec`, for the sign-in readers. A new
// account's sign-in makes a new profile, which names no operator of its own: run as root with
// the flag, the new profile keeps this account as its operator. Once the prompt is answered the
// child runs as root and can no longer be stopped from here; it ends when the sign-in does.
Result<ChildProcess> start_operator_login(const std::filesystem::path& pkexec,
                                          const std::filesystem::path& tool,
                                          std::string_view login);

}  // namespace tavilon
