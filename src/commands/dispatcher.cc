#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>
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

using Run = CommandReply (*)(const DispatchContext&, const std::string&, Args&);

struct Entry {
  std::string_view name;
  bool quick;
  Run run;
};

// Looks the Engine up first, as every command but quit and hide_window needs it.
#define TV_ENGINE                                       \
  Engine* engine = ctx.engine ? ctx.engine() : nullptr; \
  if (!engine) return engine_missing(name);             \
  const CommandHandlers& h = *ctx.handlers;

#define TV_ARG(var, expr) \
  auto var = (expr);      \
  if (!var.ok()) return Error{var.error()};

const Entry kCommands[] = {
    {"quit", true,
     [](const DispatchContext& ctx, const std::string&, Args&) -> CommandReply {
       return ctx.handlers->quit();
     }},
    {"hide_window", true,
     [](const DispatchContext& ctx, const std::string&, Args&) -> CommandReply {
       return ctx.handlers->hide_window();
     }},
    {"refresh", true,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.refresh(*engine);
     }},
    {"get_snapshot", true,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.get_snapshot(*engine);
     }},
    {"get_events", true,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(limit, a.optional_i64("limit"))
       return h.get_events(*engine, limit->value_or(kDefaultEventLimit));
     }},
    {"export_logs", true,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(path, a.required_string("path"))
       return h.export_logs(*engine, *path);
     }},
    {"clear_events", true,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.clear_events(*engine);
     }},
    {"set_autostart", true,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(enabled, a.required_bool("enabled"))
       return h.set_autostart(*engine, *enabled);
     }},
    // A task: the keyring may hold its removal for as long as an unlock prompt stays open.
    {"clear_api_key", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.clear_api_key(*engine);
     }},
    {"set_mode", false,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(mode, a.required_mode("mode"))
       return h.set_mode(*engine, *mode);
     }},
    {"connect", false,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(id, a.optional_string("gatewayId"))
       return h.connect(*engine, *id);
     }},
    {"disconnect", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.disconnect(*engine);
     }},
    {"select_gateway", false,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(id, a.required_string("gatewayId"))
       return h.select_gateway(*engine, *id);
     }},
    {"start_hosting", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.start_hosting(*engine);
     }},
    {"stop_hosting", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.stop_hosting(*engine);
     }},
    {"update_settings", false,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(patch, a.required_value("patch"))
       return h.update_settings(*engine, *patch);
     }},
    {"tailscale_up", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.tailscale_up(*engine);
     }},
    {"sign_in", false,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(fresh, a.optional_bool("newAccount"))
       return h.sign_in(*engine, fresh->value_or(false));
     }},
    {"sign_out", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.sign_out(*engine);
     }},
    {"start_tailscale", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.start_tailscale(*engine);
     }},
    {"install_tailscale", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.install_tailscale(*engine);
     }},
    {"allow_operator", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.allow_operator(*engine);
     }},
    {"run_diagnostics", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.run_diagnostics(*engine);
     }},
    {"set_api_key", false,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(key, a.required_string("key"))
       return h.set_api_key(*engine, *key);
     }},
    {"admin_devices", false,
     [](const DispatchContext& ctx, const std::string& name, Args&) -> CommandReply {
       TV_ENGINE
       return h.admin_devices(*engine);
     }},
    {"device_action", false,
     [](const DispatchContext& ctx, const std::string& name, Args& a) -> CommandReply {
       TV_ENGINE
       TV_ARG(node, a.required_string("nodeId"))
       TV_ARG(action, a.required_string("action"))
       return h.device_action(*engine, *node, *action);
     }},
};

#undef TV_ENGINE
#undef TV_ARG

CommandReply run_entry(const DispatchContext& ctx, const Entry& entry, const CommandCall& call) {
  Args args(call.name, call.payload);
  return entry.run(ctx, call.name, args);
}

}  // namespace

std::string command_not_found_text(const std::string& name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(const DispatchContext& context, CommandCall call) {
  const Entry* entry = nullptr;
  for (const Entry& e : kCommands) {
    if (e.name == call.name) entry = &e;
  }
  if (!entry) return false;

  if (entry->quick) {
    call.reply(run_entry(context, *entry, call));
    return true;
  }
  // The context outlives every task: it lives as long as the shell.
  context.spawn([&context, entry, call = std::move(call)]() {
    call.reply(run_entry(context, *entry, call));
  });
  return true;
}

}  // namespace tavilon
