// One command call as the page makes it, with task commands run at once on this thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "commands/dispatcher.h"
#include "commands/table.h"

namespace tavilon::test {

// The reply's JSON text, or "!" and the failure's sentence.
inline std::string call_command(const CommandContext& commands, Engine* engine,
                                const std::string& name, nlohmann::json args) {
  DispatchContext context;
  context.commands = &commands;
  context.engine = [engine] { return engine; };
  context.spawn = [](std::function<void()> task) { task(); };
  std::optional<std::string> reply;
  const bool known = dispatch_command(
      context, CommandCall{name, JsonPayload{args.dump()},
                           [&](CommandReply r) { reply = r.ok() ? *r : "!" + r.error(); }});
  EXPECT_TRUE(known) << name;
  return reply.value_or("<no reply>");
}

}  // namespace tavilon::test
