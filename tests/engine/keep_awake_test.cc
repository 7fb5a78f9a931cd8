#include <cstdlib>

#include "engine/fixture.h"
#include "support/param_name.h"

namespace tavilon::test {
namespace {

TEST(LogindKeepAwakeTest, FailsSoftWithoutASystemBus) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavilon-test-bus", 1);
  const Result<std::unique_ptr<Inhibition>> asked = make_logind_keep_awake()->inhibit("test");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error(), kNoSystemBus);
}

using KeepAwakeTest = EngineFixture;

TEST_F(KeepAwakeTest, OnTwiceHoldsOneInhibitionAndOffEndsIt) {
  set_keep_awake(*engine, true);
  set_keep_awake(*engine, true);
  ASSERT_TRUE(keep_awake->wait_held(1));
  ASSERT_TRUE(keep_awake_answered());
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

// Switched on, keep-awake is held only once the system granted it; a refusal holds nothing.
TEST_F(KeepAwakeTest, ARefusedInhibitorIsNotHeld) {
  keep_awake->refuse(kNoSystemBus);
  set_keep_awake(*engine, true);
  ASSERT_TRUE(keep_awake_answered());
  EXPECT_FALSE(keep_awake_held(*engine));
  EXPECT_EQ(keep_awake_state(*engine).failure, kNoSystemBus);
  set_keep_awake(*engine, false);
  EXPECT_FALSE(keep_awake_held(*engine));
  EXPECT_EQ(keep_awake_state(*engine).failure, std::nullopt);
}

// What the system answered, and what the host's status and the log then say.
struct Answer {
  std::string name;
  std::optional<std::string> refusal;  // none: granted
};

class KeepAwakeAnswers : public EngineFixture, public ::testing::WithParamInterface<Answer> {
 protected:
  // Sharing and online, by the pass after the one that asked, which has the answer.
  void share() {
    tick();
    ASSERT_TRUE(begin_hosting(*engine).ok());
    next();
    ASSERT_TRUE(keep_awake_answered());
    next();
    ASSERT_EQ(snap().host.state, HostState::kOnline);
  }
  std::vector<LogLine> warnings() {
    std::vector<LogLine> lines;
    for (const LogLine& line : new_log()) {
      if (line.level == "warn") lines.push_back(line);
    }
    return lines;
  }
};

TEST_P(KeepAwakeAnswers, WhatIsShownIsWhatTheSystemGranted) {
  const std::optional<std::string>& refusal = GetParam().refusal;
  keep_awake->refuse(refusal);
  share();
  const HostStatus host = snap().host;
  EXPECT_EQ(host.keep_awake, !refusal);
  EXPECT_EQ(host.keep_awake_failure, refusal);
  const std::vector<LogLine> told =
      refusal ? std::vector<LogLine>{{"warn",
                                      "Couldn't keep this computer awake while sharing "
                                      "because " +
                                          *refusal + "."}}
              : std::vector<LogLine>{};
  EXPECT_EQ(warnings(), told);

  // A refusal is asked again once a minute, quietly; a grant is kept.
  run_for(56s);  // the first pass a minute after the ask
  ASSERT_TRUE(keep_awake_answered());
  EXPECT_EQ(keep_awake->taken(), refusal ? 2 : 1);
  next();
  EXPECT_EQ(snap().host, host);
  EXPECT_EQ(warnings(), told);
  EXPECT_TRUE(keep_awake->wait_held(refusal ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeepAwakeAnswers,
    ::testing::Values(Answer{"granted", std::nullopt},
                      Answer{"refused", "systemd-logind refused (Access denied)"},
                      Answer{"timed out", kLogindSilent}, Answer{"no system bus", kNoSystemBus}),
    [](const auto& info) { return name_part(info.param.name); });

using KeepAwakeRetries = KeepAwakeAnswers;

// logind that comes back is found at the next ask, and the grant shown and held until sharing
// stops.
TEST_F(KeepAwakeRetries, ALaterGrantIsTakenAndShown) {
  keep_awake->refuse(kNoLogind);
  share();
  ASSERT_EQ(snap().host.keep_awake_failure, kNoLogind);
  keep_awake->refuse(std::nullopt);
  run_for(56s);
  ASSERT_TRUE(keep_awake_answered());
  next();
  EXPECT_TRUE(snap().host.keep_awake);
  EXPECT_EQ(snap().host.keep_awake_failure, std::nullopt);
  EXPECT_TRUE(keep_awake->wait_held(1));
  EXPECT_EQ(warnings().size(), 1u);

  ASSERT_TRUE(end_hosting(*engine).ok());
  EXPECT_TRUE(keep_awake->wait_held(0));
  next();
  EXPECT_FALSE(snap().host.keep_awake);
}

// A new sharing session asks at once, and a refusal then is told again.
TEST_F(KeepAwakeRetries, ANewSharingSessionAsksAnew) {
  keep_awake->refuse(kLogindSilent);
  share();
  ASSERT_TRUE(end_hosting(*engine).ok());
  next();
  EXPECT_EQ(snap().host.keep_awake_failure, std::nullopt);
  settle();
  ASSERT_TRUE(begin_hosting(*engine).ok());
  next();
  ASSERT_TRUE(keep_awake_answered());
  EXPECT_EQ(keep_awake->taken(), 2);
  next();
  EXPECT_EQ(snap().host.keep_awake_failure, kLogindSilent);
  EXPECT_EQ(warnings(),
            (std::vector<LogLine>{{"warn",
                                   "Couldn't keep this computer awake while sharing because "
                                   "systemd-logind didn't answer in time."}}));
}

}  // namespace
}  // namespace tavilon::test
