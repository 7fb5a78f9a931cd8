/*
 * Handles the tray menu's items. on_menu_event runs on the main thread: opening the window and
 * navigating to diagnostics happen there at once, while the toggle moves to a detached thread that
 * waits its turn in `operations` and then calls tray_toggle. tray_toggle works from a snapshot
 * copy to pick one action, and logs and notifies any failure.
 */
#include "tray/actions.h"

#include <memory>
#include <thread>

#include "engine/engine.h"
#include "tray/tray.h"

namespace tavilon {

void tray_toggle(Engine& engine) {
  const Snapshot s = copy_snapshot(engine);
  Result<void> result;
  if (s.mode == Mode::kHost) {
    result = s.host.state == HostState::kOff ? begin_hosting(engine) : end_hosting(engine);
  } else {
    switch (s.client.state) {
      case ClientState::kConnecting:
      case ClientState::kConnected:
      case ClientState::kGatewayOffline:
      case ClientState::kFallback:
        result = leave_gateway(engine);
        break;
      case ClientState::kDisconnected:
      case ClientState::kNeedsAttention:
        // With no gateway chosen there is nothing to connect to, so the window opens and nothing
        // is logged.
        if (!s.settings.gateway_id) {
          engine_shell(engine).show_main_window();
          return;
        }
        result = connect_gateway(engine, std::nullopt);
        break;
    }
  }
  if (result.ok()) return;
  log_event(engine, "error", result.error());
  (void)engine_shell(engine).notify("Tavilon", result.error());
}

void on_menu_event(const std::shared_ptr<Engine>& engine, const std::string& id,
                   ArrivalOrder& operations) {
  if (id == kTrayToggle) {
    // The place is taken here on the main thread, before the thread starts, so toggles run in the
    // order they were chosen.
    std::thread([engine, place = std::make_unique<ArrivalPlace>(operations)] {
      place->wait_turn();
      tray_toggle(*engine);
    }).detach();
  } else if (id == kTrayOpen) {
    engine_shell(*engine).show_main_window();
  } else if (id == kTrayDiagnostics) {
    engine_shell(*engine).show_main_window();
    (void)engine_shell(*engine).emit("navigate", "\"diagnostics\"");
  }
  // "quit" belongs to the desktop, which owns the main loop.
}

}  // namespace tavilon
