// The monitor thread: a tick, then a short wait that a wake-up cuts short, for ever.
#include <thread>

#include "engine/pass.h"

namespace tavilon {

namespace {

bool shows_status_unread(Engine& engine) {
  MutexLock lock(engine.snapshot_mutex);
  const TailscaleInfo& shown = engine.current_snapshot.tailscale;
  return shown.unreadable || shown.stale;
}

}  // namespace

std::chrono::nanoseconds monitor_wait(Engine& engine) {
  // A quiet window looks sooner to see a change settle. A status too large or too slow to read,
  // even once, is not asked for sooner for it: that would only add to what it costs Tailscale
  // and us.
  if (quiet_now(engine) && !shows_status_unread(engine)) return periods::kQuietPass;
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
