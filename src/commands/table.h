// Every command name bound to its body.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/api.h"
#include "commands/desktop_controls.h"
#include "commands/dispatcher.h"
#include "platform/account.h"
#include "records/snapshot.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

// What the commands reach of the system around Tailscale; tests point it at stand-ins.
struct SystemAccess {
  std::optional<std::string> systemd_bus;  // D-Bus address of systemd; none: the system bus
  std::filesystem::path pkexec = kPkexecPath;
};

// What the snapshot says of the password prompt for `account`: whether `system.pkexec` is there
// to make it Tailscale's operator, and the command to type where it is not.
DesktopInfo password_prompt_facts(const SystemAccess& system, const Account& account);

// `desktop` must outlive the handlers. `api` says where the administration API answers.
CommandHandlers make_command_handlers(DesktopControls& desktop, ApiClientOptions api = {},
                                      SystemAccess system = {});

}  // namespace tavilon
