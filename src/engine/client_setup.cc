// Setting up the local Tailscale client: bringing it up, starting it, signing out, making this
// account its operator.
#include <fmt/format.h>

#include "engine/pass.h"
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

Result<void> bring_up(Engine& engine) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  Result<void> up;
  {
    const BusyText busy(engine, "Turning on Tailscale…");
    up = cli_up(*tool, change_rights(engine));
  }
  engine.monitor_wake.notify();
  return up;
}

Result<void> start_tailscale(Engine& engine, const StartTailscale& how) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  const std::optional<std::filesystem::path> tray =
      how.tray_program ? std::optional(tool->parent_path() / *how.tray_program) : std::nullopt;
  if (tray && names_a_file(*tray)) {
    if (Result<void> opened = how.open_file(*tray); !opened) return opened;
  } else {
    // Once systemd has queued the start, the monitor sees the daemon come up.
    const std::optional<ServiceStartFailure> not_started =
        how.service_starter ? how.service_starter->start_unit("tailscaled.service") : std::nullopt;
    if (!how.service_starter || not_started) {
      if (Result<void> up = cli_up(*tool, change_rights(engine)); !up) {
        if (!not_started) return up;
        // The service is what is missing; why the up failed then says less.
        log_event(engine, "error", "Couldn't start Tailscale's service: " + not_started->message);
        return Error{service_start_sentence(*not_started)};
      }
    }
  }
  log_event(engine, "info", "Asked Tailscale to start.");
  quiet_for(engine, periods::kQuietAfterTailscaleStart);
  engine.monitor_wake.notify();
  return {};
}

Result<void> sign_out(Engine& engine, std::chrono::seconds limit) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  OpGuard op(engine.op_lock);
  // The wishes end only with the sign-out: one the tool refused leaves this computer signed in,
  // still connected or sharing as wished. No pass runs in between, as op_lock is held.
  if (Result<void> out = cli_logout(*tool, limit, change_rights(engine)); !out) return out;
  const SavedSettings saved = update_settings(engine, [](Settings& s) {
    s.want_connected = false;
    s.want_hosting = false;
  });
  log_event(engine, "info", "Signed out of Tailscale on this computer.");
  engine.monitor_wake.notify();
  // Signed out all the same; what is stored still wishes to connect or share after a sign-in.
  if (!saved.ok())
    return Error{fmt::format("Signed out, but couldn't save that: {}.", *saved.error)};
  return {};
}

Result<void> allow_operator(Engine& engine, const std::filesystem::path& pkexec) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  const std::string& login = engine.account.login;
  if (!is_runnable_file(pkexec)) {
    return Error{"Make this account Tailscale's operator once: " + operator_command(login)};
  }
  if (Result<void> set = cli_set_operator(pkexec, *tool, login); !set) return set;
  engine.monitor_wake.notify();
  return {};
}

}  // namespace tavilon
