// The desktop on GTK 3: the main loop, the window, the tray icon, notifications, the opener and
// the save dialog. The web view inside the window comes from the module that web_view.h loads.
#include "platform/desktop.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "json/writer.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/web_view.h"
#include "platform/runtime_dir.h"

namespace tavilon {

namespace {

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

class GtkDesktop : public Desktop {
 public:
  GtkDesktop() { notify_init("Tavilon"); }
  ~GtkDesktop() override {
    if (notify_is_initted()) notify_uninit();
  }

  Result<void> create_main_window(WindowOptions options) override;
  void show_main_window() override {
    invoke_on_main([this] {
      if (!window_ && !make_window_when_shown()) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void present_main_window(Activation activation) override {
    invoke_on_main([this, activation = std::move(activation)] { present_for_launch(activation); });
  }
  void hide_main_window() override {
    invoke_on_main([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  bool main_window_visible() override { return window_visible_; }
  void emit_to_page(std::string_view event, std::string payload_json) override;

  Result<void> create_status_icon(StatusIconOptions options) override;
  void set_status_item_text(std::string id, std::string text) override {
    invoke_on_main([this, id = std::move(id), text = std::move(text)] {
      auto it = menu_items_.find(id);
      if (it != menu_items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
      write_tray_state();
    });
  }
  void set_status_item_enabled(std::string id, bool enabled) override {
    invoke_on_main([this, id = std::move(id), enabled] {
      auto it = menu_items_.find(id);
      if (it != menu_items_.end()) gtk_widget_set_sensitive(it->second, enabled);
      write_tray_state();
    });
  }
  void set_status_icon(std::vector<uint8_t> rgba) override {
    invoke_on_main([this, rgba = std::move(rgba)] {
      apply_icon(rgba);
      write_tray_state();
    });
  }
  void set_status_title(std::string title) override {
    invoke_on_main([this, title = std::move(title)] {
      title_ = title;
      if (indicator_) app_indicator_set_title(indicator_, title.c_str());
      write_tray_state();
    });
  }

  Result<void> notify(std::string_view title, std::string_view body) override;
  Result<void> open_uri(const std::string& uri) override;
  void save_dialog(std::string title, std::string suggested_name,
                   std::function<void(std::optional<std::string>)> done) override;

  void post(std::function<void()> work) override { invoke_on_main(std::move(work)); }
  int run() override {
    gtk_main();
    return exit_code_;
  }
  void quit(int exit_code) override {
    invoke_on_main([this, exit_code] {
      exit_code_ = exit_code;
      gtk_main_quit();
    });
  }

 private:
  Result<void> make_window();
  bool make_window_when_shown();
  void present_for_launch(const Activation& activation);
  void apply_icon(const std::vector<uint8_t>& rgba);
  void write_tray_state();

  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  // Kept by the window's "show" and "hide" on the main thread, for readers on any thread.
  std::atomic<bool> window_visible_ = false;
  std::unique_ptr<WebView> view_;
  // Set once the view exists: until then events for the page are dropped without waking the
  // main loop (the page asks for the snapshot when it loads).
  std::atomic<bool> has_view_ = false;
  std::optional<std::string> window_error_;
  AppIndicator* indicator_ = nullptr;
  StatusIconOptions icon_options_;
  std::map<std::string, GtkWidget*> menu_items_;
  std::string icon_dir_;
  int icon_serial_ = 0;
  int exit_code_ = 0;
  std::string title_;
};

Result<void> GtkDesktop::create_main_window(WindowOptions options) {
  options_ = std::move(options);
  if (options_.create_when_shown) return {};
  return make_window();
}

bool GtkDesktop::make_window_when_shown() {
  if (!options_.create_when_shown) return false;
  // A module that failed to load fails again: it is tried once.
  if (!window_error_) {
    auto made = make_window();
    if (made.ok()) return true;
    window_error_ = made.error();
  }
  if (options_.on_create_failed) options_.on_create_failed(*window_error_);
  return false;
}

Result<void> GtkDesktop::make_window() {
  auto make = load_web_view_module();
  if (!make.ok()) return Error{make.error()};
  WebViewHost host;
  host.options = options_;
  host.open_uri = [this](const std::string& uri) { return open_uri(uri); };
  host.save_dialog = [this](std::string title, std::string name,
                            std::function<void(std::optional<std::string>)> done) {
    save_dialog(std::move(title), std::move(name), std::move(done));
  };
  view_.reset((*make)(&host));
  if (!view_) return Error{"the web view could not be made"};

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry geometry{};
  geometry.min_width = options_.min_width;
  geometry.min_height = options_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), view_->widget());
  // Closing hides: the program lives on in the tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkDesktop*>(self)->window_visible_ = true;
                   }),
                   this);
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkDesktop*>(self)->window_visible_ = false;
                   }),
                   this);
  has_view_ = true;
  return {};
}

// As GTK's own applications do for a launch that another instance answers: the display takes
// the launch's id, so the present below activates the window with it (xdg-activation on
// Wayland, the launch's time on X11), and the notification is ended under that id.
void GtkDesktop::present_for_launch(const Activation& activation) {
  const bool shown = window_ || make_window_when_shown();
  std::string id;
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) {
    id = activation.activation_token.empty() ? activation.startup_id : activation.activation_token;
    if (!id.empty()) gdk_wayland_display_set_startup_notification_id(display, id.c_str());
  }
#endif
#ifdef GDK_WINDOWING_X11
  if (display && GDK_IS_X11_DISPLAY(display)) {
    id = activation.startup_id;
    if (!id.empty()) gdk_x11_display_set_startup_notification_id(display, id.c_str());
  }
#endif
  if (shown) {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  // The launch's busy cursor ends even when no window came.
  if (!id.empty()) gdk_notify_startup_complete_with_id(id.c_str());
}

void GtkDesktop::emit_to_page(std::string_view event, std::string payload_json) {
  if (!has_view_) return;
  invoke_on_main([this, event = std::string(event), payload = std::move(payload_json)] {
    view_->emit(event, payload);
  });
}

void GtkDesktop::apply_icon(const std::vector<uint8_t>& rgba) {
  if (!indicator_ || icon_dir_.empty()) return;
  const int n = icon_options_.icon_size;
  if (rgba.size() != static_cast<size_t>(n) * n * 4) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n,
                                               n * 4, nullptr, nullptr);
  // A new name each time: trays cache icons by name.
  const std::string name = "tavilon-" + std::to_string(++icon_serial_);
  const std::string path = icon_dir_ + "/" + name + ".png";
  const std::string tmp = path + ".tmp";
  if (gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", nullptr, nullptr) &&
      g_rename(tmp.c_str(), path.c_str()) == 0) {
    app_indicator_set_icon_full(indicator_, path.c_str(), "Tavilon");
    if (icon_serial_ > 1) {
      g_unlink((icon_dir_ + "/tavilon-" + std::to_string(icon_serial_ - 1) + ".png").c_str());
    }
  }
  g_object_unref(pixbuf);
}

// In a build driven by WebDriver the tray is also written to a file, so desktop tests can read
// what it shows without a StatusNotifier host on their bus.
void GtkDesktop::write_tray_state() {
  if (!icon_options_.test_build || icon_dir_.empty()) return;
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("title", title_);
  w.field("icon", static_cast<int64_t>(icon_serial_));
  w.key("items");
  w.begin_array();
  for (const StatusMenuItem& item : icon_options_.menu) {
    if (item.id.empty()) continue;
    GtkWidget* widget = menu_items_[item.id];
    w.begin_object();
    w.field("id", item.id);
    w.field("text", std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(widget))));
    w.field("enabled", static_cast<bool>(gtk_widget_get_sensitive(widget)));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // Replaced whole by a rename, but not synced to disk: the file lives only as long as the
  // test's folder, and a sync per change would slow the very start the benchmark measures.
  const std::string path = icon_dir_ + "/../tray-state.json";
  const std::string tmp = path + ".tmp";
  if (g_file_set_contents_full(tmp.c_str(), out.c_str(), static_cast<gssize>(out.size()),
                               G_FILE_SET_CONTENTS_NONE, 0600, nullptr)) {
    g_rename(tmp.c_str(), path.c_str());
  }
}

Result<void> GtkDesktop::create_status_icon(StatusIconOptions options) {
  icon_options_ = std::move(options);
  auto dir = runtime_dir("icons");
  if (dir.ok()) icon_dir_ = *dir;

  GtkWidget* menu = gtk_menu_new();
  for (const StatusMenuItem& item : icon_options_.menu) {
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    g_object_set_data_full(G_OBJECT(w), "tavilon-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self_ptr) {
                       auto* self = static_cast<GtkDesktop*>(self_ptr);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tavilon-id"));
                       if (self->icon_options_.on_menu && id) self->icon_options_.on_menu(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    menu_items_[item.id] = w;
  }
  gtk_widget_show_all(menu);

  // Icons go by absolute file name: an icon-theme path sends the library's fallback (no tray
  // host on the bus) through a loop that reads past the end of its search-path array.
  indicator_ =
      app_indicator_new(icon_options_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return Error{"tray icon"};
  title_ = icon_options_.title;
  app_indicator_set_title(indicator_, icon_options_.title.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  auto it = menu_items_.find(icon_options_.secondary_item);
  if (it != menu_items_.end()) app_indicator_set_secondary_activate_target(indicator_, it->second);
  apply_icon(icon_options_.rgba);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  write_tray_state();
  return {};
}

Result<void> GtkDesktop::notify(std::string_view title, std::string_view body) {
  const std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  notify_notification_set_app_name(n, "Tavilon");
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string text = error ? error->message : "notification not shown";
    if (error) g_error_free(error);
    return Error{text};
  }
  return {};
}

Result<void> GtkDesktop::open_uri(const std::string& uri) {
  if (!is_openable_address(uri)) return Error{"Only https addresses can be opened."};
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "could not open " + uri;
    if (error) g_error_free(error);
    return Error{text};
  }
  return {};
}

void GtkDesktop::save_dialog(std::string title, std::string suggested_name,
                             std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? "Save" : title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(p);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (name) path = take_string(name);
                     }
                     (*cb)(std::move(path));
                     delete cb;
                     g_object_unref(d);
                   }),
                   boxed);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Result<std::unique_ptr<Desktop>> open_desktop(int& argc, char**& argv) {
  // Opening an X display, GTK probes GLX, which loads the GPU driver and LLVM: about 140 ms and
  // 50 MB that stay, for a window that shows one small page, which WebKit then draws on the CPU.
  // A GDK_GL of the user's own wins; what the program starts (a browser) does not inherit ours.
  const bool own_gl_choice = std::getenv("GDK_GL") == nullptr;
  if (own_gl_choice) setenv("GDK_GL", "disable", 1);
  const bool opened = gtk_init_check(&argc, &argv);
  if (own_gl_choice) unsetenv("GDK_GL");
  if (!opened) return Error{"cannot open a display"};
  // The main thread holds the loop's context from now on: work that other threads (the monitor)
  // post before the loop runs then waits for it instead of running on their own thread.
  g_main_context_acquire(g_main_context_default());
  return std::unique_ptr<Desktop>(new GtkDesktop());
}

}  // namespace tavilon
