// Starting Tailscale's service through systemd, against a stand-in manager on a D-Bus daemon
// of the test's own: nothing here reaches the machine's system bus.
#include <fstream>

#include "commands/tailscale_fixture.h"
#include "platform/service_starter.h"
#include "support/private_bus.h"

namespace tavilon::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StartServiceTest : public TailscaleCommandsTest {
 protected:
  StartServiceTest() : bus_(dir), address_(bus_.address()) {
    options.service_starter = make_systemd_starter(address_);
    tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  }

  // The stand-in manager, answering as `answer` says until the test ends.
  void start_manager(const std::string& answer) {
    manager_.reset();  // the name goes to the new one at once
    answer_file_ = dir.write("answer", answer);
    manager_ = std::make_unique<Child>(
        "/usr/bin/python3 " TAVILON_COMMANDS_TESTS "/systemd_standin.py " + address_ + " " +
        answer_file_.string() + " " + dir.file("manager.log").string());
    ASSERT_TRUE(manager_->ready());
  }
  std::vector<std::string> manager_calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir.file("manager.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  PrivateBus bus_;
  std::string address_;
  std::filesystem::path answer_file_;

 private:
  std::unique_ptr<Child> manager_;
};

constexpr char kStartCall[] = "tailscaled.service replace interactive";
const LogLine kAsked{"info", "Asked Tailscale to start."};

TEST_F(StartServiceTest, AStartedServiceNeedsNoUp) {
  ASSERT_FALSE(address_.empty());
  start_manager("ok");
  EXPECT_EQ(call("start_tailscale"), "null");
  EXPECT_THAT(manager_calls(), ElementsAre(kStartCall));
  EXPECT_THAT(tool.calls(), IsEmpty());
  EXPECT_THAT(new_log(), ElementsAre(kAsked));
  EXPECT_EQ(quiet_left(), std::chrono::seconds(20));
  EXPECT_TRUE(woken());
}

TEST_F(StartServiceTest, AManagerThatCannotStartItFallsBackToUp) {
  for (const char* answer : {"no-such-unit", "denied"}) {
    SCOPED_TRACE(answer);
    start_manager(answer);
    EXPECT_EQ(call("start_tailscale"), "null");
    EXPECT_THAT(manager_calls(), ElementsAre(kStartCall));
    EXPECT_THAT(tool.calls(), ElementsAre(Call{"up", "--timeout=25s"}));
    EXPECT_THAT(new_log(), ElementsAre(kAsked));
    EXPECT_TRUE(woken());
    std::filesystem::remove(dir.file("manager.log"));
    tool.clear_calls();
    clear_log();
    tailnet([](Json& s) { s["backend_state"] = "Stopped"; });
  }
}

TEST_F(StartServiceTest, NoManagerOnTheBusFallsBackToUp) {
  ASSERT_FALSE(address_.empty());
  EXPECT_EQ(call("start_tailscale"), "null");
  EXPECT_THAT(tool.calls(), ElementsAre(Call{"up", "--timeout=25s"}));
  EXPECT_THAT(new_log(), ElementsAre(kAsked));
}

// When the up fails too, the reply says why the service did not start, and the log keeps the
// manager's own words; nothing else happens.
TEST_F(StartServiceTest, AFailedFallBackSaysWhyTheServiceDidNotStart) {
  struct Case {
    const char* answer;  // none: no manager on the bus
    std::string reply;
    std::string logged;
  };
  const std::vector<Case> cases = {
      // First, while no manager has been started.
      {nullptr, "!The name org.freedesktop.systemd1 was not provided by any .service files",
       "The name org.freedesktop.systemd1 was not provided by any .service files"},
      {"denied", "!Starting Tailscale's service wasn't allowed.", "Access denied"},
      {"no-agent", "!Starting Tailscale's service wasn't allowed.",
       "Interactive authentication required."},
      {"no-such-unit", "!This computer has no tailscaled service.",
       "Unit tailscaled.service not found."},
      {"masked", "!Unit tailscaled.service is masked.", "Unit tailscaled.service is masked."},
  };
  tool.knob("up", {{"exit_code", 1}, {"stderr", "daemon unavailable\n"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "no manager");
    if (c.answer) start_manager(c.answer);
    EXPECT_EQ(call("start_tailscale"), c.reply);
    EXPECT_THAT(new_log(),
                ElementsAre(LogLine{"error", "Couldn't start Tailscale's service: " + c.logged}));
    EXPECT_THAT(tool.calls(), ElementsAre(Call{"up", "--timeout=25s"}));
    EXPECT_EQ(quiet_left(), std::nullopt);
    EXPECT_FALSE(woken());
    clear_log();
    tool.clear_calls();
  }
}

TEST_F(StartServiceTest, WithoutAManagerToAskAFailedUpSpeaksForItself) {
  options.service_starter.reset();
  tool.knob("up", {{"exit_code", 1}, {"stderr", "daemon unavailable\n"}});
  EXPECT_EQ(call("start_tailscale"), "!daemon unavailable");
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_FALSE(woken());
}

}  // namespace
}  // namespace tavilon::test
