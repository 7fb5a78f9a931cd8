/*
 * Gathers facts from the engine and the desktop into a DiagnosticsInput, runs every check once
 * through run_checks, logs a tally, and replies with the report as JSON.
 */
#include "commands/diagnostics_command.h"

#include <fmt/format.h>

#include "engine/engine.h"

namespace tavilon {

CommandReply cmd_run_diagnostics(Engine& engine, DesktopControls& desktop, CheckEndpoints endpoints,
                                 const std::filesystem::path& pkexec) {
  DiagnosticsInput input;
  if (auto path = tailscale_path(engine)) {
    input.tailscale_path = path->string();
  }
  input.settings = stored_settings(engine);
  const Result<bool> autostart = desktop.autostart_enabled();
  // A failed autostart query counts as not enabled.
  input.autostart_enabled = autostart.ok() && *autostart;
  const KeepAwakeState awake = keep_awake_state(engine);
  input.keep_awake_active = awake.held;
  input.keep_awake_failure = awake.failure;
  input.account = account_facts(engine_account(engine), pkexec);
  input.tray_shown = copy_snapshot(engine).desktop.tray_shown;
  std::shared_ptr<Services> services = engine_services(engine);
  // The lambda holds its own shared_ptr, so the services stay alive as long as the endpoints keep
  // it.
  endpoints.detect_conflicts = [services](std::vector<std::string> ips) {
    return services->detect_conflicts(ips);
  };

  const DiagnosticsReport report = run_checks(input, endpoints);

  // Each comparison adds 1 or 0; statuses pass, warn, pass give 2 passed, 1 warning, 0 problems,
  // logged at "info" since no check failed.
  int passed = 0, warnings = 0, problems = 0;
  for (const Check& check : report.checks) {
    passed += check.status == CheckStatus::kPass;
    warnings += check.status == CheckStatus::kWarn;
    problems += check.status == CheckStatus::kFail;
  }
  log_event(engine, problems > 0 ? "warn" : "info",
            fmt::format("Ran diagnostics: {} passed, {} warning(s), {} problem(s).", passed,
                        warnings, problems));

  // The Snapshot's address changes only when this run found one; otherwise an earlier one stays.
  if (report.public_ip) {
    publish(engine, [&](Snapshot& s) { s.public_ip = report.public_ip; });
  }
  return report_json(report);
}

}  // namespace tavilon
