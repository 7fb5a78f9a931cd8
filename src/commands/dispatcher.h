// The one entry point through which the page reaches the core: 26 command names, their
// argument decoding, quick commands answered at once and task commands on threads of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "records/result.h"
#include "records/settings.h"

namespace tavilon {

struct Engine;

// A command's reply: its JSON value as compact text, or the one sentence that explains why not.
using CommandReply = Result<std::string>;

// The page normally sends a JSON object; a raw byte payload is accepted by no command.
struct BytesPayload {
  std::string bytes;
};
using CommandPayload = std::variant<nlohmann::json, BytesPayload>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  // Called exactly once, on whichever thread finished the command.
  std::function<void(CommandReply)> reply;
};

// The bodies behind the names. Quick ones run on the caller's thread before dispatch returns;
// task ones on a thread of their own. Decoded arguments arrive typed.
struct CommandHandlers {
  // quick
  std::function<CommandReply()> quit;
  std::function<CommandReply()> hide_window;
  std::function<CommandReply(Engine&)> refresh;
  std::function<CommandReply(Engine&)> get_snapshot;
  std::function<CommandReply(Engine&, int64_t limit)> get_events;
  std::function<CommandReply(Engine&, const std::string& path)> export_logs;
  std::function<CommandReply(Engine&)> clear_events;
  std::function<CommandReply(Engine&, bool enabled)> set_autostart;
  // task
  std::function<CommandReply(Engine&)> clear_api_key;
  std::function<CommandReply(Engine&, Mode mode)> set_mode;
  std::function<CommandReply(Engine&, const std::optional<std::string>& gateway_id)> connect;
  std::function<CommandReply(Engine&)> disconnect;
  std::function<CommandReply(Engine&, const std::string& gateway_id)> select_gateway;
  std::function<CommandReply(Engine&)> start_hosting;
  std::function<CommandReply(Engine&)> stop_hosting;
  std::function<CommandReply(Engine&, const nlohmann::json& patch)> update_settings;
  std::function<CommandReply(Engine&)> tailscale_up;
  std::function<CommandReply(Engine&, bool new_account)> sign_in;
  std::function<CommandReply(Engine&)> sign_out;
  std::function<CommandReply(Engine&)> start_tailscale;
  std::function<CommandReply(Engine&)> install_tailscale;
  std::function<CommandReply(Engine&)> allow_operator;
  std::function<CommandReply(Engine&)> run_diagnostics;
  std::function<CommandReply(Engine&, const std::string& key)> set_api_key;
  std::function<CommandReply(Engine&)> admin_devices;
  std::function<CommandReply(Engine&, const std::string& node_id, const std::string& action)>
      device_action;
};

struct DispatchContext {
  const CommandHandlers* handlers = nullptr;
  // The one Engine once setup registered it; commands that arrive before fail on it.
  std::function<Engine*()> engine;
  // Starts a task command; never awaited.
  std::function<void(std::function<void()>)> spawn;
};

inline constexpr int64_t kDefaultEventLimit = 300;

// False for a name that is no command, which the caller answers with command_not_found_text;
// true otherwise, with the reply sent (quick) or to be sent by the started task.
bool dispatch_command(const DispatchContext& context, CommandCall call);

// The shell's refusal of an unknown name.
std::string command_not_found_text(const std::string& name);

}  // namespace tavilon
