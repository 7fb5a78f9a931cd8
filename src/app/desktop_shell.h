// The engine's and the commands' view of the desktop, built on the platform's Desktop.
#pragma once

#include <atomic>
#include <memory>

#include "commands/desktop_controls.h"
#include "commands/opener.h"
#include "locks/thread_safety.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/shell.h"
#include "tray/tray.h"

namespace tavilon {

class DesktopShell : public Shell, public DesktopControls, public Opener {
 public:
  DesktopShell(Desktop& desktop, Autostart autostart)
      : desktop_(desktop), autostart_(std::move(autostart)) {}

  // Once the tray exists; updates before that show nothing.
  void attach_tray(std::shared_ptr<TrayItems> tray) { tray_.store(std::move(tray)); }

  // Shell
  Result<void> emit(std::string_view event, std::string payload_json) override;
  void emit_snapshot(uint64_t sequence, std::string json) override;
  void page_has_snapshot(uint64_t sequence) override;
  void update_tray(uint64_t sequence, const Snapshot& snapshot) override;
  Result<void> notify(std::string_view title, std::string_view body) override;
  void show_main_window() override { desktop_.show_main_window(); }

  // DesktopControls
  void quit() override { desktop_.quit(0); }
  void hide_main_window() override { desktop_.hide_main_window(); }
  Result<void> set_autostart(bool enabled) override { return autostart_.set_enabled(enabled); }
  Result<bool> autostart_enabled() override { return autostart_.refresh(); }

  // Opener
  Result<void> open_uri(const std::string& uri) override { return desktop_.open_uri(uri); }
  // Linux has no installer file to open; the install command takes its fall-back before this.
  Result<void> open_file(const std::filesystem::path& path) override {
    return Error{"Can't open " + path.string() + " here."};
  }

 private:
  Desktop& desktop_;
  Autostart autostart_;
  std::atomic<std::shared_ptr<TrayItems>> tray_;
  // The number of the newest Snapshot the page has, as an event or as a reply. Both reach the
  // page from the main loop, in the order they are handed over there.
  Mutex page_mutex_;
  uint64_t page_sequence_ TV_GUARDED_BY(page_mutex_) = 0;
};

// The tray icon of `look` at each size a panel may ask for.
std::vector<IconImage> tray_icon_images(TrayLook look);

// The tray as the desktop's status icon shows it.
class DesktopTrayView : public TrayView {
 public:
  explicit DesktopTrayView(Desktop& desktop) : desktop_(desktop) {}
  void set_item_text(const char* id, const std::string& text) override {
    desktop_.set_status_item_text(id, text);
  }
  void set_toggle_enabled(bool enabled) override {
    desktop_.set_status_item_enabled(kTrayToggle, enabled);
  }
  void set_look(TrayLook look) override { desktop_.set_status_icon(tray_icon_images(look)); }
  // StatusNotifier trays show the title where Windows shows a tooltip.
  void set_tooltip(const std::string& text) override { desktop_.set_status_title(text); }

 private:
  Desktop& desktop_;
};

}  // namespace tavilon
