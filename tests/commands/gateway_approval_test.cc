// This computer shares its connection and waits for approval; the device list the API
// commands fetch tells the monitor whether an administrator has approved it.
#include "commands/api_commands_fixture.h"

namespace tavilon::test {
namespace {

using namespace std::chrono_literals;

class GatewayApprovalTest : public ApiCommandsTest {
 protected:
  // Sharing, not approved by Tailscale's own view of this computer.
  GatewayApprovalTest() {
    tailnet([](Json& s) { s["approve_exit_node"] = false; });
    tick();
    EXPECT_TRUE(begin_hosting(*engine).ok());
    next();
    EXPECT_EQ(snap().host.state, HostState::kAwaitingApproval);
    store_token();
  }
  // The API lists this computer with `self` (an object's inside) and a laptop.
  void api_lists_self(const std::string& self) {
    answer(200, R"({"devices":[{"nodeId":"nLaptop1CNTRL","enabledRoutes":["0.0.0.0/0","::/0"]},)" +
                    self + "]}");
  }
};

TEST_F(GatewayApprovalTest, OnlyBothDefaultRoutesOnThisComputerApproveIt) {
  struct Case {
    const char* self;
    HostState state;
  };
  const Case cases[] = {
      {R"({"nodeId":"nSelf1CNTRL","enabledRoutes":["::/0","10.0.0.0/8","0.0.0.0/0"]})",
       HostState::kOnline},
      {R"({"nodeId":"nSelf1CNTRL","enabledRoutes":["0.0.0.0/0"]})", HostState::kAwaitingApproval},
      {R"({"nodeId":"nSelf1CNTRL","advertisedRoutes":["0.0.0.0/0","::/0"]})",
       HostState::kAwaitingApproval},
      {R"({"nodeId":"nSelf1CNTRLx","enabledRoutes":["0.0.0.0/0","::/0"]})",
       HostState::kAwaitingApproval},
      // The first entry for this computer decides.
      {R"({"nodeId":"nSelf1CNTRL"},{"nodeId":"nSelf1CNTRL","enabledRoutes":["0.0.0.0/0","::/0"]})",
       HostState::kAwaitingApproval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.self);
    api_lists_self(c.self);
    ASSERT_EQ(call("admin_devices")[0], '[');
    next();
    EXPECT_EQ(snap().host.state, c.state);
    EXPECT_EQ(snap().host.approved, c.state == HostState::kOnline);
  }
}

TEST_F(GatewayApprovalTest, SavingATokenApprovesAndClearingItWithdraws) {
  api_lists_self(R"({"nodeId":"nSelf1CNTRL","enabledRoutes":["0.0.0.0/0","::/0"]})");
  store->entries.clear();
  ASSERT_EQ(call("set_api_key", {{"key", kApiToken}}), "2");
  next();
  EXPECT_EQ(snap().host.state, HostState::kOnline);
  EXPECT_TRUE(snap().host.approved);

  ASSERT_EQ(call("clear_api_key"), "null");
  next();
  EXPECT_EQ(snap().host.state, HostState::kAwaitingApproval);
  EXPECT_FALSE(snap().host.approved);
}

TEST_F(GatewayApprovalTest, AnActionLetsTheNextPassFetchTheListAtOnce) {
  // The monitor's own fetches go through the engine's services.
  services->set_token(std::string(kApiToken));
  next();
  next();
  ASSERT_EQ(services->fetches(), 1);
  next();
  ASSERT_EQ(services->fetches(), 1);

  services->set_devices(std::vector<ApiDevice>{ApiDevice{
      .node_id = kSelfNode.id, .enabled_routes = std::vector<std::string>{"0.0.0.0/0", "::/0"}}});
  answer(200, R"({"advertisedRoutes":["0.0.0.0/0","::/0"]})");
  ASSERT_EQ(call("device_action", {{"nodeId", kSelfNode.id}, {"action", "approve-gateway"}}),
            "null");
  next();
  EXPECT_EQ(services->fetches(), 2);
  next();
  EXPECT_EQ(snap().host.state, HostState::kOnline);
}

}  // namespace
}  // namespace tavilon::test
