/*
 * Each command forwards to one engine call and turns its Result into a reply: null for the
 * operations that give back nothing, the failure's sentence otherwise.
 */
#include "commands/engine_commands.h"

#include "engine/engine.h"

namespace tavilon {

CommandReply cmd_connect(Engine& engine, const std::optional<std::string>& gateway_id) {
  return null_or_error(connect_gateway(engine, gateway_id));
}

CommandReply cmd_disconnect(Engine& engine) { return null_or_error(leave_gateway(engine)); }

CommandReply cmd_start_hosting(Engine& engine) { return null_or_error(begin_hosting(engine)); }

CommandReply cmd_stop_hosting(Engine& engine) { return null_or_error(end_hosting(engine)); }

CommandReply cmd_select_gateway(Engine& engine, const std::string& gateway_id) {
  return null_or_error(select_gateway(engine, gateway_id));
}

// A patch that fails to parse is refused before the engine is touched. On success the reply is the
// settings as saved, not the patch.
CommandReply cmd_update_settings(Engine& engine, const std::string& patch) {
  const Result<SettingsPatch> read = read_settings_patch(patch);
  if (!read) return Error{read.error()};
  auto saved = apply_settings_patch(engine, *read);
  if (!saved.ok()) return Error{saved.error()};
  return settings_json(*saved);
}

CommandReply cmd_set_mode(Engine& engine, Mode mode) {
  return null_or_error(set_mode(engine, mode));
}

}  // namespace tavilon
