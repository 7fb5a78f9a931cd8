// Requests from outside to end: SIGTERM (logging out, a service manager), SIGINT (Ctrl+C) and
// SIGHUP (the terminal went away).
#pragma once

#include <functional>

namespace tavilon {

// From now on the first of SIGTERM, SIGINT or SIGHUP calls `on_first` on the main loop, once;
// any later one ends the process at once, as the signal would without this.
void quit_on_termination_signals(std::function<void()> on_first);

}  // namespace tavilon
