// The desktop around the program: the main loop, the one window with its web view and the
// bridge to the page, the tray icon, notifications, the opener and the save dialog.
// Methods marked "any thread" hand their work to the main loop in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/activation.h"
#include "records/result.h"

namespace tavilon {

struct PageFile {
  std::string mime;
  std::string body;
};

// One command call from the page. `payload_json` is the JSON text of the arguments, or absent
// when the page sent something that is no JSON value (raw bytes).
struct PageCall {
  std::string name;
  std::optional<std::string> payload_json;
  std::optional<std::string> bytes;
  // Exactly once, any thread: ok with a JSON text, or the failure's sentence.
  std::function<void(Result<std::string>)> reply;
};

struct WindowOptions {
  std::string title = "Tavilon";
  int width = 440;
  int height = 720;
  int min_width = 400;
  int min_height = 600;
  std::string content_security_policy;
  // The page's files by path ("/index.html", "/assets/…").
  std::function<std::optional<PageFile>(std::string_view path)> load_page;
  // A call from the page. It answers every call, one whose name is no command too.
  std::function<void(PageCall)> on_command;
  // WebDriver may drive the window (test builds only).
  bool automation = false;
  // The window and its web view are made when the window is first shown, not now: a start in
  // the tray then loads no web engine at all.
  bool create_when_shown = false;
  // Main thread: making them failed, for this reason (no display, a web view module that does
  // not load); called again with it at each later request to show the window, which is not
  // made again.
  std::function<void(const std::string& error)> on_create_failed;
  // Main thread: the user closed the window, which is hidden now.
  std::function<void()> on_closed;
};

struct StatusMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

// One size of an icon: `size` x `size` RGBA pixels, row-major, 4 bytes a pixel.
struct IconImage {
  int size = 0;
  std::vector<uint8_t> rgba;
};

struct StatusIconOptions {
  std::string id;
  std::string title;
  // An item with no text is not shown.
  std::vector<StatusMenuItem> menu;
  // The first image, at each size it is drawn at: a panel takes the one that fits its size and
  // the screen's scale.
  std::vector<IconImage> icon;
  // Main thread: a menu item was chosen.
  std::function<void(const std::string& id)> on_menu;
  // Menu item that a click the tray host does not turn into the menu (activation, middle click)
  // stands for.
  std::string secondary_item;
  // A test build: the tray is also written to a file in the runtime folder for tests to read.
  bool test_build = false;
  // Main thread: whether a tray host shows the icon, once the desktop has answered, and again
  // at each change. A host may come a moment after the program at login: "none" is said first
  // only when none has come within `host_grace` of the icon's making.
  std::function<void(bool shown)> on_tray_shown;
  std::chrono::milliseconds host_grace{10000};
};

// The notification server's number for a notification it shows.
using NotificationId = uint32_t;

// A button of a notification, which also stands for a click on the notification itself.
struct NotificationAction {
  std::string label;
  // Main thread, at most once.
  std::function<void()> on_invoked;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Main thread, once: the hidden main window with its page (or, with create_when_shown, the
  // means to make them).
  virtual Result<void> create_main_window(WindowOptions options) = 0;
  // Any thread.
  virtual void show_main_window() = 0;
  // Any thread: shows the window for a later launch and passes on what the desktop gave that
  // launch, so the window may come to the front and the launch's busy cursor ends, also when
  // no window can be shown. GTK may be set up by this very call.
  virtual void present_main_window(Activation activation) = 0;
  virtual void hide_main_window() = 0;
  // Any thread: delivers `event` with its JSON payload to the page.
  virtual void emit_to_page(std::string_view event, std::string payload_json) = 0;

  // Main thread, once.
  virtual Result<void> create_status_icon(StatusIconOptions options) = 0;
  // Any thread.
  virtual void set_status_item_text(std::string id, std::string text) = 0;
  virtual void set_status_item_enabled(std::string id, bool enabled) = 0;
  virtual void set_status_icon(std::vector<IconImage> icon) = 0;
  virtual void set_status_title(std::string title) = 0;

  // Any thread; an absent notification service is an error, not a failure of the program.
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
  virtual Result<NotificationId> notify_with_action(std::string_view title, std::string_view body,
                                                    NotificationAction action) = 0;
  // Any thread: takes a notification off the screen, if it is still there.
  virtual void withdraw_notification(NotificationId id) = 0;
  virtual Result<void> open_uri(const std::string& uri) = 0;
  // Main thread: asks where to save; `done` gets the chosen path or none when cancelled.
  virtual void save_dialog(std::string title, std::string suggested_name,
                           std::function<void(std::optional<std::string>)> done) = 0;

  // Any thread: runs `work` on the main loop, after work posted before it.
  virtual void post(std::function<void()> work) = 0;
  // Runs the main loop until quit; returns the exit code given to quit.
  virtual int run() = 0;
  // Any thread.
  virtual void quit(int exit_code) = 0;
};

// A GLib main loop with the tray and notifications on the session bus; GTK is started, and
// WebKitGTK loaded, when the window is first made. No display is needed until then.
Result<std::unique_ptr<Desktop>> open_desktop(int& argc, char**& argv);

// Whether a tray host shows status icons on the session bus now, asked at once and within
// `limit`; none when there is no session bus to ask.
std::optional<bool> tray_host_present(std::chrono::milliseconds limit);

}  // namespace tavilon

namespace tavilon {

// The one plain-http address the page may open: a page that a network with a sign-in page
// intercepts.
inline constexpr std::string_view kCaptiveProbeAddress = "http://neverssl.com/";

// Only https: addresses (and the captive-portal probe) leave the program for the browser.
bool is_openable_address(std::string_view uri);

}  // namespace tavilon
