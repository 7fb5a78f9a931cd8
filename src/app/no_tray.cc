#include "app/no_tray.h"

namespace tavilon {

std::optional<NoTrayNotice> NoTrayNotices::tray_shown(bool shown) {
  shown_ = shown;
  // Only the first answer speaks for the start; a tray that goes later is for the close.
  const bool first = start_unsaid_;
  start_unsaid_ = false;
  if (first && !shown) return kRunningHiddenNotice;
  return std::nullopt;
}

std::optional<NoTrayNotice> NoTrayNotices::window_closed() {
  // Before the desktop has answered, nothing is known to be missing: a later close may say it.
  if (close_said_ || shown_ != false) return std::nullopt;
  close_said_ = true;
  return kKeepsRunningNotice;
}

}  // namespace tavilon
