#include <cstdlib>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

TEST(LogindKeepAwakeTest, FailsSoftWithoutASystemBus) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavilon-test-bus", 1);
  EXPECT_EQ(make_logind_keep_awake()->inhibit("test"), nullptr);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The system may refuse the inhibitor; sharing goes on and the switch still reads as on.
class RefusingKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<Inhibition> inhibit(const std::string&) override { return nullptr; }
};

using KeepAwakeTest = EngineFixture;

TEST_F(KeepAwakeTest, OnTwiceHoldsOneInhibitionAndOffEndsIt) {
  set_keep_awake(*engine, true);
  set_keep_awake(*engine, true);
  ASSERT_TRUE(keep_awake->wait_held(1));
  EXPECT_EQ(keep_awake->taken(), 1);
  EXPECT_TRUE(keep_awake_held(*engine));
  set_keep_awake(*engine, false);
  EXPECT_FALSE(keep_awake_held(*engine));
  EXPECT_TRUE(keep_awake->wait_held(0));
  set_keep_awake(*engine, false);
  set_keep_awake(*engine, true);
  EXPECT_TRUE(keep_awake->wait_held(1));
  EXPECT_EQ(keep_awake->taken(), 2);
  set_keep_awake(*engine, false);
  EXPECT_TRUE(keep_awake->wait_held(0));
}

TEST_F(KeepAwakeTest, ARefusedInhibitorIsNoFailure) {
  engine->keep_awake = std::make_shared<RefusingKeepAwake>();
  set_keep_awake(*engine, true);
  EXPECT_TRUE(keep_awake_held(*engine));
  set_keep_awake(*engine, false);
  EXPECT_FALSE(keep_awake_held(*engine));
}

}  // namespace
}  // namespace tavilon::test
