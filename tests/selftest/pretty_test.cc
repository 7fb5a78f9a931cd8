/*
 * Tests self_test_json, which writes a SelfTestResult as indented two-space JSON. It checks an
 * exact expected text, empty lists and absent values, and byte-for-byte agreement with nlohmann's
 * dump(2). It also checks the pretty object helpers directly, including an empty object.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "records/version.h"
#include "selftest/selftest.h"

namespace tavilon {
namespace {

// The sample holds a backslashed path, quoted and non-ASCII gateway names, and control characters
// in the check details, so escaping is exercised.
SelfTestResult sample() {
  SelfTestResult r;
  r.tailscale_path = "C:\\Program Files\\Tailscale\\tailscale.exe";
  r.tailscale_version = "1.80.2";
  r.backend_state = "Running";
  r.gateways = {"gateway \"one\"", "Zürich/2"};
  r.peers = 4;
  r.network = NetworkInfo{"eth0", "Ethernet", "192.168.1.20", std::nullopt, false};
  r.report.ran_at = -5;
  // with_fix adds a label and an action to the check. The second check gets none, so it shows
  // "fix": null.
  r.report.checks.push_back(with_fix(
      make_check("installed", "Tailscale", "Tailscale app", CheckStatus::kFail, "tab\there\x1f"),
      "Install Tailscale", "install-tailscale"));
  r.report.checks.push_back(
      make_check("dns", "Network", "DNS", CheckStatus::kInfo, "line\nfeed\r\b\f"));
  r.report.public_ip = PublicIp{"203.0.113.7", "", "", "NL", "AS1", 1700000000123, std::nullopt};
  return r;
}

TEST(SelfTestJson, ExactIndentedText) {
  const std::string expected = R"({
  "ok": true,
  "appVersion": ")" + std::string(kAppVersion) +
                               R"(",
  "platform": "linux",
  "tailscalePath": "C:\\Program Files\\Tailscale\\tailscale.exe",
  "tailscaleVersion": "1.80.2",
  "backendState": "Running",
  "statusError": null,
  "gateways": [
    "gateway \"one\"",
    "Zürich/2"
  ],
  "peers": 4,
  "network": {
    "interface": "eth0",
    "kind": "Ethernet",
    "localIp": "192.168.1.20",
    "gatewayIp": null,
    "viaTailscale": false
  },
  "report": {
    "ranAt": -5,
    "platform": "linux",
    "appVersion": ")" + std::string(kAppVersion) +
                               R"(",
    "checks": [
      {
        "id": "installed",
        "group": "Tailscale",
        "title": "Tailscale app",
        "status": "fail",
        "detail": "tab\there\u001f",
        "fix": {
          "label": "Install Tailscale",
          "action": "install-tailscale"
        }
      },
      {
        "id": "dns",
        "group": "Network",
        "title": "DNS",
        "status": "info",
        "detail": "line\nfeed\r\b\f",
        "fix": null
      }
    ],
    "publicIp": {
      "ip": "203.0.113.7",
      "city": "",
      "region": "",
      "country": "NL",
      "org": "AS1",
      "checkedAt": 1700000000123,
      "through": null
    }
  }
})";
  EXPECT_EQ(self_test_json(sample()), expected);
}

TEST(SelfTestJson, EmptyListsAndAbsentValues) {
  SelfTestResult r;
  r.report.ran_at = 1;
  const std::string text = self_test_json(r);
  // An absent path is written as null, and an empty list stays as [] on a single line.
  EXPECT_NE(text.find("\n  \"tailscalePath\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"gateways\": [],\n  \"peers\": 0,\n"), std::string::npos);
  // The report closes with publicIp null and then the closing braces, each at a smaller indent.
  EXPECT_NE(text.find("\n    \"checks\": [],\n    \"publicIp\": null\n  }\n}"), std::string::npos);
  EXPECT_NE(text.find("\"interface\": \"\",\n    \"kind\": \"\",\n    \"localIp\": null,"),
            std::string::npos);
}

// The layout is the common two-space form, so an independent writer must agree byte for byte.
TEST(SelfTestJson, AgreesWithAnotherTwoSpaceWriter) {
  // The variants are a filled result, a default one, and a sample with no checks, one gateway and
  // a status error ending in byte 0x7f.
  SelfTestResult variants[3] = {sample(), SelfTestResult{}, sample()};
  variants[2].report.checks.clear();
  variants[2].gateways = {"only"};
  variants[2].status_error = "tailscaled isn't running \x7f";
  for (const SelfTestResult& r : variants) {
    const std::string text = self_test_json(r);
    // Parsing and then dumping with an indent of 2 reproduces the text only if the layout, escapes
    // and key order all agree.
    EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2), text);
  }
}

TEST(PrettyWriters, EmptyObjectClosesOnItsOwnLine) {
  std::string out;
  // An object with no members closes straight away as "{}", with no line break whatever the level.
  PrettyObject empty = begin_pretty_object(out, 3);
  end_pretty_object(empty);
  EXPECT_EQ(out, "{}");
  PrettyObject one = begin_pretty_object(out, 1);
  write_pretty_bool_field(one, "a", false);
  write_pretty_optional_string_field(one, "b", "x");
  end_pretty_object(one);
  // Level 1 puts members at 4 spaces and the closing brace at 2. The second object is appended to
  // the same out, so it follows "{}" directly.
  EXPECT_EQ(out, "{}{\n    \"a\": false,\n    \"b\": \"x\"\n  }");
}

}  // namespace
}  // namespace tavilon
