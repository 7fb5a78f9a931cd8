// What the engine and the tray ask of the desktop shell. The desktop implementation hands
// every change of the window, the tray and the page to the main loop; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "records/result.h"
#include "records/snapshot.h"

namespace tavilon {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event ("snapshot", "event-logged", "navigate") with a payload that is one
  // JSON text to the page and to listeners in the process.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;

  // Shows `snapshot` in the tray icon, its tooltip and its menu; changes nothing on screen
  // when nothing the tray shows differs from the last update.
  virtual void update_tray(const Snapshot& snapshot) = 0;

  // Shows a desktop notification with only a title and a body.
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;

  // Restores, shows and focuses the main window; does not wait for it.
  virtual void show_main_window() = 0;
};

}  // namespace tavilon
