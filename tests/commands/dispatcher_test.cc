/*
 * Tests the command dispatcher on a copy of the real command table in which several rows get fake
 * bodies. Each fake writes what it was given into seen_ and returns a fixed reply. call() turns a
 * JSON value, JSON text or bytes into a payload, dispatches it, and gives back the reply as text
 * with "!" before a failure, so each case compares one string. The fake bodies capture nothing and
 * reach the running fixture through the static current_ pointer. One test that uses no fixture
 * checks every table row's name, kind, engine need and body.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "commands/table.h"

namespace tavilon {
namespace {

using nlohmann::json;

// The real rows with stand-in bodies that record what they were given; the dispatcher never
// looks inside the Engine.
using Payload = std::variant<json, JsonPayload, BytesPayload>;

// Describes a payload in failure messages; bytes print as a placeholder.
std::string text_of(const Payload& payload) {
  if (const auto* value = std::get_if<json>(&payload)) return value->dump();
  if (const auto* text = std::get_if<JsonPayload>(&payload)) return text->text;
  return "<bytes>";
}

class DispatcherTest : public ::testing::Test {
 protected:
  using Ctx = const CommandContext&;
  using A = const CommandArgs&;

  DispatcherTest() {
    // Set before anything else, so that fake bodies running during dispatch can reach this
    // fixture's seen_.
    current_ = this;
    // A copy of the table, so fake() changes only this test's rows; ctx_.rows is given this copy.
    rows_.assign(command_rows().begin(), command_rows().end());
    fake("get_events", [](Ctx, Engine*, A a) -> CommandReply {
      seen() = std::to_string(a.get<int64_t>(0));
      return std::string("[]");
    });
    fake("connect", [](Ctx, Engine*, A a) -> CommandReply {
      // A missing or null gatewayId gives an empty optional, recorded as <saved>.
      seen() = a.get<std::optional<std::string>>(0).value_or("<saved>");
      return std::string("null");
    });
    fake("select_gateway", [](Ctx, Engine*, A a) -> CommandReply {
      seen() = a.get<std::string>(0);
      return std::string("null");
    });
    fake("device_action", [](Ctx, Engine*, A a) -> CommandReply {
      seen() = a.get<std::string>(0) + "/" + a.get<std::string>(1);
      return std::string("null");
    });
    fake("set_autostart", [](Ctx, Engine*, A a) -> CommandReply {
      const bool on = a.get<bool>(0);
      seen() = on ? "on" : "off";
      return std::string(on ? "true" : "false");
    });
    fake("sign_in", [](Ctx, Engine*, A a) -> CommandReply {
      seen() = a.get<bool>(0) ? "new" : "same";
      return std::string("null");
    });
    fake("update_settings", [](Ctx, Engine*, A a) -> CommandReply {
      seen() = a.get<std::string>(0);
      return std::string("{}");
    });
    fake("set_mode", [](Ctx, Engine*, A a) -> CommandReply {
      // The argument is read as a Mode, which the cases show can come from a string or from a
      // single-key map.
      seen() = a.get<Mode>(0) == Mode::kHost ? "host" : "client";
      return std::string("null");
    });
    fake("quit", [](Ctx, Engine*, A) -> CommandReply {
      seen() = "quit";
      return std::string("null");
    });
    // disconnect defers to disconnect_, so a test can swap in a body that blocks.
    fake("disconnect", [](Ctx, Engine*, A) -> CommandReply { return current_->disconnect_(); });
    ctx_.commands = &commands_;
    ctx_.rows = rows_;
    ctx_.engine = [this]() { return engine_; };
    // Tasks run inline here unless a test wants them on threads.
    ctx_.spawn = [](std::function<void()> task) { task(); };
  }
  // Clearing the static pointer keeps a later fake body from reaching a fixture that has been
  // destroyed.
  ~DispatcherTest() override { current_ = nullptr; }

  // Replaces the body of every row with that name. A name missing from the table changes nothing.
  void fake(std::string_view name, CommandBody body) {
    for (CommandRow& row : rows_) {
      if (row.name == name) row.body = body;
    }
  }
  static std::string& seen() { return current_->seen_; }

  // Dispatches and returns the reply; "!" prefixes a failure. A JSON value goes as its text,
  // as the page sends it.
  std::string call(const std::string& name, const Payload& payload) {
    std::string out = "<no reply>";
    // Starts as bytes and is overwritten by whichever alternative the payload holds. A json value
    // is sent as its dump, the same text the page would send.
    CommandPayload sent = BytesPayload{};
    if (const auto* value = std::get_if<json>(&payload)) sent = JsonPayload{value->dump()};
    if (const auto* text = std::get_if<JsonPayload>(&payload)) sent = *text;
    if (const auto* bytes = std::get_if<BytesPayload>(&payload)) sent = *bytes;
    // With spawn running tasks inline, the reply arrives before dispatch returns. An unknown name
    // never calls back, so out stays "<no reply>".
    handled_ = dispatch_command(ctx_, CommandCall{name, std::move(sent), [&](CommandReply r) {
                                                    out = r.ok() ? *r : "!" + r.error();
                                                  }});
    return out;
  }

  static inline DispatcherTest* current_ = nullptr;
  std::vector<CommandRow> rows_;
  CommandContext commands_;
  DispatchContext ctx_;
  std::function<CommandReply()> disconnect_ = [] { return CommandReply(std::string("null")); };
  int engine_storage_ = 0;
  // The fake bodies ignore the Engine, so any non-null pointer passes the engine check; this one
  // points at an int.
  Engine* engine_ = reinterpret_cast<Engine*>(&engine_storage_);
  std::string seen_;
  bool handled_ = false;
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  // Names match only exactly: a different case, a trailing space, dashes, the empty string and
  // names outside the table all get no reply, and dispatch returns false.
  for (const char* name : {"Quit", "quit ", "get-events", "", "snapshot", "install_tailscales"}) {
    EXPECT_EQ(call(name, json::object()), "<no reply>") << name;
    EXPECT_FALSE(handled_) << name;
  }
  // The not-found text quotes the name exactly as given.
  EXPECT_EQ(command_not_found_text("Quit"), "Command Quit not found");
}

// The page's protocol: every name once, with the kind that decides which thread answers it,
// and whether it waits for the operations sent before it (those that take op_lock).
TEST(CommandRowsTest, EveryNameOnceWithItsKind) {
  // Each list is in table order, so the test also fixes the row order. quit and hide_window are
  // the only rows that need no Engine, and every row has a body.
  const std::vector<std::string> quick = {"quit",         "hide_window",  "refresh",
                                          "get_snapshot", "get_events",   "export_logs",
                                          "clear_events", "set_autostart"};
  const std::vector<std::string> tasks = {"clear_api_key",  "update_settings", "tailscale_up",
                                          "sign_in",        "start_tailscale", "install_tailscale",
                                          "allow_operator", "run_diagnostics", "set_api_key",
                                          "admin_devices",  "device_action"};
  const std::vector<std::string> operations = {"set_mode",       "connect",       "disconnect",
                                               "select_gateway", "start_hosting", "stop_hosting",
                                               "sign_out"};
  std::vector<std::string> seen_quick, seen_tasks, seen_operations;
  for (const CommandRow& row : command_rows()) {
    switch (row.kind) {
      case CommandKind::kQuick:
        seen_quick.emplace_back(row.name);
        break;
      case CommandKind::kTask:
        seen_tasks.emplace_back(row.name);
        break;
      case CommandKind::kOperation:
        seen_operations.emplace_back(row.name);
        break;
    }
    EXPECT_EQ(row.needs_engine, row.name != "quit" && row.name != "hide_window") << row.name;
    EXPECT_NE(row.body, nullptr) << row.name;
  }
  EXPECT_EQ(seen_quick, quick);
  EXPECT_EQ(seen_tasks, tasks);
  EXPECT_EQ(seen_operations, operations);
}

TEST_F(DispatcherTest, GetEventsLimit) {
  struct Case {
    Payload payload;
    std::string expect;
  } cases[] = {
      {json::object(), "[]"},
      {json{{"limit", nullptr}}, "[]"},
      {json::array({1, 2}), "[]"},
      {json{{"limit", 0}}, "[]"},
      {json{{"limit", -1}}, "[]"},
      {json{{"limit", 9223372036854775807LL}}, "[]"},
      {json{{"limit", 1.5}},
       "!invalid args `limit` for command `get_events`: invalid type: floating point `1.5`, "
       "expected i64"},
      {json{{"limit", 9223372036854775808ULL}},
       "!invalid args `limit` for command `get_events`: invalid type: integer "
       "`9223372036854775808`, expected i64"},
      {json{{"limit", "5"}},
       "!invalid args `limit` for command `get_events`: invalid type: string \"5\", expected i64"},
      {BytesPayload{"x"},
       "!invalid args `limit` for command `get_events`: command get_events expected a value for "
       "key limit but the IPC call used a bytes payload"},
  };
  // limits lines up with the first six cases. A missing or null limit, or a payload that is not an
  // object, falls back to 300. Zero, negative and maximum values are passed through unchanged.
  const char* limits[] = {"300", "300", "300", "0", "-1", "9223372036854775807"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    seen_.clear();
    EXPECT_EQ(call("get_events", cases[i].payload), cases[i].expect) << i;
    if (i < std::size(limits)) {
      EXPECT_EQ(seen_, limits[i]) << i;
    }
    // A refused argument must leave seen_ empty, which shows the body never ran.
    if (cases[i].expect[0] == '!') {
      EXPECT_EQ(seen_, "") << "body ran for case " << i;
    }
  }
}

// Optional keys treat absence and null alike, while required keys fail on both. Extra keys are
// ignored. A payload that is not an object, such as null, a string or [1,2], reads as having no
// keys: sign_in then sees newAccount as false, and update_settings misses patch.
TEST_F(DispatcherTest, RequiredAndOptionalArguments) {
  struct Case {
    const char* name;
    Payload payload;
    std::string reply;
    std::string seen;
  } cases[] = {
      {"connect", json::object(), "null", "<saved>"},
      {"connect", json{{"gatewayId", nullptr}}, "null", "<saved>"},
      {"connect", json{{"gatewayId", "n1"}}, "null", "n1"},
      {"connect", json{{"gatewayId", 5}},
       "!invalid args `gatewayId` for command `connect`: invalid type: integer `5`, expected a "
       "string",
       ""},
      {"select_gateway", json::object(),
       "!invalid args `gatewayId` for command `select_gateway`: command select_gateway missing "
       "required key gatewayId",
       ""},
      {"select_gateway", json{{"gatewayId", nullptr}},
       "!invalid args `gatewayId` for command `select_gateway`: invalid type: null, expected a "
       "string",
       ""},
      {"select_gateway", json{{"gatewayId", " n2 "}, {"extra", 1}}, "null", " n2 "},
      {"device_action", json::object(),
       "!invalid args `nodeId` for command `device_action`: command device_action missing "
       "required key nodeId",
       ""},
      {"device_action", json{{"nodeId", "n"}},
       "!invalid args `action` for command `device_action`: command device_action missing "
       "required key action",
       ""},
      {"device_action", json{{"nodeId", "n"}, {"action", "approve-gateway"}}, "null",
       "n/approve-gateway"},
      {"set_autostart", json::object(),
       "!invalid args `enabled` for command `set_autostart`: command set_autostart missing "
       "required key enabled",
       ""},
      {"set_autostart", json{{"enabled", "true"}},
       "!invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", "
       "expected a boolean",
       ""},
      {"set_autostart", json{{"enabled", true}}, "true", "on"},
      {"sign_in", json(nullptr), "null", "same"},
      {"sign_in", json{{"newAccount", true}}, "null", "new"},
      {"update_settings", json{{"patch", {{"allowLan", false}}}}, "{}", "{\"allowLan\":false}"},
      {"set_mode", json{{"mode", "host"}}, "null", "host"},
      {"set_mode", json{{"mode", {{"client", nullptr}}}}, "null", "client"},
      {"set_mode", json{{"mode", "Host"}},
       "!invalid args `mode` for command `set_mode`: unknown variant `Host`, expected `client` or "
       "`host`",
       ""},
      {"set_mode", json{{"mode", nullptr}},
       "!invalid args `mode` for command `set_mode`: invalid type: null, expected string or map",
       ""},
      {"update_settings", json("patch"),
       "!invalid args `patch` for command `update_settings`: command update_settings missing "
       "required key patch",
       ""},
      // As the page's text reads: minus zero is an integer, an exponent makes a float, a key
      // given twice keeps its last value, white space and a byte order mark are passed over.
      {"get_events", JsonPayload{R"({"limit":-0})"}, "[]", "0"},
      {"get_events", JsonPayload{R"({"limit":1e2})"},
       "!invalid args `limit` for command `get_events`: invalid type: floating point `100.0`, "
       "expected i64",
       ""},
      {"get_events", JsonPayload{R"({"limit":1e400})"},
       "!invalid args `limit` for command `get_events`: invalid type: floating point `1e400`, "
       "expected i64",
       ""},
      {"select_gateway", JsonPayload{R"({"gatewayId":"a","gatewayId":"b"})"}, "null", "b"},
      {"select_gateway", JsonPayload{" {\n\"gatewayId\" :\t\"n3\" } "}, "null", "n3"},
      {"select_gateway", JsonPayload{"\xEF\xBB\xBF{\"gatewayId\":\"n4\"}"}, "null", "n4"},
      // The command's order, not the text's, decides which failure is told.
      {"device_action", JsonPayload{R"({"action":5,"nodeId":7})"},
       "!invalid args `nodeId` for command `device_action`: invalid type: integer `7`, expected a "
       "string",
       ""},
      {"set_autostart", JsonPayload{R"({"enabled":"a\"b\n"})"},
       "!invalid args `enabled` for command `set_autostart`: invalid type: string "
       "\"a\\\"b\\n\", expected a boolean",
       ""},
      {"set_mode", JsonPayload{R"({"mode":{"host":null,"client":null}})"},
       "!invalid args `mode` for command `set_mode`: invalid value: map, expected map with a "
       "single "
       "key",
       ""},
      {"set_mode", JsonPayload{R"({"mode":{"host":1}})"},
       "!invalid args `mode` for command `set_mode`: invalid type: integer `1`, expected unit", ""},
      {"set_mode", JsonPayload{R"({"mode":{"host":1,"host":null}})"}, "null", "host"},
      // Text that is no JSON reads as bytes, for required and optional keys alike.
      {"select_gateway", JsonPayload{R"({"gatewayId":)"},
       "!invalid args `gatewayId` for command `select_gateway`: command select_gateway expected a "
       "value for key gatewayId but the IPC call used a bytes payload",
       ""},
      {"connect", JsonPayload{"nul"},
       "!invalid args `gatewayId` for command `connect`: command connect expected a value for key "
       "gatewayId but the IPC call used a bytes payload",
       ""},
      {"connect", JsonPayload{"[1,2]"}, "null", "<saved>"},
      {"connect", JsonPayload{R"({"gatewayId":"a"} x)"},
       "!invalid args `gatewayId` for command `connect`: command connect expected a value for key "
       "gatewayId but the IPC call used a bytes payload",
       ""},
      {"connect", JsonPayload{std::string(128, '[') + "junk"},
       "!invalid args `gatewayId` for command `connect`: command connect expected a value for key "
       "gatewayId but the IPC call used a bytes payload",
       ""},
      // Nesting past the readers' limit refuses the whole message, whatever was read before it
      // and whatever follows it.
      {"connect", JsonPayload{std::string(129, '[')},
       "!invalid args `gatewayId` for command `connect`: recursion limit exceeded", ""},
      {"connect", JsonPayload{std::string(129, '[') + std::string(129, ']')},
       "!invalid args `gatewayId` for command `connect`: recursion limit exceeded", ""},
      {"get_events", JsonPayload{std::string(130, '[') + "junk"},
       "!invalid args `limit` for command `get_events`: recursion limit exceeded", ""},
      {"select_gateway",
       JsonPayload{R"({"gatewayId":"nX","a":)" + std::string(128, '[') + "garbage"},
       "!invalid args `gatewayId` for command `select_gateway`: recursion limit exceeded", ""},
      {"select_gateway",
       JsonPayload{R"({"gatewayId":"nX","a":)" + std::string(128, '[') + std::string(128, ']') +
                   "}"},
       "!invalid args `gatewayId` for command `select_gateway`: recursion limit exceeded", ""},
  };
  for (const Case& c : cases) {
    seen_.clear();
    // text_of labels the case, so a failure shows both the command and the payload.
    EXPECT_EQ(call(c.name, c.payload), c.reply) << c.name << " " << text_of(c.payload);
    EXPECT_EQ(seen_, c.seen) << c.name;
    // Even a refused argument counts as handled, because it is answered with a failure reply.
    EXPECT_TRUE(handled_);
  }
}

// Copying an argument recurses, so nesting past the readers' limit is refused before any
// copy; a value to the limit passes whole.
TEST_F(DispatcherTest, ArgumentNestingIsLimitedBeforeTheValueIsCopied) {
  // levels counts the outer object too. For example, levels 3 gives {"patch":[[]]}, which is two
  // brackets of each kind inside the object.
  const auto payload = [](const char* key, int levels) {
    // The payload object is the first level.
    return JsonPayload{"{\"" + std::string(key) + "\":" + std::string(levels - 1, '[') +
                       std::string(levels - 1, ']') + "}"};
  };
  struct Case {
    const char* command;
    const char* key;
    int levels;
    bool refused;
  } cases[] = {
      {"update_settings", "patch", 128, false},
      {"update_settings", "patch", 129, true},
      {"update_settings", "patch", 60'000, true},
      {"connect", "gatewayId", 60'000, true},
  };
  for (const Case& c : cases) {
    seen_.clear();
    const std::string reply = call(c.command, payload(c.key, c.levels));
    const std::string refusal = fmt::format(
        "!invalid args `{}` for command `{}`: recursion limit exceeded", c.key, c.command);
    if (c.refused) {
      EXPECT_TRUE(reply == refusal) << c.levels << ": " << reply.substr(0, 200);
      EXPECT_EQ(seen_, "") << c.levels;
    } else {
      EXPECT_EQ(reply, "{}") << c.levels;
      // At the limit, update_settings records the patch's dump: levels-1 opening and levels-1
      // closing brackets, so 128 levels give 254 characters.
      EXPECT_EQ(seen_.size(), 2u * (c.levels - 1)) << c.levels;
    }
  }
}

TEST_F(DispatcherTest, EngineMissingBeforeSetup) {
  engine_ = nullptr;
  const std::string reply = call("get_snapshot", json::object());
  // rfind at position 0 checks that the reply starts with this text; whatever follows it is not
  // checked.
  EXPECT_EQ(reply.rfind("!state not managed for field `engine` on command `get_snapshot`", 0), 0u)
      << reply;
  // quit needs no Engine.
  EXPECT_EQ(call("quit", json::object()), "null");
  EXPECT_EQ(seen_, "quit");
}

// disconnect runs through spawn on its own thread and blocks until release. get_events answers on
// the calling thread, so its reply is recorded first, and the disconnect reply comes only after
// release.
TEST_F(DispatcherTest, SlowTaskRepliesAfterLaterQuickCommand) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  // Each spawned task gets its own thread, and all of them are joined at the end.
  ctx_.spawn = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  disconnect_ = [&]() -> CommandReply {
    std::unique_lock lock(mu);
    // The body waits until release is set under mu, so it cannot reply before the quick command
    // has.
    cv.wait(lock, [&] { return release; });
    return std::string("null");
  };

  std::vector<std::string> order;
  std::mutex order_mu;
  auto record = [&](std::string tag) {
    return [&, tag](CommandReply) {
      std::lock_guard lock(order_mu);
      order.push_back(tag);
    };
  };
  EXPECT_TRUE(dispatch_command(ctx_, {"disconnect", JsonPayload{"{}"}, record("task")}));
  EXPECT_TRUE(dispatch_command(ctx_, {"get_events", JsonPayload{"{}"}, record("quick")}));
  {
    std::lock_guard lock(order_mu);
    EXPECT_EQ(order, std::vector<std::string>{"quick"});
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After every thread is joined no one else writes order, so the final check reads it without
  // taking order_mu.
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "task"}));
}

}  // namespace
}  // namespace tavilon
