/*
 * Adapts the Tailscale commands to the engine's operations. Each builds its operation's settings
 * from TailscaleCommandOptions and wraps the Opener in a callback where the operation needs the
 * browser or the file opener. It then turns the Result into a reply: "null" on success or the
 * error.
 */
#include "commands/tailscale_commands.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "engine/engine.h"

namespace tavilon {

CommandReply cmd_tailscale_up(Engine& engine) { return null_or_error(bring_up(engine)); }

CommandReply cmd_start_tailscale(Engine& engine, Opener& opener,
                                 const TailscaleCommandOptions& options) {
  StartTailscale how;
  how.tray_program = options.tray_program;
  how.open_file = [&opener](const std::filesystem::path& file) { return opener.open_file(file); };
  how.service_starter = options.service_starter.get();
  return null_or_error(start_tailscale(engine, how));
}

CommandReply cmd_sign_in(Engine& engine, Opener& opener, bool new_account,
                         const TailscaleCommandOptions& options) {
  SignIn how;
  how.new_account = new_account;
  how.wait = options.signin_wait;
  how.prompt_wait = options.signin_prompt_wait;
  how.pkexec = options.pkexec;
  how.open_address = [&opener](const std::string& address) { return opener.open_uri(address); };
  const Result<std::optional<std::string>> address = sign_in(engine, how);
  // An error ends the command. A found-nothing result is not an error and replies with null.
  if (!address) return Error{address.error()};
  if (!*address) return std::string("null");
  // The address is written as a JSON string. error_handler_t::replace substitutes invalid UTF-8
  // bytes with U+FFFD instead of throwing.
  return nlohmann::json(**address).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandReply cmd_sign_out(Engine& engine, const TailscaleCommandOptions& options) {
  return null_or_error(sign_out(engine, options.signout_limit));
}

CommandReply cmd_allow_operator(Engine& engine, const TailscaleCommandOptions& options) {
  return null_or_error(allow_operator(engine, options.pkexec));
}

}  // namespace tavilon
