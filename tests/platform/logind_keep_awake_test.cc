// Keep-awake through the real logind client, against a stand-in logind on a D-Bus daemon of the
// test's own that plays the system bus: nothing here reaches the machine's system bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/keep_awake.h"
#include "support/param_name.h"
#include "support/private_bus.h"

namespace tavilon::test {
namespace {

enum class Bus { kNone, kWithoutLogind, kWithLogind };

struct Case {
  std::string name;
  Bus bus;
  std::string answer;                  // the stand-in's, with kWithLogind
  std::optional<std::string> refusal;  // none: granted
};

class LogindKeepAwake : public ::testing::TestWithParam<Case> {
 protected:
  ~LogindKeepAwake() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  TempDir dir;
};

TEST_P(LogindKeepAwake, HeldIsWhatLogindGranted) {
  const Case& c = GetParam();
  std::optional<PrivateBus> bus;
  std::optional<Child> logind;
  std::string address = "unix:path=" + dir.file("no-system-bus").string();
  if (c.bus != Bus::kNone) {
    bus.emplace(dir);
    ASSERT_FALSE(bus->address().empty());
    address = bus->address();
  }
  if (c.bus == Bus::kWithLogind) {
    logind.emplace("/usr/bin/python3 " TAVILON_PLATFORM_TESTS "/logind_standin.py " + address +
                   " " + c.answer);
    ASSERT_TRUE(logind->ready());
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  // A stand-in that never answers is waited for briefly; one that answers, as long as a busy
  // machine may need.
  const std::chrono::milliseconds limit =
      c.answer == "silent" ? std::chrono::milliseconds(300) : std::chrono::minutes(1);
  Result<std::unique_ptr<Inhibition>> asked = make_logind_keep_awake(limit)->inhibit("Sharing");
  if (logind) {
    EXPECT_EQ(logind->line(), "call idle Tavilon Sharing block");
  }
  if (c.refusal) {
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error(), *c.refusal);
    return;
  }
  ASSERT_TRUE(asked.ok()) << asked.error();
  ASSERT_NE(*asked, nullptr);
  asked->reset();  // closing the descriptor is the release
  EXPECT_EQ(logind->line(), "released");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogindKeepAwake,
    ::testing::Values(Case{"granted", Bus::kWithLogind, "grant", std::nullopt},
                      Case{"refused", Bus::kWithLogind, "refuse",
                           "systemd-logind refused (Permission denied)"},
                      Case{"timed out", Bus::kWithLogind, "silent", kLogindSilent},
                      Case{"not on the bus", Bus::kWithoutLogind, "", kNoLogind},
                      Case{"no system bus", Bus::kNone, "", kNoSystemBus}),
    [](const auto& info) { return name_part(info.param.name); });

}  // namespace
}  // namespace tavilon::test
