#include "app/desktop_shell.h"

namespace tavilon {

Result<void> DesktopShell::emit(std::string_view event, std::string payload_json) {
  desktop_.emit_to_page(event, std::move(payload_json));
  return {};
}

void DesktopShell::update_tray(const Snapshot& snapshot) {
  // Copy the pointer: the tray is attached on the main thread while the monitor may publish.
  std::shared_ptr<TrayItems> tray = tray_.load();
  if (tray) tray->update_tray(snapshot);
}

Result<void> DesktopShell::notify(std::string_view title, std::string_view body) {
  return desktop_.notify(title, body);
}

}  // namespace tavilon
