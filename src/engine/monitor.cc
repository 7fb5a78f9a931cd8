// The monitor thread: a tick, then a short wait that a wake-up cuts short, for ever.
#include <thread>

#include "engine/pass.h"

namespace tavilon {

std::chrono::nanoseconds monitor_wait(Engine& engine) {
  if (quiet_now(engine)) return periods::kQuietPass;
  return periods::kPass;
}

void monitor_loop(Engine& engine, const std::function<bool()>& keep_running) {
  while (keep_running()) {
    monitor_tick(engine);
    const Instant deadline = engine.clock->monotonic() + monitor_wait(engine);
    engine.monitor_wake.wait_until(*engine.clock, deadline);
  }
}

void spawn_monitor(std::shared_ptr<Engine> engine) {
  std::thread([engine = std::move(engine)] {
    monitor_loop(*engine, [] { return true; });
  }).detach();
}

}  // namespace tavilon
