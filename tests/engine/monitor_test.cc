/*
 * Tests the timing parts under the engine: the throttle that spaces repeated work, the monitor
 * loop's pass schedule, the wake signal that cuts a wait short, and the order in which the
 * operation lock serves waiters. The loop tests drive monitor_loop with a predicate that records
 * each pass's start on the fixture's clock and stops after a set number of passes. The wake and
 * lock tests use plain threads, with a real clock where a true blocking wait has to be ended.
 */
#include <atomic>
#include <thread>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

struct ThrottleCase {
  const char* name;
  // A negative value puts the slot after now, as if the clock had gone back.
  std::optional<std::chrono::milliseconds> last;  // before "now"; none: never ran
  std::chrono::seconds period;
  bool allowed;
};

class ThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ThrottleTest, WholeSecondsSinceTheSlot) {
  const ThrottleCase& c = GetParam();
  // now is set five hours in, so even the longest offset, 600 s, leaves the slot at a positive
  // time.
  const Instant now = std::chrono::hours(5);
  std::optional<Instant> slot;
  if (c.last) slot = now - *c.last;
  const std::optional<Instant> before = slot;
  EXPECT_EQ(throttle_allows(slot, now, c.period), c.allowed);
  // The slot moves to now only when throttle_allows says yes. A refused call leaves it where it
  // was.
  EXPECT_EQ(slot, c.allowed ? std::optional<Instant>(now) : before);
}

INSTANTIATE_TEST_SUITE_P(Slots, ThrottleTest,
                         ::testing::Values(ThrottleCase{"never_ran", std::nullopt, 60s, true},
                                           ThrottleCase{"just_short", 59'999ms, 60s, false},
                                           ThrottleCase{"exactly_due", 60'000ms, 60s, true},
                                           ThrottleCase{"long_ago", 600'000ms, 60s, true},
                                           ThrottleCase{"clock_before_slot", -5'000ms, 8s, false},
                                           ThrottleCase{"zero_period", 0ms, 0s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class MonitorLoopTest : public EngineFixture {
 protected:
  MonitorLoopTest() {
    // Public IP checks are turned off for every loop test before any pass runs.
    change_settings([](Settings& s) { s.check_public_ip = false; });
  }
  // Runs the loop for `ticks` passes; `before_tick` runs ahead of each pass. Returns the
  // monotonic time, relative to the first, at which each pass started.
  std::vector<std::chrono::milliseconds> run(int ticks,
                                             const std::function<void(int)>& before_tick = {}) {
    std::vector<std::chrono::milliseconds> starts;
    const Instant origin = clock->monotonic();
    int n = 0;
    // The predicate runs once before each pass and returns false on its ticks + 1st call, so
    // exactly ticks passes run.
    monitor_loop(*engine, [&] {
      if (n == ticks) return false;
      starts.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic() - origin));
      if (before_tick) before_tick(n);
      ++n;
      return true;
    });
    return starts;
  }
  using Ms = std::vector<std::chrono::milliseconds>;
};

TEST_F(MonitorLoopTest, TicksEveryFourSeconds) { EXPECT_EQ(run(3), (Ms{0ms, 4000ms, 8000ms})); }

TEST_F(MonitorLoopTest, TicksEvery1200MsWhileQuietThenFourSecondsAgain) {
  quiet_for(*engine, std::chrono::seconds(5));
  // The window is 5 s. Passes at 0, 1.2, 2.4, 3.6 and 4.8 s start inside it, and the wait planned
  // at 4.8 s still uses 1200 ms, giving 6.0 s. After that the spacing goes back to 4 s, so the
  // next pass is at 10.0 s.
  EXPECT_EQ(run(7), (Ms{0ms, 1200ms, 2400ms, 3600ms, 4800ms, 6000ms, 10000ms}));
}

TEST_F(MonitorLoopTest, SeveralWakesDuringATickGiveOneExtraTick) {
  // Three wakes arrive during the pass that starts at 4 s. They collapse into one extra pass at 4
  // s, and the next regular pass follows 4 s after that, at 8 s.
  const Ms starts = run(4, [&](int n) {
    if (n == 1) {
      for (int i = 0; i < 3; ++i) engine->monitor_wake.notify();
    }
  });
  EXPECT_EQ(starts, (Ms{0ms, 4000ms, 4000ms, 8000ms}));
}

TEST_F(MonitorLoopTest, KeepsTickingWhenEveryToolCallFails) {
  tool.knob("status", {{"exit_code", 3}, {"stdout", ""}, {"stderr", "broken"}});
  tool.knob("version", {{"exit_code", 3}, {"stdout", ""}});
  EXPECT_EQ(run(3).size(), 3u);
  EXPECT_EQ(tool.calls("status").size(), 3u);
  // Every failing call still leaves the loop running: status is tried on each of the three passes,
  // and the version stays empty.
  EXPECT_EQ(snap().tailscale.version, "");
}

TEST(MonitorWakeTest, ASignalEndsARealWaitAtOnce) {
  auto clock = make_system_clock();
  MonitorWake wake;
  std::atomic<bool> woken{false};
  // The notify may land before or after the waiter starts waiting, and either way the wait must
  // end well before 10 minutes.
  std::thread waiter([&] { woken = wake.wait_until(*clock, clock->monotonic() + 10min); });
  wake.notify();
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(MonitorWakeTest, AStoredWakeEndsTheNextWaitOnlyOnce) {
  FakeClock clock;
  MonitorWake wake;
  wake.notify();
  // Two wakes stored before the wait count as one. The first wait returns true without moving the
  // fake clock, and the second waits out its full 4 s.
  wake.notify();
  const Instant start = clock.monotonic();
  EXPECT_TRUE(wake.wait_until(clock, start + 4s));
  EXPECT_EQ(clock.monotonic(), start);
  EXPECT_FALSE(wake.wait_until(clock, start + 4s));
  EXPECT_EQ(clock.monotonic(), start + 4s);
}

TEST(OpLockTest, WaitersAreServedInTheOrderTheyAsked) {
  OpLock lock;
  lock.lock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  // Here queued() counts the main thread's hold plus each thread waiting. The main thread waits
  // for the count to reach i + 2, so thread i is in line before thread i + 1 starts; without that,
  // the threads could queue in any order.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      lock.lock();
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(i);
      }
      lock.unlock();
    });
    while (lock.queued() < static_cast<uint64_t>(i + 2)) std::this_thread::yield();
  }
  lock.unlock();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tavilon::test
