// What the program says on a desktop that shows no tray icons, where a start in the tray or a
// closed window would otherwise leave it running with no way back in sight: once at a hidden
// start, once at the first close of the window. Main thread only.
#pragma once

#include <optional>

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

class NoTrayNotices {
 public:
  explicit NoTrayNotices(bool hidden_start = false) : start_unsaid_(hidden_start) {}

  // The desktop's answer whether a tray host shows the icon, first and at each change.
  std::optional<NoTrayNotice> tray_shown(bool shown);
  // The user closed the window.
  std::optional<NoTrayNotice> window_closed();

 private:
  bool start_unsaid_;
  std::optional<bool> shown_;  // none until the desktop has answered
  bool close_said_ = false;
};

}  // namespace tavilon
