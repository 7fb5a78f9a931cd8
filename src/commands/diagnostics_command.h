// "run_diagnostics": one diagnostics run for the Diagnostics view.
#pragma once

#include "checks/checks.h"
#include "commands/desktop_controls.h"
#include "commands/dispatcher.h"

namespace tavilon {

// Runs every check once, logs the summary, hands a public address it found to the Snapshot and
// replies with the report. Other VPN software is looked for through the engine's services.
// `pkexec` is the password prompt through which the account can become Tailscale's operator.
CommandReply cmd_run_diagnostics(Engine& engine, DesktopControls& desktop,
                                 CheckEndpoints endpoints = {},
                                 const std::filesystem::path& pkexec = kPkexecPath);

}  // namespace tavilon
