#include "app/desktop_shell.h"

namespace tavilon {

Result<void> DesktopShell::emit(std::string_view event, std::string payload_json) {
  desktop_.emit_to_page(event, std::move(payload_json));
  return {};
}

void DesktopShell::emit_snapshot(uint64_t sequence, std::string json) {
  // Judged on the main loop, where the page's own request is answered too: a copy that comes
  // late is dropped whether the newer one reached the page as an event or as that reply.
  desktop_.post([this, sequence, json = std::move(json)]() mutable {
    MutexLock lock(page_mutex_);
    if (sequence <= page_sequence_) return;
    page_sequence_ = sequence;
    desktop_.emit_to_page("snapshot", std::move(json));
  });
}

void DesktopShell::page_has_snapshot(uint64_t sequence) {
  MutexLock lock(page_mutex_);
  if (sequence > page_sequence_) page_sequence_ = sequence;
}

void DesktopShell::update_tray(uint64_t sequence, const Snapshot& snapshot) {
  // Copy the pointer: the tray is attached on the main thread while the monitor may publish.
  std::shared_ptr<TrayItems> tray = tray_.load();
  if (tray) tray->update_tray(sequence, snapshot);
}

Result<void> DesktopShell::notify(std::string_view title, std::string_view body) {
  return desktop_.notify(title, body);
}

std::vector<IconImage> tray_icon_images(TrayLook look) {
  std::vector<IconImage> out;
  for (const int size : kTrayIconSizes) out.push_back({size, tray_icon_rgba(look, size)});
  return out;
}

}  // namespace tavilon
