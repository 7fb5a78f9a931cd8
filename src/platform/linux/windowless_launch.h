// A later launch's start-up notification when no window can come: the window's module did not
// load, so GTK and GDK are not in the process. GDK alone (libgdk-3, loaded, not linked) opens the
// display on the first such launch, as GTK's start would have, and ends each launch's
// notification there, as a present without a window did.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/activation.h"

namespace tavilon {

class WindowlessLaunches {
 public:
  // `args` is the program's command line, for GDK's own switches (--display).
  explicit WindowlessLaunches(std::vector<std::string> args);
  ~WindowlessLaunches();
  WindowlessLaunches(const WindowlessLaunches&) = delete;
  WindowlessLaunches& operator=(const WindowlessLaunches&) = delete;

  // Main thread. Ends the launch's busy cursor. GDK is loaded and the display opened once: when
  // either fails nothing is sent, now or for later launches.
  void end(const Activation& activation);

 private:
  struct Gdk;

  std::vector<std::string> args_;
  std::optional<std::unique_ptr<Gdk>> gdk_;  // set once tried; null when it could not open
};

}  // namespace tavilon
