// What the tray menu's items do.
#pragma once

#include <memory>
#include <string>

#include "locks/arrival_order.h"

namespace tavilon {

struct Engine;

// Runs the one action that matters now: start or stop sharing, connect or disconnect, or show
// the window so the user can choose a gateway. A failure is logged and notified, whatever the
// notification setting says. Blocks; the menu runs it on a thread of its own.
void tray_toggle(Engine& engine);

// Main thread: a menu item was chosen. `quit` ends the program through the desktop. The toggle
// takes its place in `operations` as the page's operations do, and goes in its turn.
void on_menu_event(const std::shared_ptr<Engine>& engine, const std::string& id,
                   ArrivalOrder& operations);

}  // namespace tavilon
