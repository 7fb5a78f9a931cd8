// What the commands reach beyond the Engine, built once; the table of rows is in table.cc.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "commands/api_commands.h"
#include "commands/desktop_controls.h"
#include "commands/dispatcher.h"
#include "commands/opener.h"
#include "commands/tailscale_commands.h"
#include "platform/account.h"
#include "records/snapshot.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

// What the commands reach of the system around Tailscale; tests point it at stand-ins.
struct SystemAccess {
  std::optional<std::string> systemd_bus;  // D-Bus address of systemd; none: the system bus
  std::filesystem::path pkexec = kPkexecPath;
};

// Everything a command's body needs besides the Engine and its arguments. Tests build their own
// with stand-ins.
struct CommandContext {
  DesktopControls* desktop = nullptr;  // quit, hide the window, start at login, diagnostics
  std::shared_ptr<Opener> opener;      // the browser and the installer
  TailscaleCommandOptions tailscale;   // sign-in, service start, the password prompt
  ApiAccess api;                       // the administration API and its token
};

// What the snapshot says of the password prompt for `account`: whether `system.pkexec` is there
// to make it Tailscale's operator, and the commands to type where it is not.
DesktopInfo password_prompt_facts(const SystemAccess& system, const Account& account);

// The program's context: `desktop` must outlive it. `api` says where the administration API
// answers.
CommandContext make_command_context(DesktopControls& desktop, ApiClientOptions api = {},
                                    SystemAccess system = {});

}  // namespace tavilon
