// What the desktop gives a program it starts so that the window the launch brings may come to the
// front and end the launch's busy cursor.
#pragma once

#include <string>

namespace tavilon {

struct Activation {
  std::string startup_id;        // X11 start-up notification (DESKTOP_STARTUP_ID)
  std::string activation_token;  // Wayland activation (XDG_ACTIVATION_TOKEN)

  bool empty() const { return startup_id.empty() && activation_token.empty(); }
  bool operator==(const Activation&) const = default;
};

// This process's own, as its environment has them; empty when it was not started that way.
Activation activation_from_environment();

}  // namespace tavilon
