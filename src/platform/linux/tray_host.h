// Whether the desktop shows status icons: the StatusNotifierWatcher on the session bus and its
// IsStatusNotifierHostRegistered, followed as either comes and goes. Main thread only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/linux/gobject_ref.h"

namespace tavilon {

class TrayHostWatch {
 public:
  struct Events {
    // A watcher took its name: the icon registers with it.
    std::function<void()> watcher_appeared;
    // Whether a host shows icons: said first when one is known or `grace` has passed, then at
    // each change.
    std::function<void(bool shown)> shown;
  };

  TrayHostWatch(GDBusConnection* bus, std::chrono::milliseconds grace, Events events);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

 private:
  void ask();
  void learn(bool shown);
  void end_grace();

  GRef<GDBusConnection> bus_;
  Events events_;
  bool host_ = false;
  bool grace_over_ = false;
  std::optional<bool> said_;
  unsigned name_watch_ = 0;
  unsigned host_signals_ = 0;
  unsigned property_signals_ = 0;
  unsigned grace_timer_ = 0;
  // Cancelled when the watcher goes or this watch ends: an answer still on its way is stale.
  GRef<GCancellable> asking_;
};

}  // namespace tavilon
