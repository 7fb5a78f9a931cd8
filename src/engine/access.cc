// What the rooms above read of the engine and ask of it, one step each.
#include "engine/pass.h"
#include "tailscale/errors.h"

namespace tavilon {

std::optional<std::filesystem::path> tailscale_path(Engine& engine) {
  return resolve_tailscale_path(engine.tailscale_path_cache);
}

// A reference into the engine, valid only as long as the engine.
const Account& engine_account(const Engine& engine) { return engine.account; }

// Shares ownership, so the caller may keep the services beyond this call.
std::shared_ptr<Services> engine_services(Engine& engine) { return engine.services; }

Shell& engine_shell(Engine& engine) { return *engine.shell; }

// Read from the database on every call, not from a copy held in memory.
Settings stored_settings(Engine& engine) { return engine.db->load_settings(); }

void wake_monitor(Engine& engine) { engine.monitor_wake.notify(); }

std::vector<LogEvent> query_events(Engine& engine, int64_t limit) {
  std::vector<LogEvent> events = engine.db->query_events(limit);
  // An earlier version logged the tool's words whole, sign-in address and all.
  for (LogEvent& event : events) event.message = without_signin_address(event.message);
  return events;
}

Result<void> clear_events(Engine& engine) { return engine.db->clear_events(); }

void store_event(Engine& engine, std::string_view level, std::string_view message) {
  engine.db->insert_event(level, message);
}

void keep_admin_devices(Engine& engine, std::optional<std::vector<ApiDevice>> devices) {
  engine.memory.set_admin_devices(std::move(devices));
}

std::optional<ApiDevice> find_admin_device(Engine& engine, const std::string& node_id) {
  return engine.memory.find_admin_device(node_id);
}

void refetch_admin_devices(Engine& engine) {
  // The stamp is cleared before the wake so the woken pass finds no recorded admin fetch.
  engine.memory.set_stamp(Stamp::kAdminFetch, std::nullopt);
  engine.monitor_wake.notify();
}

}  // namespace tavilon
