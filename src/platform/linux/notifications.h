// Desktop notifications through org.freedesktop.Notifications on the session bus, with a button
// that the server reports back (ActionInvoked).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "locks/thread_safety.h"
#include "platform/desktop.h"
#include "platform/linux/gobject_ref.h"
#include "records/result.h"

namespace tavilon {

class Notifications {
 public:
  // Main thread: the server's answers come to it.
  explicit Notifications(GDBusConnection* bus);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Any thread: waits for the server's answer, so an absent server is an error here.
  Result<void> show(std::string_view title, std::string_view body,
                    std::optional<NotificationAction> action);

 private:
  void invoked(uint32_t id);
  void closed(uint32_t id);

  GRef<GDBusConnection> bus_;
  unsigned invoked_signals_ = 0;
  unsigned closed_signals_ = 0;
  Mutex mutex_;
  // The buttons of notifications still open, by the server's id.
  std::map<uint32_t, std::function<void()>> actions_ TV_GUARDED_BY(mutex_);
  // Clicks on notifications not (yet) known: the server may send a click before the thread
  // that showed the notification has its answer. Other programs' notifications come too, so
  // only the latest few are kept.
  std::deque<uint32_t> early_clicks_ TV_GUARDED_BY(mutex_);
};

}  // namespace tavilon
