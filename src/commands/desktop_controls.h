// What the commands need of the desktop around them.
#pragma once

#include "records/result.h"

namespace tavilon {

class DesktopControls {
 public:
  virtual ~DesktopControls() = default;
  // Asks the main loop to end with exit code 0; the exit path logs "Tavilon quit.".
  virtual void quit() = 0;
  virtual void hide_main_window() = 0;
  // Start at login, launching with "--hidden".
  virtual Result<void> set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() = 0;
};

}  // namespace tavilon
