// Every command name bound to its body.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/api.h"
#include "commands/dispatcher.h"
#include "commands/host.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

// What the commands reach of the system around Tailscale; tests point it at stand-ins.
struct SystemAccess {
  std::optional<std::string> systemd_bus;  // D-Bus address of systemd; none: the system bus
  std::filesystem::path pkexec = kPkexecPath;
};

// `host` must outlive the handlers. `api` says where the administration API answers.
CommandHandlers make_command_handlers(CommandHost& host, ApiClientOptions api = {},
                                      SystemAccess system = {});

}  // namespace tavilon
