// The sign-in command: runs the tool's interactive sign-in, listens to both of its outputs for
// the sign-in address, and keeps the child running until the next sign-in.
#include <poll.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "commands/tailscale_commands.h"
#include "engine/engine.h"
#include "engine/periods.h"
#include "json/writer.h"
#include "tailscale/cli_ops.h"
#include "tailscale/signin_output.h"
#include "tailscale/status.h"

namespace tavilon {

namespace {

constexpr size_t kChannelLines = 32;
constexpr std::string_view kAddressMarker = "https://";

// Once both of a child's outputs have ended it is about to exit; it gets this long for that.
constexpr int kExitAfterOutputMs = 5000;

struct Heard {
  std::optional<std::string> address;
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
  heard.address = wait_for_signin_address(receiver, deadline);
  heard.outputs_ended = !heard.address && std::chrono::steady_clock::now() < deadline;
  return heard;
}

// The exit code of a child whose outputs have ended, once it has exited; none when it lingers.
std::optional<uint32_t> exit_code_after_output(ChildProcess& child) {
  pollfd exited{child.exit_fd(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&exited, 1, kExitAfterOutputMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  Result<uint32_t> code = child.wait();
  if (!code) return std::nullopt;
  return *code;
}

// The status's pending address; only an https: one goes to the browser.
std::optional<std::string> status_address(const std::filesystem::path& tool) {
  const Result<Status> status = cli_status(tool);
  if (!status || status->auth_url.rfind(kAddressMarker, 0) != 0) return std::nullopt;
  return status->auth_url;
}

}  // namespace

CommandReply cmd_sign_in(Engine& engine, Opener& opener, bool new_account,
                         const TailscaleCommandOptions& options) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  // Another account's sign-in makes a new profile, which names no operator; Tailscale then
  // refuses this account partway. Through the password prompt the new profile keeps it.
  const bool through_prompt = new_account && !engine.account.root;
  if (through_prompt && !is_runnable_file(options.pkexec)) {
    return Error{"To sign in with another account, run this in a terminal: " +
                 operator_login_command(engine.account.login)};
  }
  // Released here, outside the mutex: releasing kills the child and reaps it.
  engine.runtime.exchange_signin_child(std::nullopt).reset();

  set_busy(engine, "Opening Tailscale sign-in…");
  Result<ChildProcess> child =
      through_prompt ? start_operator_login(options.pkexec, *tool, engine.account.login)
                     : ChildProcess::spawn(*tool, {new_account ? "login" : "up"});
  if (!child) {
    set_busy(engine, std::nullopt);
    return Error{"could not start Tailscale sign-in"};
  }
  Heard heard =
      listen_for_address(*child, through_prompt ? options.signin_prompt_wait : options.signin_wait);
  set_busy(engine, std::nullopt);
  if (through_prompt && heard.outputs_ended) {
    const std::optional<uint32_t> code = exit_code_after_output(*child);
    if (code && password_prompt_refused(*code)) return Error{kPromptRefused};
  }
  std::optional<std::string> address = std::move(heard.address);
  if (!address) address = status_address(*tool);

  engine.runtime.exchange_signin_child(std::move(*child)).reset();

  if (address) {
    log_event(engine, "info", "Opened the Tailscale sign-in page in your browser.");
    (void)opener.open_uri(*address);
  }
  quiet_for(engine, periods::kQuietAfterSignIn);
  engine.monitor_wake.notify();
  if (!address) return std::string("null");
  return nlohmann::json(*address).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavilon
