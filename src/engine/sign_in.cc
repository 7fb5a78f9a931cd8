// Signing in: runs the tool's interactive sign-in, listens to both of its outputs for the
// sign-in address (or, when it exits without one, for its refusal), and keeps the child running
// until the next sign-in.
#include <poll.h>

#include <cerrno>
#include <string>
#include <utility>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"
#include "tailscale/errors.h"
#include "tailscale/signin_output.h"
#include "tailscale/status.h"

namespace tavilon {

namespace {

constexpr size_t kChannelLines = 32;
constexpr std::string_view kAddressMarker = "https://";

struct Heard {
  SigninHeard output;
  bool outputs_ended = false;  // the wait ended before its deadline without an address
};

Heard listen_for_address(ChildProcess& child, std::chrono::milliseconds wait) {
  auto channel = make_signin_channel(kChannelLines);
  SigninReceiver receiver = std::move(channel.second);
  {
    const SigninSender own = std::move(channel.first);
    (void)start_signin_readers(child, own);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Heard heard;
  heard.output = wait_for_signin_address(receiver, deadline);
  heard.outputs_ended = !heard.output.address && std::chrono::steady_clock::now() < deadline;
  return heard;
}

// The exit code of a child whose outputs have ended, once it has exited; none when it lingers.
std::optional<uint32_t> exit_code_after_output(ChildProcess& child) {
  pollfd exited{child.exit_fd(), POLLIN, 0};
  const auto wait = std::chrono::milliseconds(periods::kSignInExitAfterOutput);
  int ready;
  do {
    ready = ::poll(&exited, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  Result<uint32_t> code = child.wait();
  if (!code) return std::nullopt;
  return *code;
}

// The sentence of a sign-in the tool refused, from what it said, cleaned and cut as any
// failed run's words are; empty when it said nothing.
std::string refusal_sentence(std::string said, const ChangeRights& rights) {
  CliOutput out;
  out.stderr_text = std::move(said);
  return describe_cli_error(extract_cli_error_text(out), rights);
}

// The sentence of a sign-in that failed having said nothing.
std::string silent_failure_sentence(uint32_t code) {
  return "Tailscale's sign-in ended without an answer (exit status " + std::to_string(code) + ").";
}

// The status's pending address; only an https: one goes to the browser.
std::optional<std::string> status_address(const std::filesystem::path& tool) {
  const Result<Status> status = cli_status(tool);
  if (!status || status->auth_url.rfind(kAddressMarker, 0) != 0) return std::nullopt;
  return status->auth_url;
}

}  // namespace

Result<std::optional<std::string>> sign_in(Engine& engine, const SignIn& how) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  // Another account's sign-in makes a new profile, which names no operator; Tailscale then
  // refuses this account partway. Through the password prompt the new profile keeps it.
  const bool through_prompt = how.new_account && !engine.account.root;
  if (through_prompt && !is_runnable_file(how.pkexec)) {
    return Error{"To sign in with another account, run this in a terminal: " +
                 operator_login_command(engine.account.login)};
  }
  // Released here, outside the mutex: releasing kills the child and reaps it.
  engine.memory.exchange_signin_child(std::nullopt).reset();

  Result<ChildProcess> child = Error{""};
  Heard heard;
  {
    const BusyText busy(engine, "Opening Tailscale sign-in…");
    child = through_prompt ? start_operator_login(how.pkexec, *tool, engine.account.login)
                           : start_signin(*tool, how.new_account);
    if (!child) return Error{"could not start Tailscale sign-in"};
    heard = listen_for_address(*child, through_prompt ? how.prompt_wait : how.wait);
  }
  if (heard.outputs_ended) {
    const std::optional<uint32_t> code = exit_code_after_output(*child);
    if (through_prompt && code && password_prompt_refused(*code)) return Error{kPromptRefused};
    if (code && *code != 0) {
      // Through the prompt the tool ran as root, so a refusal there is not about the operator.
      std::string refused = refusal_sentence(
          std::move(heard.output.said), through_prompt ? ChangeRights{} : change_rights(engine));
      // A tool that fails without a word still failed: no page is coming to wait for.
      if (refused.empty()) refused = silent_failure_sentence(*code);
      log_event(engine, "error", "Couldn't sign in to Tailscale: " + refused);
      return Error{refused};
    }
  }
  std::optional<std::string> address = std::move(heard.output.address);
  if (!address) address = status_address(*tool);

  engine.memory.exchange_signin_child(std::move(*child)).reset();

  if (address) {
    log_event(engine, "info", "Opened the Tailscale sign-in page in your browser.");
    if (how.open_address) how.open_address(*address);
  }
  quiet_for(engine, periods::kQuietAfterSignIn);
  engine.monitor_wake.notify();
  return address;
}

}  // namespace tavilon
