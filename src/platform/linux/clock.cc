/*
 * Implements the program's clock on the kernel's clocks. Monotonic, boot time (which keeps
 * counting through suspend) and wall time are each read through clock_gettime, while waits and
 * sleeps go to the standard library. The class holds no state, and make_system_clock hands out a
 * shared instance.
 */
#include "platform/clock.h"

#include <time.h>

#include <thread>

namespace tavilon {
namespace {

// Seconds and nanoseconds are added into a single duration measured from the chosen clock's own
// zero.
Instant read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class SystemClock final : public Clock {
 public:
  Instant monotonic() override { return read_clock(CLOCK_MONOTONIC); }
  Instant boottime() override { return read_clock(CLOCK_BOOTTIME); }
  std::chrono::nanoseconds wall() override { return read_clock(CLOCK_REALTIME); }

  // libstdc++'s steady_clock is CLOCK_MONOTONIC, so the deadline carries over unchanged.
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  Instant deadline) override {
    const std::chrono::steady_clock::time_point at(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
    // True when woken before the deadline, including a spurious wake, which also reports
    // no_timeout.
    return cv.wait_until(lock, at) == std::cv_status::no_timeout;
  }

  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<Clock> make_system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace tavilon
