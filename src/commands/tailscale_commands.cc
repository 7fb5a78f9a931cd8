#include "commands/tailscale_commands.h"

#include <utility>

#include "engine/engine.h"
#include "engine/periods.h"
#include "tailscale/cli_ops.h"
#include "tailscale/errors.h"

namespace tavilon {

namespace {

bool names_a_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string service_start_sentence(const ServiceStartFailure& failure) {
  switch (failure.reason) {
    case ServiceStartFailure::Reason::kNotAllowed:
      return "Starting Tailscale's service wasn't allowed.";
    case ServiceStartFailure::Reason::kNoSuchUnit:
      return "This computer has no tailscaled service.";
    case ServiceStartFailure::Reason::kOther:
      break;
  }
  return failure.message;
}

CommandReply cmd_tailscale_up(Engine& engine) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  set_busy(engine, "Turning on Tailscale…");
  const Result<void> up = cli_up(*tool, change_rights(engine));
  set_busy(engine, std::nullopt);
  engine.monitor_wake.notify();
  if (!up) return Error{up.error()};
  return std::string("null");
}

CommandReply cmd_start_tailscale(Engine& engine, Opener& opener,
                                 const TailscaleCommandOptions& options) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  const std::optional<std::filesystem::path> tray =
      options.tray_program ? std::optional(tool->parent_path() / *options.tray_program)
                           : std::nullopt;
  if (tray && names_a_file(*tray)) {
    if (Result<void> opened = opener.open_file(*tray); !opened) return Error{opened.error()};
  } else {
    // Once systemd has queued the start, the monitor sees the daemon come up.
    const std::optional<ServiceStartFailure> not_started =
        options.service_starter ? options.service_starter->start_unit("tailscaled.service")
                                : std::nullopt;
    if (!options.service_starter || not_started) {
      if (Result<void> up = cli_up(*tool, change_rights(engine)); !up) {
        if (!not_started) return Error{up.error()};
        // The service is what is missing; why the up failed then says less.
        log_event(engine, "error", "Couldn't start Tailscale's service: " + not_started->message);
        return Error{service_start_sentence(*not_started)};
      }
    }
  }
  log_event(engine, "info", "Asked Tailscale to start.");
  quiet_for(engine, periods::kQuietAfterTailscaleStart);
  engine.monitor_wake.notify();
  return std::string("null");
}

CommandReply cmd_sign_out(Engine& engine, const TailscaleCommandOptions& options) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  OpGuard op(engine.op_lock);
  // Kept even when the tool refuses: a signed-out wish must not reconnect on its own.
  update_settings(engine, [](Settings& s) {
    s.want_connected = false;
    s.want_hosting = false;
  });

  const Result<CliOutput> run = run_tailscale_cli(*tool, {"logout"}, options.signout_limit);
  if (!run) return Error{run.error()};
  if (run->exit_code != 0) {
    return Error{describe_cli_error(extract_cli_error_text(*run), change_rights(engine))};
  }
  log_event(engine, "info", "Signed out of Tailscale on this computer.");
  engine.monitor_wake.notify();
  return std::string("null");
}

CommandReply cmd_allow_operator(Engine& engine, const TailscaleCommandOptions& options) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  const std::string login = engine.account.login;
  if (!is_runnable_file(options.pkexec)) {
    return Error{"Make this account Tailscale's operator once: " + operator_command(login)};
  }
  const Result<CliOutput> run = run_tailscale_cli(
      options.pkexec, {tool->string(), "set", "--operator=" + login}, kPasswordPromptTime);
  if (!run) return Error{run.error()};
  if (password_prompt_refused(run->exit_code)) return Error{kPromptRefused};
  if (run->exit_code != 0) {
    const std::string text = describe_cli_error(extract_cli_error_text(*run));
    return Error{text.empty() ? "Tailscale's operator wasn't changed." : text};
  }
  engine.monitor_wake.notify();
  return std::string("null");
}

void bind_tailscale_commands(CommandHandlers& handlers, std::shared_ptr<Opener> opener,
                             TailscaleCommandOptions options) {
  auto shared = std::make_shared<const TailscaleCommandOptions>(std::move(options));
  handlers.tailscale_up = cmd_tailscale_up;
  handlers.start_tailscale = [opener, shared](Engine& e) {
    return cmd_start_tailscale(e, *opener, *shared);
  };
  handlers.sign_in = [opener, shared](Engine& e, bool new_account) {
    return cmd_sign_in(e, *opener, new_account, *shared);
  };
  handlers.sign_out = [shared](Engine& e) { return cmd_sign_out(e, *shared); };
  handlers.install_tailscale = [opener, shared](Engine& e) {
    return cmd_install_tailscale(e, *opener, *shared);
  };
  handlers.allow_operator = [shared](Engine& e) { return cmd_allow_operator(e, *shared); };
}

}  // namespace tavilon
