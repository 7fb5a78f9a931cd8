// Desktop notifications through org.freedesktop.Notifications on the session bus, with a button
// that the server reports back (ActionInvoked). What the body quotes from outside (a peer's
// name) is plain text: where the server reads the body as markup, it is escaped.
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
#include "platform/linux/app_icon.h"
#include "platform/linux/gobject_ref.h"
#include "records/result.h"

namespace tavilon {

class Notifications {
 public:
  // Main thread: the server's answers come to it.
  Notifications(GDBusConnection* bus, NotificationIcon icon);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Any thread: waits for the server's answer, so an absent server is an error here. The
  // server's id for the notification.
  Result<NotificationId> show(std::string_view title, std::string_view body,
                              std::optional<NotificationAction> action);
  // Any thread: takes notification `id` off the screen, without waiting for the server.
  void withdraw(NotificationId id);

 private:
  void invoked(uint32_t id);
  void closed(uint32_t id);
  // Whether the server reads a body as markup, as it says now.
  bool takes_markup();

  GRef<GDBusConnection> bus_;
  const NotificationIcon icon_;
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
