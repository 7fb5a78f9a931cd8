// Every command name bound to its body.
#pragma once

#include "commands/dispatcher.h"
#include "commands/host.h"

namespace tavilon {

// `host` must outlive the handlers.
CommandHandlers make_command_handlers(CommandHost& host);

}  // namespace tavilon
