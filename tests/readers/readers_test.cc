// The same damage fed to every reader of outside JSON: they keep one set of rules (a key the
// record reads may occur once, a skipped value only has to be well-formed, nesting stops at
// 128 levels, no byte-order mark, nothing but white space after the value). The stored
// settings row follows the same rules, read field by field: a text it cannot read whole is
// damaged, whatever fields it could take from it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_json.h"
#include "diagnostics/diagnostics.h"
#include "records/settings.h"
#include "tailscale/netcheck.h"
#include "tailscale/status.h"

namespace tavilon {
namespace {

struct Reader {
  const char* name;
  // One member the record reads, with a value it accepts.
  std::string member;
  std::function<bool(std::string_view)> reads;
  // The network check reads its first value and leaves what follows unread.
  bool reads_to_the_end = true;
};

enum class Rule { kPlain, kAfterTheValue };

struct Case {
  const char* what;
  std::string (*text)(const std::string& member);
  bool reads;
  Rule rule = Rule::kPlain;
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const Case kCases[] = {
    {"the member alone", [](const std::string& m) { return "{" + m + "}"; }, true},
    {"white space around", [](const std::string& m) { return " \t\r\n{" + m + "}\n "; }, true},
    {"a read key twice", [](const std::string& m) { return "{" + m + "," + m + "}"; }, false},
    {"an unread key twice", [](const std::string& m) { return "{\"x\":1," + m + ",\"x\":2}"; },
     true},
    {"a key twice inside a skipped value",
     [](const std::string& m) { return "{\"x\":{\"a\":[1],\"a\":{\"b\":1,\"b\":2}}," + m + "}"; },
     true},
    {"a number no double holds, skipped",
     [](const std::string& m) { return "{\"x\":1e400,\"y\":-1e-400," + m + "}"; }, true},
    {"skipped value nested to 128 levels",
     [](const std::string& m) { return "{\"x\":" + nested(127) + "," + m + "}"; }, true},
    {"skipped value nested to 129 levels",
     [](const std::string& m) { return "{\"x\":" + nested(128) + "," + m + "}"; }, false},
    {"a malformed skipped value", [](const std::string& m) { return "{\"x\":[1,]," + m + "}"; },
     false},
    {"a byte-order mark", [](const std::string& m) { return "\xEF\xBB\xBF{" + m + "}"; }, false},
    {"text after the value", [](const std::string& m) { return "{" + m + "} junk"; }, false,
     Rule::kAfterTheValue},
    {"text after a NUL byte",
     [](const std::string& m) { return "{" + m + "}" + std::string(1, '\0') + "{{{"; }, false,
     Rule::kAfterTheValue},
    {"a second value", [](const std::string& m) { return "{" + m + "}{}"; }, false,
     Rule::kAfterTheValue},
};

std::vector<Reader> readers() {
  Reader netcheck{"netcheck", "\"UDP\":true",
                  [](std::string_view t) { return read_netcheck(t).ok(); }};
  netcheck.reads_to_the_end = false;
  // A newer version's key is kept as its first occurrence stands, so it may repeat.
  Reader settings{"settings", "\"allowLan\":false", [](std::string_view t) {
                    const StoredSettings s = read_stored_settings(t);
                    return !s.damaged && s.unread.empty() && !s.settings.allow_lan;
                  }};
  return {
      netcheck,
      Reader{"status", "\"BackendState\":\"Running\"",
             [](std::string_view t) { return parse_status(t).ok(); }},
      Reader{"IP information", "\"ip\":\"203.0.113.9\"",
             [](std::string_view t) { return parse_ip_info(t).has_value(); }},
      Reader{"API device list", "\"devices\":[{\"nodeId\":\"n1\"}]",
             [](std::string_view t) { return api_json::read_device_list(t).has_value(); }},
      Reader{"API routes", "\"enabledRoutes\":[\"::/0\"]",
             [](std::string_view t) { return api_json::read_routes(t).has_value(); }},
      Reader{"API error message", "\"message\":\"no\"",
             [](std::string_view t) { return api_json::read_error_message(t) == "no"; }},
      settings,
  };
}

TEST(ReadersOfOutsideJson, KeepOneSetOfRules) {
  for (const Reader& r : readers()) {
    for (const Case& c : kCases) {
      bool expected = c.reads;
      if (c.rule == Rule::kAfterTheValue && !r.reads_to_the_end) expected = true;
      const std::string text = c.text(r.member);
      EXPECT_EQ(r.reads(text), expected) << r.name << ": " << c.what << ": " << text;
    }
  }
}

}  // namespace
}  // namespace tavilon
