// Reading and changing the runtime block, each under the runtime mutex alone.
#include "engine/internal.h"

namespace tavilon {

// An empty slot always allows and takes the stamp; otherwise only a full `seconds` since the stamp
// allows, and a refusal leaves the stamp alone. Stamp 10s, seconds 5: at 14.9s elapsed is 4 whole
// seconds, refused; at 15s allowed and restamped. A clock reading before the stamp counts as zero
// elapsed.
bool throttle_allows(std::optional<Instant>& slot, Instant now, int64_t seconds) {
  if (slot) {
    const Instant elapsed = now > *slot ? now - *slot : Instant::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < seconds) return false;
  }
  slot = now;
  return true;
}

bool quiet_now(Engine& engine) {
  const Instant now = engine.clock->monotonic();
  std::lock_guard<std::mutex> lock(engine.runtime_mutex);
  // No end set means not quiet; at the end instant itself quiet is already over.
  return engine.runtime.quiet_until && now < *engine.runtime.quiet_until;
}

bool within_start_window(Engine& engine) {
  const Instant now = engine.clock->monotonic();
  std::lock_guard<std::mutex> lock(engine.runtime_mutex);
  const auto& started = engine.runtime.started_at;
  // With no start stamp, or a clock before it, it still counts as inside the 180-second window.
  if (!started || now < *started) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *started).count() < 180;
}

bool throttle(Engine& engine, std::optional<Instant> EngineRuntime::*slot, int64_t seconds) {
  const Instant now = engine.clock->monotonic();
  std::lock_guard<std::mutex> lock(engine.runtime_mutex);
  // The slot is a member pointer, so every stamp shares this one lock and rule; now is read before
  // locking.
  return throttle_allows(engine.runtime.*slot, now, seconds);
}

bool take_flag(Engine& engine, bool EngineRuntime::*flag) {
  std::lock_guard<std::mutex> lock(engine.runtime_mutex);
  // Read and cleared under one lock, so only one caller sees a set flag.
  const bool was = engine.runtime.*flag;
  engine.runtime.*flag = false;
  return was;
}

void set_flag(Engine& engine, bool EngineRuntime::*flag, bool value) {
  std::lock_guard<std::mutex> lock(engine.runtime_mutex);
  engine.runtime.*flag = value;
}

// Only fields that differ between before and after are copied onto fresh; any other change in
// fresh stays.
Settings merge_owned_changes(Settings fresh, const Settings& before, const Settings& after) {
  if (after.mode != before.mode) fresh.mode = after.mode;
  if (after.gateway_id != before.gateway_id) fresh.gateway_id = after.gateway_id;
  if (after.gateway_name != before.gateway_name) fresh.gateway_name = after.gateway_name;
  if (after.want_connected != before.want_connected) fresh.want_connected = after.want_connected;
  if (after.want_hosting != before.want_hosting) fresh.want_hosting = after.want_hosting;
  return fresh;
}

}  // namespace tavilon
