// The one entry point through which the page reaches the core. Every command is one row of a
// table (commands/table.cc): its name, its kind, the arguments it reads and its body.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "locks/arrival_order.h"
#include "records/result.h"
#include "records/settings.h"

namespace tavilon {

struct Engine;
struct CommandContext;

// A command's reply: its JSON value as compact text, or the one sentence that explains why not.
using CommandReply = Result<std::string>;

// The reply of a command whose operation gives back nothing: null, or the failure's sentence.
CommandReply null_or_error(const Result<void>& done);

// The page normally sends a JSON object as text; a raw byte payload is accepted by no command.
struct JsonPayload {
  std::string text;
};
struct BytesPayload {
  std::string bytes;
};
using CommandPayload = std::variant<JsonPayload, BytesPayload>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  // Called exactly once, on whichever thread finished the command.
  std::function<void(CommandReply)> reply;
};

// Quick commands run on the caller's thread before dispatch returns; tasks on a thread of
// their own. Operations are the tasks whose engine operation takes op_lock: each on a thread of
// its own too, but one at a time, in the order they arrived.
enum class CommandKind { kQuick, kTask, kOperation };

// How one argument is read: required ones fail when the key is missing; the others read an
// absent key or null as not given.
enum class ArgKind {
  kString,          // std::string
  kOptionalString,  // std::optional<std::string>
  kBool,            // bool
  kBoolOr,          // bool, the row's `otherwise` when not given
  kI64Or,           // int64_t, the row's `otherwise` when not given
  kMode,            // Mode: "client" or "host", or the one-key object form
  kValue,           // std::string: any value's JSON text, read by the body
};

struct ArgRule {
  std::string_view key;  // empty: no argument
  ArgKind kind = ArgKind::kString;
  int64_t otherwise = 0;
};

inline constexpr int kMaxCommandArgs = 2;

// The arguments read, in the order the row names them, each of the type its ArgKind says.
struct CommandArgs {
  using Value =
      std::variant<std::monostate, std::string, std::optional<std::string>, bool, int64_t, Mode>;
  std::array<Value, kMaxCommandArgs> values;

  template <typename T>
  const T& get(int i) const {
    return std::get<T>(values[i]);
  }
};

// `engine` is null only for a row that does not need it.
using CommandBody = CommandReply (*)(const CommandContext& context, Engine* engine,
                                     const CommandArgs& args);

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  bool needs_engine;  // fails before its arguments are read while setup has not registered one
  std::array<ArgRule, kMaxCommandArgs> args;  // read in this order; the first failure wins
  CommandBody body;
};

// Every command the page can call, one row each (commands/table.cc).
std::span<const CommandRow> command_rows();

struct DispatchContext {
  // What the bodies need beyond the Engine; lives as long as the dispatcher is used.
  const CommandContext* commands = nullptr;
  std::span<const CommandRow> rows = command_rows();
  // The one Engine once setup registered it; commands that arrive before fail on it.
  std::function<Engine*()> engine;
  // Starts a task command; never awaited.
  std::function<void(std::function<void()>)> spawn;
  // The order the operations go in, shared with the tray's; none: each goes as its thread
  // reaches op_lock.
  ArrivalOrder* operations = nullptr;
};

inline constexpr int64_t kDefaultEventLimit = 300;

// False for a name that is no command, which the caller answers with command_not_found_text;
// true otherwise, with the reply sent (quick) or to be sent by the started task.
bool dispatch_command(const DispatchContext& context, CommandCall call);

// The shell's refusal of an unknown name.
std::string command_not_found_text(const std::string& name);

}  // namespace tavilon
