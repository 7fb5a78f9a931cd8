// The desktop on Linux: a GLib main loop, the tray icon and notifications on the session bus,
// and the opener. The window, with GTK under it, comes from the module that web_view.h loads
// when the window is first made: the program itself does not link GTK.
#include "platform/desktop.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "platform/linux/app_icon.h"
#include "platform/linux/gobject_ref.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/notifications.h"
#include "platform/linux/status_item.h"
#include "platform/linux/tray_host.h"
#include "platform/linux/web_view.h"
#include "platform/linux/windowless_launch.h"
#include "platform/runtime_dir.h"

namespace tavilon {

namespace {

// Takes a variable out of the environment, giving its value.
std::string take_env(const char* name) {
  const char* value = std::getenv(name);
  std::string out = value ? value : "";
  unsetenv(name);
  return out;
}

// What GTK would take from the process at its start. GTK starts late, with the monitor and
// commands running, so whatever it would change process-wide is changed here, before any
// thread runs, and GTK is told to leave it alone.
struct ProcessSetup {
  std::vector<std::string> args;
  // The launcher's startup notification, which GTK would take out of the environment.
  std::string startup_id;
  // GDK_GL is ours (see open_desktop), so what the program starts is not given it.
  bool own_gl_choice = false;
};

class LinuxDesktop : public Desktop {
 public:
  explicit LinuxDesktop(ProcessSetup setup) : setup_(std::move(setup)) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      bus_ = GRef<GDBusConnection>::adopt(bus);
      notifications_ = std::make_unique<Notifications>(
          bus, notification_icon(kAppId, icon_installed(kAppId, desktop_data_dirs()), logo_file()));
    } else {
      bus_error_ = error ? error->message : "no session bus";
      g_clear_error(&error);
    }
  }
  ~LinuxDesktop() override { g_main_loop_unref(loop_); }

  Result<void> create_main_window(WindowOptions options) override;
  void show_main_window() override {
    invoke_on_main([this] {
      if (!have_window()) return;
      window_->show(std::exchange(setup_.startup_id, {}));
    });
  }
  void present_main_window(Activation activation) override {
    invoke_on_main([this, activation = std::move(activation)] {
      if (have_window()) {
        window_->present(activation);
      } else if (!module_loaded_) {
        // The launch's busy cursor ends even when no window came.
        windowless_launches_.end(activation);
      }
    });
  }
  void hide_main_window() override {
    invoke_on_main([this] {
      if (window_) window_->hide();
    });
  }
  void emit_to_page(std::string_view event, std::string payload_json) override;

  Result<void> create_status_icon(StatusIconOptions options) override;
  void set_status_item_text(std::string id, std::string text) override {
    invoke_on_main([this, id = std::move(id), text = std::move(text)] {
      if (!item_) return;
      item_->set_item_text(id, text);
      write_tray_state();
    });
  }
  void set_status_item_enabled(std::string id, bool enabled) override {
    invoke_on_main([this, id = std::move(id), enabled] {
      if (!item_) return;
      item_->set_item_enabled(id, enabled);
      write_tray_state();
    });
  }
  void set_status_icon(std::vector<IconImage> icon) override {
    invoke_on_main([this, icon = std::move(icon)] {
      if (!item_) return;
      item_->set_icon(icon);
      write_tray_state();
    });
  }
  void set_status_title(std::string title) override {
    invoke_on_main([this, title = std::move(title)] {
      if (!item_) return;
      item_->set_title(title);
      write_tray_state();
    });
  }

  Result<void> notify(std::string_view title, std::string_view body) override {
    if (!notifications_) return Error{bus_error_};
    auto shown = notifications_->show(title, body, std::nullopt);
    if (!shown.ok()) return Error{shown.error()};
    return {};
  }
  Result<NotificationId> notify_with_action(std::string_view title, std::string_view body,
                                            NotificationAction action) override {
    if (!notifications_) return Error{bus_error_};
    return notifications_->show(title, body, std::move(action));
  }
  void withdraw_notification(NotificationId id) override {
    if (notifications_) notifications_->withdraw(id);
  }
  Result<void> open_uri(const std::string& uri) override;
  void save_dialog(std::string title, std::string suggested_name,
                   std::function<void(std::optional<std::string>)> done) override;

  void post(std::function<void()> work) override { invoke_on_main(std::move(work)); }
  int run() override {
    g_main_loop_run(loop_);
    // The process ends without tearing down: what the bus's thread still holds (the answer to
    // the menu's Quit, the tray's last changes) goes out now or never.
    if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    return exit_code_;
  }
  void quit(int exit_code) override {
    invoke_on_main([this, exit_code] {
      exit_code_ = exit_code;
      g_main_loop_quit(loop_);
    });
  }

 private:
  Result<void> make_window();
  bool have_window();
  void write_tray_state();

  ProcessSetup setup_;
  GMainLoop* loop_ = nullptr;
  GRef<GDBusConnection> bus_;
  std::string bus_error_;
  std::unique_ptr<Notifications> notifications_;

  WindowOptions options_;
  std::unique_ptr<Window> window_;
  // Set once the window exists: until then events for the page are dropped without waking the
  // main loop (the page asks for the snapshot when it loads).
  std::atomic<bool> has_view_ = false;
  std::optional<std::string> window_error_;
  // Whether the module loaded: GTK and GDK are then its own, and only it opens the display.
  bool module_loaded_ = false;
  WindowlessLaunches windowless_launches_{setup_.args};

  std::unique_ptr<StatusItem> item_;
  std::unique_ptr<TrayHostWatch> host_watch_;
  bool test_build_ = false;
  std::string runtime_dir_;
  int exit_code_ = 0;
};

// GTK starts with the window, once: a display that cannot be opened is not tried again. A web
// view module that does not load is a broken installation, and ends the start unless the window
// is made only when shown.
Result<void> LinuxDesktop::make_window() {
  auto open = load_web_view_module();
  if (!open.ok()) return Error{open.error()};
  module_loaded_ = true;
  WindowHost host;
  host.options = options_;
  host.args = setup_.args;
  host.icon_file = logo_file().value_or("");
  host.open_uri = [this](const std::string& uri) { return open_uri(uri); };
  OpenedWindow opened;
  (*open)(&host, &opened);
  if (!opened.window) {
    window_error_ = opened.error;
    return {};
  }
  window_ = std::move(opened.window);
  has_view_ = true;
  return {};
}

Result<void> LinuxDesktop::create_main_window(WindowOptions options) {
  options_ = std::move(options);
  if (options_.create_when_shown) return {};
  // Without a display the program stays in the tray and says why when the window is asked for.
  return make_window();
}

bool LinuxDesktop::have_window() {
  if (window_) return true;
  // A display or module that failed fails again: each is tried once.
  if (!window_error_ && options_.create_when_shown) {
    if (auto made = make_window(); !made.ok()) window_error_ = made.error();
    if (window_) return true;
  }
  if (window_error_ && options_.on_create_failed) options_.on_create_failed(*window_error_);
  return false;
}

void LinuxDesktop::emit_to_page(std::string_view event, std::string payload_json) {
  if (!has_view_) return;
  invoke_on_main([this, event = std::string(event), payload = std::move(payload_json)]() mutable {
    window_->emit(event, std::move(payload));
  });
}

// In a build driven by WebDriver the tray is also written to a file, so desktop tests can read
// what it shows without a StatusNotifier host on their bus.
void LinuxDesktop::write_tray_state() {
  if (!test_build_ || !item_ || runtime_dir_.empty()) return;
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("title", item_->title());
  w.field("icon", static_cast<int64_t>(item_->icon_serial()));
  w.key("items");
  w.begin_array();
  for (const StatusItem::Item& item : item_->items()) {
    w.begin_object();
    w.field("id", item.id);
    w.field("text", item.text);
    w.field("enabled", item.enabled);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // Replaced whole by a rename, but not synced to disk: the file lives only as long as the
  // test's folder, and a sync per change would slow the very start the benchmark measures.
  const std::string path = runtime_dir_ + "/tray-state.json";
  const std::string tmp = path + ".tmp";
  if (g_file_set_contents_full(tmp.c_str(), out.c_str(), static_cast<gssize>(out.size()),
                               G_FILE_SET_CONTENTS_NONE, 0600, nullptr)) {
    g_rename(tmp.c_str(), path.c_str());
  }
}

Result<void> LinuxDesktop::create_status_icon(StatusIconOptions options) {
  test_build_ = options.test_build;
  if (test_build_) {
    if (auto dir = runtime_dir(); dir.ok()) runtime_dir_ = *dir;
  }
  auto on_shown = options.on_tray_shown;
  const auto grace = options.host_grace;
  if (!bus_) {
    // No session bus, so nothing shows the icon; the program runs on without it.
    std::fprintf(stderr, "tavilon: no tray icon: %s\n", bus_error_.c_str());
    if (on_shown) post([on_shown] { on_shown(false); });
    return {};
  }
  auto item = StatusItem::make(bus_.get(), std::move(options));
  if (!item.ok()) return Error{item.error()};
  item_ = std::move(*item);
  TrayHostWatch::Events events;
  events.watcher_appeared = [this] { item_->register_with_watcher(); };
  events.shown = std::move(on_shown);
  host_watch_ = std::make_unique<TrayHostWatch>(bus_.get(), grace, std::move(events));
  write_tray_state();
  return {};
}

Result<void> LinuxDesktop::open_uri(const std::string& uri) {
  if (!is_openable_address(uri)) return Error{"Only https addresses can be opened."};
  GRef<GAppLaunchContext> context = GRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
  if (setup_.own_gl_choice) g_app_launch_context_unsetenv(context.get(), "GDK_GL");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &error)) {
    std::string text = error ? error->message : "could not open " + uri;
    g_clear_error(&error);
    return Error{text};
  }
  return {};
}

void LinuxDesktop::save_dialog(std::string title, std::string suggested_name,
                               std::function<void(std::optional<std::string>)> done) {
  // The dialog is GTK's, which starts with the window.
  if (!window_) {
    done(std::nullopt);
    return;
  }
  window_->save_dialog(std::move(title), std::move(suggested_name), std::move(done));
}

}  // namespace

Result<std::unique_ptr<Desktop>> open_desktop(int& argc, char**& argv) {
  ProcessSetup setup;
  setup.args.assign(argv, argv + argc);
  // GTK would set the locale when it starts; it is set now, while no other thread reads it, and
  // the window tells GTK to leave it.
  std::setlocale(LC_ALL, "");
  // The launcher's startup token (Wayland's or X11's), which GTK would take out of the
  // environment when it starts: taken now, while no other thread reads the environment, so
  // what the program starts does not inherit it, and given to the window when it comes up.
  setup.startup_id = take_env("XDG_ACTIVATION_TOKEN");
  if (std::string x11_id = take_env("DESKTOP_STARTUP_ID"); setup.startup_id.empty()) {
    setup.startup_id = std::move(x11_id);
  }
  // Opening an X display, GTK probes GLX, which loads the GPU driver and LLVM: about 140 ms and
  // 50 MB that stay, for a window that shows one small page, which WebKit then draws on the CPU.
  // GDK_GL=disable, set before any thread runs, stops it. A GDK_GL of the user's own wins; what the
  // program opens (a browser) is not given ours.
  setup.own_gl_choice = std::getenv("GDK_GL") == nullptr;
  if (setup.own_gl_choice) setenv("GDK_GL", "disable", 1);
  // The main thread holds the loop's context from now on: work that other threads (the monitor)
  // post before the loop runs then waits for it instead of running on their own thread.
  g_main_context_acquire(g_main_context_default());
  return std::unique_ptr<Desktop>(new LinuxDesktop(std::move(setup)));
}

}  // namespace tavilon
