// Acting on one device of the tailnet: each action's requests, its log line, and what a
// failure leaves alone.
#include <algorithm>

#include "commands/api_commands_fixture.h"
#include "records/version.h"

namespace tavilon::test {
namespace {

// A request as the test expects it: method, target, body ("" for none).
struct Sent {
  std::string method;
  std::string target;
  std::string body;
  // The defaulted equality compares method, target and body, so vectors of Sent compare element by
  // element in order.
  bool operator==(const Sent&) const = default;
};

// gtest finds this PrintTo by argument-dependent lookup and prints a mismatched request as method,
// target and body.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << s.method << " " << s.target << " " << s.body;
}

// Every test starts with a stored token, one cached device whose hostname is laptop, a recent
// admin fetch, and a routes answer that advertises both default routes with none enabled.
class DeviceActionTest : public ApiCommandsTest {
 protected:
  DeviceActionTest() {
    store_token();
    set_cache(std::vector<ApiDevice>{ApiDevice{.node_id = "nLaptop1CNTRL", .hostname = "laptop"}});
    // Setting the last admin fetch to now lets a test tell whether an action cleared it (success)
    // or left it alone (refusal or failure).
    set_last_admin_fetch(clock->monotonic());
    answer_routes(R"({"advertisedRoutes":["0.0.0.0/0","::/0"],"enabledRoutes":[]})");
    // Clearing the log and the shell after setup means both hold only what the action under test
    // produced.
    clear_log();
    shell->clear();
  }

  // The routes read answers `routes`; every write answers 200 with a body that is no JSON.
  void answer_routes(std::string routes) {
    // routes is captured by value, so the handler keeps its own copy after this call returns.
    server.respond([routes](const httplib::Request& request, httplib::Response& response) {
      if (request.method == "GET") {
        response.set_content(routes, "application/json");
      } else {
        // Every action still replies "null" even though this write answer is not JSON, which shows
        // the write's reply body is never parsed.
        response.set_content("<html>ok</html>", "text/html");
      }
    });
  }

  // Turns each recorded request into a Sent. Along the way it checks the bearer token and the
  // User-Agent with the app version, and that a JSON Content-Type appears on POST requests only.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const RecordedRequest& r : requests()) {
      out.push_back({r.method, r.target, r.body});
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kApiToken);
      EXPECT_EQ(r.header("User-Agent"), std::string("Tavilon/") + kAppVersion);
      if (r.method == "POST") {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      } else {
        EXPECT_FALSE(r.has_header("Content-Type"));
      }
    }
    return out;
  }

  // A refused or failed action adds no log line, keeps the admin fetch time the constructor set,
  // and leaves woken() false.
  void expect_nothing_changed() {
    EXPECT_EQ(new_log(), std::vector<LogLine>{});
    EXPECT_EQ(last_admin_fetch(), clock->monotonic());
    EXPECT_FALSE(woken());
  }
};

// One parameter row: the action sent, the exact requests in order, and the single info line
// expected in the log.
struct ActionCase {
  const char* action;
  std::vector<Sent> sent;
  const char* log;
};

// Prints only the action, so failure messages name the case briefly.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.action; }

class EveryActionTest : public DeviceActionTest,
                        public ::testing::WithParamInterface<ActionCase> {};

TEST_P(EveryActionTest, SendsItsRequestsLogsAndLetsTheMonitorFetchAgain) {
  EXPECT_EQ(device_action("nLaptop1CNTRL", GetParam().action), "null");
  EXPECT_EQ(sent(), GetParam().sent);
  EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", GetParam().log}}));
  // Success clears the last admin fetch. woken() is true once and then false, so reading it also
  // consumes the wake.
  EXPECT_EQ(last_admin_fetch(), std::nullopt);
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
  // The list itself waits for the next fetch; no Snapshot goes out.
  EXPECT_EQ(cache()->size(), 1u);
  EXPECT_EQ(published(), 0u);
}

// Every expected target starts with this prefix, with the node id as one path segment.
const std::string kDevice = "/api/v2/device/nLaptop1CNTRL";

INSTANTIATE_TEST_SUITE_P(
    Actions, EveryActionTest,
    ::testing::Values(
        ActionCase{"remove", {{"DELETE", kDevice, ""}}, "Removed laptop from the tailnet."},
        ActionCase{"authorize",
                   {{"POST", kDevice + "/authorized", R"({"authorized":true})"}},
                   "Authorized laptop."},
        ActionCase{"deauthorize",
                   {{"POST", kDevice + "/authorized", R"({"authorized":false})"}},
                   "Revoked access for laptop."},
        ActionCase{"approve-gateway",
                   {{"GET", kDevice + "/routes", ""},
                    {"POST", kDevice + "/routes", R"({"routes":["0.0.0.0/0","::/0"]})"}},
                   "Approved laptop as a gateway."},
        ActionCase{
            "revoke-gateway",
            {{"GET", kDevice + "/routes", ""}, {"POST", kDevice + "/routes", R"({"routes":[]})"}},
            "Removed gateway approval from laptop."},
        ActionCase{"enable-key-expiry",
                   {{"POST", kDevice + "/key", R"({"keyExpiryDisabled":false})"}},
                   "Turned on key expiry for laptop."},
        ActionCase{"disable-key-expiry",
                   {{"POST", kDevice + "/key", R"({"keyExpiryDisabled":true})"}},
                   "Turned off key expiry for laptop."}),
    [](const auto& info) {
      // gtest test names allow only letters, digits and underscores, so approve-gateway is listed
      // as approve_gateway.
      std::string name = info.param.action;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(DeviceActionTest, GatewayRoutesAreAddedOrTakenAwayKeepingTheRest) {
  struct Case {
    const char* action;
    const char* routes;  // the routes answer
    const char* body;    // what is sent back
  };
  const Case cases[] = {
      {"approve-gateway", R"({"enabledRoutes":["10.0.0.0/8"]})",
       R"({"routes":["10.0.0.0/8","0.0.0.0/0","::/0"]})"},
      {"approve-gateway", R"({"enabledRoutes":["::/0"]})", R"({"routes":["::/0","0.0.0.0/0"]})"},
      {"approve-gateway", "{}", R"({"routes":["0.0.0.0/0","::/0"]})"},
      // Already approved: sent all the same, duplicates and all.
      {"approve-gateway", R"({"enabledRoutes":["::/0","0.0.0.0/0","::/0"]})",
       R"({"routes":["::/0","0.0.0.0/0","::/0"]})"},
      // Only exact texts count.
      {"approve-gateway", R"({"enabledRoutes":["0.0.0.0/00","::0/0"]})",
       R"({"routes":["0.0.0.0/00","::0/0","0.0.0.0/0","::/0"]})"},
      {"revoke-gateway", R"({"enabledRoutes":["0.0.0.0/0","10.0.0.0/8","::/0","0.0.0.0/0"]})",
       R"({"routes":["10.0.0.0/8"]})"},
      {"revoke-gateway", R"({"enabledRoutes":["10.1.0.0/16","10.1.0.0/16"]})",
       R"({"routes":["10.1.0.0/16","10.1.0.0/16"]})"},
      {"revoke-gateway", R"({"advertisedRoutes":["0.0.0.0/0"]})", R"({"routes":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.routes);
    answer_routes(c.routes);
    // Requests from earlier cases build up, so each case must add exactly a GET and a POST, and
    // the last one carries the body.
    const size_t before = requests().size();
    EXPECT_EQ(device_action("nLaptop1CNTRL", c.action), "null");
    const std::vector<RecordedRequest> seen = requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().body, c.body);
  }
}

TEST_F(DeviceActionTest, TheLogNamesTheFirstCachedDeviceOrElseTheId) {
  struct Case {
    std::optional<std::vector<ApiDevice>> cache;
    const char* log;
  };
  // The log uses the hostname of the first cached device whose id matches exactly, case included.
  // With no cache, an empty cache or no match it falls back to the node id, and an empty hostname
  // is used as it is.
  const Case cases[] = {
      {std::nullopt, "Authorized nLaptop1CNTRL."},
      {std::vector<ApiDevice>{}, "Authorized nLaptop1CNTRL."},
      {std::vector<ApiDevice>{{.node_id = "nOther", .hostname = "other"}},
       "Authorized nLaptop1CNTRL."},
      {std::vector<ApiDevice>{{.node_id = "nlaptop1cntrl", .hostname = "lower"},
                              {.node_id = "nLaptop1CNTRL", .hostname = "first"},
                              {.node_id = "nLaptop1CNTRL", .hostname = "second"}},
       "Authorized first."},
      {std::vector<ApiDevice>{{.node_id = "nLaptop1CNTRL", .hostname = ""}}, "Authorized ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // nullopt means no cache at all, a case separate from an empty list.
    set_cache(c.cache);
    clear_log();
    EXPECT_EQ(device_action("nLaptop1CNTRL", "authorize"), "null");
    EXPECT_EQ(new_log(), (std::vector<LogLine>{{"info", c.log}}));
  }
}

TEST_F(DeviceActionTest, UnknownActionsAreRefusedAsReceivedWithoutARequest) {
  // Action names must match exactly: other case, surrounding spaces, underscores instead of dashes
  // and the empty string all fail, and the reply quotes the name as given.
  for (const char* action : {"Authorize", " authorize", "authorize ", "approve_gateway", ""}) {
    EXPECT_EQ(device_action("nLaptop1CNTRL", action), std::string("!Unknown action ") + action);
  }
  EXPECT_TRUE(requests().empty());
  expect_nothing_changed();
}

TEST_F(DeviceActionTest, WithoutATokenTheTokenSentenceComesFirst) {
  store->entries.clear();
  // Even an unknown action gets the token sentence, so the token is checked before the action
  // name.
  for (const char* action : {"authorize", "no-such-action"}) {
    EXPECT_EQ(device_action("nLaptop1CNTRL", action), std::string("!") + kNoTokenText);
  }
  EXPECT_TRUE(requests().empty());
  expect_nothing_changed();
}

TEST_F(DeviceActionTest, AFailedRequestIsTheReplyAndNothingFollows) {
  server.respond([](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
    response.set_content(R"({"message":"calling actor does not have enough permissions"})",
                         "application/json");
  });
  // A 403 gets a sentence of its own, with the server's message in parentheses.
  EXPECT_EQ(device_action("nLaptop1CNTRL", "approve-gateway"),
            "!This API access token isn't allowed to do that (calling actor does not have "
            "enough permissions).");
  // The routes could not be read, so none are written.
  EXPECT_EQ(sent(), (std::vector<Sent>{{"GET", kDevice + "/routes", ""}}));
  expect_nothing_changed();

  // A 404 is reported with its status and the server's message.
  answer(404, R"({"message":"device not found"})");
  EXPECT_EQ(device_action("nLaptop1CNTRL", "remove"), "!Tailscale API error 404: device not found");
  expect_nothing_changed();
}

TEST_F(DeviceActionTest, AnUnreadableRoutesAnswerSendsNoWrite) {
  // A null enabledRoutes cannot be read as a list, so the GET fails and is the only request sent.
  answer_routes(R"({"enabledRoutes":null})");
  EXPECT_EQ(
      device_action("nLaptop1CNTRL", "revoke-gateway"),
      "!error decoding response body for url (" + address("/device/nLaptop1CNTRL/routes") + ")");
  EXPECT_EQ(requests().size(), 1u);
  expect_nothing_changed();
}

TEST_F(DeviceActionTest, TheNodeIdStaysOneSegmentOfTheAddress) {
  // The node id is percent-encoded: slashes, spaces, ?, = and #, the dots of "..", and each UTF-8
  // byte, so it can never leave its path segment.
  const std::pair<const char*, const char*> cases[] = {
      {"../../tailnet/-/keys", "/api/v2/device/..%2F..%2Ftailnet%2F-%2Fkeys/authorized"},
      {"n 1?x=1#y", "/api/v2/device/n%201%3Fx%3D1%23y/authorized"},
      {"..", "/api/v2/device/%2E%2E/authorized"},
      {"n\xC3\xA9", "/api/v2/device/n%C3%A9/authorized"},
  };
  for (const auto& [node_id, target] : cases) {
    SCOPED_TRACE(node_id);
    const size_t before = requests().size();
    EXPECT_EQ(device_action(node_id, "authorize"), "null");
    ASSERT_EQ(requests().size(), before + 1);
    EXPECT_EQ(requests().back().target, target);
  }
}

}  // namespace
}  // namespace tavilon::test
