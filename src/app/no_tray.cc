#include "app/no_tray.h"

namespace tavilon {

NoTrayStep NoTrayNotices::tray_shown(bool shown) {
  shown_ = shown;
  // Only the first answer speaks for the start; a tray that goes later is for the close.
  const bool first = start_unsaid_;
  start_unsaid_ = false;
  NoTrayStep step;
  if (first && !shown) {
    step.show = kRunningHiddenNotice;
    running_ = Running::kOnItsWay;
  }
  // A tray after all: the notice that there is none would mislead.
  if (shown && running_ == Running::kShown) step.withdraw = running_id_;
  if (shown && running_ != Running::kUnsent) running_ = Running::kTakenBack;
  return step;
}

std::optional<NoTrayNotice> NoTrayNotices::window_closed() {
  // Before the desktop has answered, nothing is known to be missing: a later close may say it.
  if (close_said_ || shown_ != false) return std::nullopt;
  close_said_ = true;
  return kKeepsRunningNotice;
}

std::optional<NotificationId> NoTrayNotices::notice_shown(const NoTrayNotice& notice,
                                                          NotificationId id) {
  if (notice != kRunningHiddenNotice) return std::nullopt;
  if (running_ == Running::kTakenBack) return id;
  if (running_ == Running::kOnItsWay) {
    running_ = Running::kShown;
    running_id_ = id;
  }
  return std::nullopt;
}

}  // namespace tavilon
