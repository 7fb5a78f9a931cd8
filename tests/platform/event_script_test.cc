#include "platform/linux/event_script.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/shell.h"

namespace tavilon {
namespace {

TEST(EventScriptTest, CallsTheBridgeWithTheEventAndItsPayload) {
  struct Case {
    std::string event;
    std::string payload;
    size_t spare;  // capacity beyond the payload
    std::string script;
  };
  const Case cases[] = {
      {"snapshot", R"({"a":[1,"x"]})", 0,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("snapshot",{"a":[1,"x"]});)"},
      {"snapshot", R"({"a":[1,"x"]})", kPayloadRoom,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("snapshot",{"a":[1,"x"]});)"},
      {"navigate", R"("diagnostics")", 0,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("navigate","diagnostics");)"},
      {"event-logged", "", 0,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("event-logged",null);)"},
      {"event-logged", "", kPayloadRoom,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("event-logged",null);)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.payload + " " + std::to_string(c.spare));
    std::string payload = c.payload;
    payload.reserve(payload.size() + c.spare);
    EXPECT_EQ(event_script(c.event, std::move(payload)), c.script);
  }
}

TEST(EventScriptTest, APayloadWithRoomBecomesTheScriptInItsOwnBuffer) {
  std::string payload(1 << 20, '1');  // a number a megabyte long
  payload.reserve(payload.size() + kPayloadRoom);
  const char* buffer = payload.data();
  const std::string script = event_script("snapshot", std::move(payload));
  EXPECT_EQ(script.data(), buffer);
  EXPECT_EQ(script, "window.__TAVILON__&&window.__TAVILON__.emit(\"snapshot\"," +
                        std::string(1 << 20, '1') + ");");
}

}  // namespace
}  // namespace tavilon
