// SIGTERM, SIGINT and SIGHUP: the first asks the program to quit; a further one lets that quit
// finish for a while, and after that ends what the quit would have and the process at once.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavilon {
namespace {

using namespace std::chrono_literals;

struct ActionCase {
  const char* name;
  std::optional<std::chrono::nanoseconds> first;
  std::chrono::nanoseconds now;
  SignalAction action;
};

TEST(TerminationSignalActionTest, AQuitThatStartedFinishesUnlessItTakesTooLong) {
  const std::chrono::nanoseconds grace = 3s;
  const ActionCase cases[] = {
      {"the first asks to quit", std::nullopt, 50s, SignalAction::kQuit},
      // At logout systemd sends SIGTERM and SIGHUP together.
      {"one right after it", 50s, 50s, SignalAction::kIgnore},
      {"one just inside the grace", 50s, 53s - 1ns, SignalAction::kIgnore},
      {"one when the grace is over", 50s, 53s, SignalAction::kEnd},
      {"one long after", 50s, 500s, SignalAction::kEnd},
  };
  for (const ActionCase& c : cases) {
    EXPECT_EQ(termination_signal_action(c.first, c.now, grace), c.action) << c.name;
  }
}

class TerminationSignalTest : public ::testing::TestWithParam<int> {};

// The main thread never runs a loop, as when start-up is stuck: the signals are seen all the
// same, and the process ends without its help.
TEST_P(TerminationSignalTest, TheFirstAsksOnceOffTheMainThreadAndALaterOneEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int number = GetParam();
  EXPECT_EXIT(
      {
        std::mutex mu;
        std::condition_variable cv;
        int asked = 0;
        bool on_main_thread = false;
        const std::thread::id main_thread = std::this_thread::get_id();
        quit_on_termination_signals(
            [&] {
              std::lock_guard<std::mutex> lock(mu);
              ++asked;
              on_main_thread |= std::this_thread::get_id() == main_thread;
              cv.notify_all();
            },
            [] { std::fprintf(stderr, "what the quit ends is ended\n"); }, 0ms);
        std::raise(number);
        {
          std::unique_lock<std::mutex> lock(mu);
          // Bounded, so a quit that waits for a loop fails here instead of hanging.
          if (!cv.wait_for(lock, 30s, [&] { return asked > 0; })) _exit(2);
          if (on_main_thread) _exit(3);
          std::fprintf(stderr, "asked %d time(s)\n", asked);
        }
        // With no grace left, the next one ends what the quit would have, and the process,
        // while this thread sleeps.
        std::raise(number);
        std::this_thread::sleep_for(30s);
        _exit(4);
      },
      ::testing::KilledBySignal(number), "asked 1 time\\(s\\)\nwhat the quit ends is ended\n$");
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace tavilon
