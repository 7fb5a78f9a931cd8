// What the program says on a desktop that shows no tray icons, where a start in the tray or a
// closed window would otherwise leave it running with no way back in sight: once at a hidden
// start, once at the first close of the window. The hidden start's notice, which says the
// desktop shows no tray icons, is taken back when a tray host comes after all. Main thread only.
#pragma once

#include <optional>

#include "platform/desktop.h"

namespace tavilon {

struct NoTrayNotice {
  const char* title;
  const char* body;
  // The notification's button (and a click on it) opens the window.
  bool opens_window;

  bool operator==(const NoTrayNotice&) const = default;
};

inline constexpr NoTrayNotice kRunningHiddenNotice{
    "Tavilon",
    "Tavilon is running. This desktop shows no tray icons, so open Tavilon from the "
    "application menu.",
    true};
inline constexpr NoTrayNotice kKeepsRunningNotice{
    "Tavilon", "Tavilon keeps running in the background. Open it again from the application menu.",
    false};

// What the desktop's answer calls for: a notice to show, one shown before to take back.
struct NoTrayStep {
  std::optional<NoTrayNotice> show;
  std::optional<NotificationId> withdraw;
};

class NoTrayNotices {
 public:
  explicit NoTrayNotices(bool hidden_start = false) : start_unsaid_(hidden_start) {}

  // The desktop's answer whether a tray host shows the icon, first and at each change.
  NoTrayStep tray_shown(bool shown);
  // The user closed the window.
  std::optional<NoTrayNotice> window_closed();
  // `notice` went out as notification `id`: the one to take back at once, where a tray host
  // came while it was on its way.
  std::optional<NotificationId> notice_shown(const NoTrayNotice& notice, NotificationId id);

 private:
  // Where the hidden start's notice is.
  enum class Running { kUnsent, kOnItsWay, kShown, kTakenBack };

  bool start_unsaid_;
  std::optional<bool> shown_;  // none until the desktop has answered
  bool close_said_ = false;
  Running running_ = Running::kUnsent;
  NotificationId running_id_ = 0;  // while kShown
};

}  // namespace tavilon
