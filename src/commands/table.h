// Every command name bound to its body.
#pragma once

#include "api/api.h"
#include "commands/dispatcher.h"
#include "commands/host.h"

namespace tavilon {

// `host` must outlive the handlers. `api` says where the administration API answers.
CommandHandlers make_command_handlers(CommandHost& host, ApiClientOptions api = {});

}  // namespace tavilon
