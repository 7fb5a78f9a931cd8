// Requests from outside to end: SIGTERM (logging out, a service manager), SIGINT (Ctrl+C) and
// SIGHUP (the terminal went away).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace tavilon {

// How long a quit that has started may take before a further signal cuts it short. At logout
// systemd sends SIGTERM and SIGHUP together: the second must not end the quit the first began.
inline constexpr std::chrono::milliseconds kQuitGrace = std::chrono::seconds(3);

enum class SignalAction {
  kQuit,    // the first: ask the program to quit
  kIgnore,  // the quit asked for is under way
  kEnd,     // the quit has not finished in time: end at once, as the signal would
};

// What a signal at `now` does, given when the first came (none: this is the first).
SignalAction termination_signal_action(std::optional<std::chrono::nanoseconds> first,
                                       std::chrono::nanoseconds now,
                                       std::chrono::nanoseconds grace);

// From now on the first of SIGTERM, SIGINT or SIGHUP calls `on_first`, once, on a thread of the
// signals' own, which never waits for the main loop (it may be blocked): `on_first` only hands
// the quit on. A later one within `grace` of the first is ignored; one after it calls
// `before_end` on that thread, which must be bounded (what the quit would have ended that
// nothing else ends once the process is gone: its children), and ends the process, whatever the
// main loop is doing.
void quit_on_termination_signals(std::function<void()> on_first, std::function<void()> before_end,
                                 std::chrono::milliseconds grace = kQuitGrace);

}  // namespace tavilon
