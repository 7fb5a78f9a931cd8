#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "json/reader.h"
#include "records/settings.h"

namespace tavilon {

namespace {

using nlohmann::json;

// Whether `value` holds containers more than `levels` deep (a scalar is 0 deep). Stops
// looking past the limit, so it never recurses deeper than that itself.
bool deeper_than(const json& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const json& item : value) {
    if (deeper_than(item, levels - 1)) return true;
  }
  return false;
}

// Reads one command's arguments in the order the command names them; the first failure wins.
class Args {
 public:
  Args(const std::string& command, const CommandPayload& payload)
      : command_(command), payload_(payload) {}

  Result<std::string> required_string(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    if (!v->is_string()) return mismatch(key, *v, "a string");
    return v->get<std::string>();
  }

  Result<bool> required_bool(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    if (!v->is_boolean()) return mismatch(key, *v, "a boolean");
    return v->get<bool>();
  }

  // "client" or "host", or the one-key object form.
  Result<Mode> required_mode(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    if (v->is_null()) return mismatch(key, *v, "string or map");
    auto mode = mode_from_json_value(*v);
    if (!mode.ok()) return wrap(key, mode.error());
    return **mode;
  }

  Result<json> required_value(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    return *v;
  }

  Result<std::optional<std::string>> optional_string(const char* key) {
    auto v = optional(key);
    if (!v.ok()) return Error{v.error()};
    if (!*v) return std::optional<std::string>();
    if (!(*v)->is_string()) return mismatch(key, **v, "a string");
    return std::optional<std::string>((*v)->get<std::string>());
  }

  Result<std::optional<bool>> optional_bool(const char* key) {
    auto v = optional(key);
    if (!v.ok()) return Error{v.error()};
    if (!*v) return std::optional<bool>();
    if (!(*v)->is_boolean()) return mismatch(key, **v, "a boolean");
    return std::optional<bool>((*v)->get<bool>());
  }

  Result<std::optional<int64_t>> optional_i64(const char* key) {
    auto v = optional(key);
    if (!v.ok()) return Error{v.error()};
    if (!*v) return std::optional<int64_t>();
    const json& value = **v;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      return std::optional<int64_t>(value.get<int64_t>());
    }
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::optional<int64_t>(static_cast<int64_t>(value.get<uint64_t>()));
    }
    return mismatch(key, value, "i64");
  }

 private:
  Error wrap(const char* key, const std::string& inner) const {
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner)};
  }

  Error mismatch(const char* key, const json& value, const char* expected) const {
    return wrap(key,
                fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
  }

  Result<json> required(const char* key) const {
    if (std::holds_alternative<BytesPayload>(payload_)) return bytes_error(key);
    const json& p = std::get<json>(payload_);
    const auto it = p.is_object() ? p.find(key) : p.end();
    if (it == p.end()) {
      return wrap(key, fmt::format("command {} missing required key {}", command_, key));
    }
    if (too_deep(*it)) return depth_error(key);
    return *it;
  }

  // Absent, null, or a payload that is no object: not given.
  Result<std::optional<json>> optional(const char* key) const {
    if (std::holds_alternative<BytesPayload>(payload_)) return bytes_error(key);
    const json& p = std::get<json>(payload_);
    if (!p.is_object()) return std::optional<json>();
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return std::optional<json>();
    if (too_deep(*it)) return depth_error(key);
    return std::optional<json>(*it);
  }

  // Copying a value recurses, so nesting is limited before any copy, as every reader limits
  // it: the payload object is the first level.
  static bool too_deep(const json& value) { return deeper_than(value, JsonReader::kMaxDepth - 1); }

  Error depth_error(const char* key) const { return wrap(key, "recursion limit exceeded"); }

  Error bytes_error(const char* key) const {
    return wrap(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key));
  }

  const std::string& command_;
  const CommandPayload& payload_;
};

Error engine_missing(const std::string& command) {
  return Error{fmt::format(
      "state not managed for field `engine` on command `{}`: the state must be registered "
      "before the command is used",
      command)};
}

Result<CommandArgs::Value> read_arg(Args& args, const ArgSpec& spec) {
  const std::string key(spec.key);
  const auto value = [](auto read) -> Result<CommandArgs::Value> {
    if (!read) return Error{read.error()};
    return CommandArgs::Value(std::move(*read));
  };
  switch (spec.kind) {
    case ArgKind::kString:
      return value(args.required_string(key.c_str()));
    case ArgKind::kOptionalString:
      return value(args.optional_string(key.c_str()));
    case ArgKind::kBool:
      return value(args.required_bool(key.c_str()));
    case ArgKind::kBoolOr: {
      auto read = args.optional_bool(key.c_str());
      if (!read) return Error{read.error()};
      return CommandArgs::Value(read->value_or(spec.otherwise != 0));
    }
    case ArgKind::kI64Or: {
      auto read = args.optional_i64(key.c_str());
      if (!read) return Error{read.error()};
      return CommandArgs::Value(read->value_or(spec.otherwise));
    }
    case ArgKind::kMode:
      return value(args.required_mode(key.c_str()));
    case ArgKind::kValue:
      return value(args.required_value(key.c_str()));
  }
  return Error{"unknown argument kind"};
}

CommandReply run_row(const DispatchContext& ctx, const CommandRow& row, const CommandCall& call) {
  Engine* engine = nullptr;
  if (row.needs_engine) {
    engine = ctx.engine ? ctx.engine() : nullptr;
    if (!engine) return engine_missing(call.name);
  }
  Args args(call.name, call.payload);
  CommandArgs read;
  for (size_t i = 0; i < row.args.size() && !row.args[i].key.empty(); ++i) {
    auto value = read_arg(args, row.args[i]);
    if (!value) return Error{value.error()};
    read.values[i] = std::move(*value);
  }
  return row.body(*ctx.commands, engine, read);
}

}  // namespace

std::string command_not_found_text(const std::string& name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(const DispatchContext& context, CommandCall call) {
  const CommandRow* row = nullptr;
  for (const CommandRow& r : context.rows) {
    if (r.name == call.name) row = &r;
  }
  if (!row) return false;

  if (row->kind == CommandKind::kQuick) {
    call.reply(run_row(context, *row, call));
    return true;
  }
  // The context outlives every task: it lives as long as the shell.
  context.spawn(
      [&context, row, call = std::move(call)]() { call.reply(run_row(context, *row, call)); });
  return true;
}

}  // namespace tavilon
