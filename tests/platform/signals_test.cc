// SIGTERM, SIGINT and SIGHUP: the first asks the program to quit, a second one ends it at once.
#include "platform/signals.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace tavilon {
namespace {

class TerminationSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(TerminationSignalTest, TheFirstAsksOnceOnTheMainLoopAndASecondEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int number = GetParam();
  EXPECT_EXIT(
      {
        int asked = 0;
        quit_on_termination_signals([&] { ++asked; });
        std::raise(number);
        // Asked on the loop, not inside the handler.
        if (asked != 0) _exit(2);
        while (asked == 0) g_main_context_iteration(nullptr, TRUE);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::fprintf(stderr, "asked %d time(s)\n", asked);
        std::raise(number);
        _exit(3);
      },
      ::testing::KilledBySignal(number), "asked 1 time\\(s\\)");
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace tavilon
