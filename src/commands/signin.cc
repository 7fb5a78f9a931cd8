// The sign-in command: runs the tool's interactive sign-in, listens to both of its outputs for
// the sign-in address, and keeps the child running until the next sign-in.
#include <nlohmann/json.hpp>
#include <utility>

#include "commands/tailscale_commands.h"
#include "engine/engine.h"
#include "engine/periods.h"
#include "json/writer.h"
#include "tailscale/signin_output.h"
#include "tailscale/status.h"

namespace tavilon {

namespace {

constexpr size_t kChannelLines = 32;
constexpr std::string_view kAddressMarker = "https://";

std::optional<std::string> listen_for_address(ChildProcess& child, std::chrono::milliseconds wait) {
  auto channel = make_signin_channel(kChannelLines);
  SigninReceiver receiver = std::move(channel.second);
  {
    const SigninSender own = std::move(channel.first);
    (void)start_signin_readers(child, own);
  }
  return wait_for_signin_address(receiver, std::chrono::steady_clock::now() + wait);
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
  // Released here, outside the mutex: releasing kills the child and reaps it.
  engine.runtime.exchange_signin_child(std::nullopt).reset();

  set_busy(engine, "Opening Tailscale sign-in…");
  Result<ChildProcess> child = ChildProcess::spawn(*tool, {new_account ? "login" : "up"});
  if (!child) {
    set_busy(engine, std::nullopt);
    return Error{"could not start Tailscale sign-in"};
  }
  std::optional<std::string> address = listen_for_address(*child, options.signin_wait);
  set_busy(engine, std::nullopt);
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
