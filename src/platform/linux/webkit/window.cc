// The main window on GTK 3, built into the module tavilon-webview.so with the web view it holds:
// GTK starts here, when the window is first made, so a program that stays in the tray never
// loads it.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gobject_ref.h"
#include "platform/linux/web_view.h"
#include "platform/linux/webkit/page_view.h"
#include "platform/runtime_dir.h"

namespace tavilon {

namespace {

// GTK takes what it reads of the process (the locale, the startup id, GDK_GL, which keeps it
// from probing GLX) as the program set it before any thread ran.
bool start_gtk(std::vector<std::string> args) {
  // The program set the locale at its start, before any thread ran; GTK starts late, with
  // other threads running, and must not set it again.
  gtk_disable_setlocale();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size()) - 1;
  char** argv_ptr = argv.data();
  return gtk_init_check(&argc, &argv_ptr);
}

// The window list and the title bar show the logo, drawn at the sizes they take; without its
// file (or a loader for it), the icon of that name in the icon theme, where there is one.
void set_icon(GtkWindow* window, const std::string& file) {
  GList* icons = nullptr;
  for (const int size : {16, 24, 32, 48, 64, 128}) {
    if (file.empty()) break;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(file.c_str(), size, size, nullptr);
    if (icon) icons = g_list_append(icons, icon);
  }
  if (!icons) {
    gtk_window_set_icon_name(window, kAppId);
    return;
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

class GtkMainWindow : public Window {
 public:
  explicit GtkMainWindow(const WindowHost& host);
  ~GtkMainWindow() override {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }

  void show(const std::string& startup_id) override;
  void present(const Activation& activation) override;
  void hide() override { gtk_widget_hide(window_); }
  void emit(std::string_view event, std::string payload_json) override {
    view_->emit(event, std::move(payload_json));
  }
  void save_dialog(std::string title, std::string suggested_name,
                   std::function<void(std::optional<std::string>)> done) override;

 private:
  void bring_up();

  WindowOptions options_;
  std::unique_ptr<PageView> view_;
  GtkWidget* window_ = nullptr;
};

GtkMainWindow::GtkMainWindow(const WindowHost& host) : options_(host.options) {
  PageViewHost view_host;
  view_host.options = options_;
  view_host.open_uri = host.open_uri;
  view_host.save_dialog = [this](std::string title, std::string name,
                                 std::function<void(std::optional<std::string>)> done) {
    save_dialog(std::move(title), std::move(name), std::move(done));
  };
  view_ = make_page_view(std::move(view_host));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  set_icon(GTK_WINDOW(window_), host.icon_file);
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry geometry{};
  geometry.min_width = options_.min_width;
  geometry.min_height = options_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), view_->widget());
  // Closing hides: the program lives on in the tray.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self_ptr) {
                     gtk_widget_hide(w);
                     auto* self = static_cast<GtkMainWindow*>(self_ptr);
                     if (self->options_.on_closed) self->options_.on_closed();
                     return TRUE;
                   }),
                   this);
}

void GtkMainWindow::bring_up() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  view_->shown();
}

void GtkMainWindow::show(const std::string& startup_id) {
  // The launcher's spinner ends when the window it started comes up.
  if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
  bring_up();
}

// As GTK's own applications do for a launch that another instance answers: the display takes
// the launch's id, so the present below activates the window with it (xdg-activation on
// Wayland, the launch's time on X11), and the notification is ended under that id.
void GtkMainWindow::present(const Activation& activation) {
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
  bring_up();
  if (!id.empty()) gdk_notify_startup_complete_with_id(id.c_str());
}

void GtkMainWindow::save_dialog(std::string title, std::string suggested_name,
                                std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? "Save" : title.c_str(), GTK_WINDOW(window_),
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

extern "C" __attribute__((visibility("default"))) void tavilon_open_window(const WindowHost* host,
                                                                           OpenedWindow* out) {
  if (!start_gtk(host->args)) {
    out->error = "cannot open a display";
    return;
  }
  out->window = std::make_unique<GtkMainWindow>(*host);
}

}  // namespace tavilon
