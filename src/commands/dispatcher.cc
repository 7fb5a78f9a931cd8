#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "records/settings.h"

namespace tavilon {

namespace {

// The payload's members indexed by key, read in the order a command names them; the first
// failure wins, whatever the order of the text. A key given twice keeps its last value.
class Args {
 public:
  Args(const std::string& command, const CommandPayload& payload) : command_(command) {
    if (const auto* json = std::get_if<JsonPayload>(&payload)) {
      index(json->text);
    } else {
      bytes_ = true;
    }
  }

  Result<std::string> required_string(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    return read_string(key, *v);
  }

  Result<bool> required_bool(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    return read_bool(key, *v);
  }

  // "client" or "host", or the one-key object form.
  Result<Mode> required_mode(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    JsonReader r(*v);
    if (r.peek() == JsonReader::Kind::kNull) return mismatch(key, r, "string or map");
    auto mode = read_mode_json(*v);
    if (!mode.ok()) return wrap(key, mode.error());
    return **mode;
  }

  // The value's JSON text.
  Result<std::string> required_value(const char* key) {
    auto v = required(key);
    if (!v.ok()) return Error{v.error()};
    return std::string(*v);
  }

  Result<std::optional<std::string>> optional_string(const char* key) {
    auto v = optional(key);
    if (!v.ok()) return Error{v.error()};
    if (!*v) return std::optional<std::string>();
    auto text = read_string(key, **v);
    if (!text.ok()) return Error{text.error()};
    return std::optional<std::string>(std::move(*text));
  }

  Result<std::optional<bool>> optional_bool(const char* key) {
    auto v = optional(key);
    if (!v.ok()) return Error{v.error()};
    if (!*v) return std::optional<bool>();
    auto on = read_bool(key, **v);
    if (!on.ok()) return Error{on.error()};
    return std::optional<bool>(*on);
  }

  // Any integral number in range, "-0" too.
  Result<std::optional<int64_t>> optional_i64(const char* key) {
    auto v = optional(key);
    if (!v.ok()) return Error{v.error()};
    if (!*v) return std::optional<int64_t>();
    const std::string_view text = **v;
    int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size()) return std::optional<int64_t>(out);
    JsonReader r(text);
    return mismatch(key, r, "i64");
  }

 private:
  // The members of an object payload. A payload that is one whole JSON value but no object
  // gives no key. Any other text is refused whole, whatever was read before its fault: as
  // bytes when it is no JSON, with the nesting error when it first passes the readers' limit
  // (the reader stops there, so what follows is never looked at).
  void index(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark
    JsonReader r(text);
    if (r.peek() == JsonReader::Kind::kObject) {
      r.begin_object();
      std::string_view key;
      while (r.next_key(&key)) {
        std::string name(key);
        std::string_view value;
        if (!r.read_raw(&value)) break;
        members_.emplace_back(std::move(name), value);
      }
    } else {
      r.skip_value();
    }
    if (r.expect_end()) return;
    members_.clear();
    if (r.error().starts_with("recursion limit exceeded")) {
      too_deep_ = true;
    } else {
      bytes_ = true;
    }
  }

  // Whether `key` is given, with its value's text; the bytes and nesting errors.
  Result<bool> find(const char* key, std::string_view* value) const {
    if (bytes_) return bytes_error(key);
    if (too_deep_) return depth_error(key);
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      if (it->first == key) {
        *value = it->second;
        return true;
      }
    }
    return false;
  }

  Result<std::string_view> required(const char* key) const {
    std::string_view value;
    auto found = find(key, &value);
    if (!found.ok()) return Error{found.error()};
    if (!*found) {
      return wrap(key, fmt::format("command {} missing required key {}", command_, key));
    }
    return value;
  }

  // Absent, null, or a payload that is no object: not given.
  Result<std::optional<std::string_view>> optional(const char* key) const {
    std::string_view value;
    auto found = find(key, &value);
    if (!found.ok()) return Error{found.error()};
    if (!*found || value == "null") return std::optional<std::string_view>();
    return std::optional<std::string_view>(value);
  }

  Result<std::string> read_string(const char* key, std::string_view value) const {
    JsonReader r(value);
    std::string out;
    if (r.peek() != JsonReader::Kind::kString) return mismatch(key, r, "a string");
    r.read_string(&out);
    return out;
  }

  Result<bool> read_bool(const char* key, std::string_view value) const {
    JsonReader r(value);
    bool out = false;
    if (r.peek() != JsonReader::Kind::kBool) return mismatch(key, r, "a boolean");
    r.read_bool(&out);
    return out;
  }

  Error wrap(const char* key, const std::string& inner) const {
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner)};
  }

  Error mismatch(const char* key, JsonReader& value, const char* expected) const {
    return wrap(key, fmt::format("invalid type: {}, expected {}", value.describe_next(), expected));
  }

  Error depth_error(const char* key) const { return wrap(key, "recursion limit exceeded"); }

  Error bytes_error(const char* key) const {
    return wrap(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key));
  }

  const std::string& command_;
  bool bytes_ = false;
  bool too_deep_ = false;
  std::vector<std::pair<std::string, std::string_view>> members_;
};

Error engine_missing(const std::string& command) {
  return Error{fmt::format(
      "state not managed for field `engine` on command `{}`: the state must be registered "
      "before the command is used",
      command)};
}

Result<CommandArgs::Value> read_arg(Args& args, const ArgRule& rule) {
  const std::string key(rule.key);
  const auto value = [](auto read) -> Result<CommandArgs::Value> {
    if (!read) return Error{read.error()};
    return CommandArgs::Value(std::move(*read));
  };
  switch (rule.kind) {
    case ArgKind::kString:
      return value(args.required_string(key.c_str()));
    case ArgKind::kOptionalString:
      return value(args.optional_string(key.c_str()));
    case ArgKind::kBool:
      return value(args.required_bool(key.c_str()));
    case ArgKind::kBoolOr: {
      auto read = args.optional_bool(key.c_str());
      if (!read) return Error{read.error()};
      return CommandArgs::Value(read->value_or(rule.otherwise != 0));
    }
    case ArgKind::kI64Or: {
      auto read = args.optional_i64(key.c_str());
      if (!read) return Error{read.error()};
      return CommandArgs::Value(read->value_or(rule.otherwise));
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

CommandReply null_or_error(const Result<void>& done) {
  if (!done) return Error{done.error()};
  return std::string("null");
}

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
  // An operation takes its place here, as it arrives, and goes once those before it are done:
  // their threads would reach op_lock in any order.
  std::shared_ptr<ArrivalPlace> place;
  if (row->kind == CommandKind::kOperation && context.operations) {
    place = std::make_shared<ArrivalPlace>(*context.operations);
  }
  // The context outlives every task: it lives as long as the shell. The place is left with the
  // task, run or not.
  context.spawn([&context, row, call = std::move(call), place = std::move(place)]() {
    if (place) place->wait_turn();
    call.reply(run_row(context, *row, call));
  });
  return true;
}

}  // namespace tavilon
