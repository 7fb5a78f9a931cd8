// The commands that drive the connection engine: connect, disconnect, choose a gateway,
// start and stop sharing, change settings, change mode.
#pragma once

#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "records/settings.h"

namespace tavilon {

CommandReply cmd_connect(Engine& engine, const std::optional<std::string>& gateway_id);
CommandReply cmd_disconnect(Engine& engine);
CommandReply cmd_select_gateway(Engine& engine, const std::string& gateway_id);
CommandReply cmd_start_hosting(Engine& engine);
CommandReply cmd_stop_hosting(Engine& engine);
// `patch` is the JSON text of the page's settings patch.
CommandReply cmd_update_settings(Engine& engine, const std::string& patch);
CommandReply cmd_set_mode(Engine& engine, Mode mode);

}  // namespace tavilon
