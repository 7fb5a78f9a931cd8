// The three clocks the engine reads, and the one timed wait it makes, behind an interface so
// tests can steer time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavilon {

// A reading of the monotonic or boot clock: time since an unspecified start, compared only
// with readings of the same clock.
using Instant = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Stops while the computer is suspended.
  virtual Instant monotonic() = 0;
  // Keeps counting while the computer is suspended; its growth over monotonic() is time asleep.
  virtual Instant boottime() = 0;
  // Wall-clock time since the Unix epoch, UTC. May jump when the user sets the clock.
  virtual std::chrono::nanoseconds wall() = 0;

  // Waits on `cv` (whose mutex `lock` holds) until notified or until monotonic() reaches
  // `deadline`. Returns false on time-out. Spurious returns are allowed; callers loop.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          Instant deadline) = 0;

  // A plain pause of the calling thread.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  int64_t wall_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall()).count();
  }
};

// The system's CLOCK_MONOTONIC, CLOCK_BOOTTIME and CLOCK_REALTIME.
std::shared_ptr<Clock> make_system_clock();

}  // namespace tavilon
