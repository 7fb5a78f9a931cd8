#include "platform/signals.h"

#include <glib-unix.h>

#include <csignal>
#include <utility>

namespace tavilon {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Lives for the rest of the process, as the signal watches do.
struct Watch {
  std::function<void()> on_first;
  bool asked = false;
};

struct OneSignal {
  Watch* watch;
  int number;
};

gboolean on_signal(gpointer data) {
  const auto* one = static_cast<OneSignal*>(data);
  Watch* watch = one->watch;
  // The default action from now on: quitting may be stuck, and a second request must not wait
  // for it.
  for (int s : kSignals) std::signal(s, SIG_DFL);
  if (watch->asked) {
    // Two signals came before the main loop saw the first.
    std::raise(one->number);
    return G_SOURCE_REMOVE;
  }
  watch->asked = true;
  watch->on_first();
  return G_SOURCE_REMOVE;
}

}  // namespace

void quit_on_termination_signals(std::function<void()> on_first) {
  auto* watch = new Watch{std::move(on_first)};
  for (int s : kSignals) g_unix_signal_add(s, on_signal, new OneSignal{watch, s});
}

}  // namespace tavilon
