/*
 * Ends a later launch's start-up notification without GTK by loading libgdk-3 at run time and
 * calling a few of its functions through pointers looked up by name. The first call to end tries
 * once to load the library, look up the symbols and open the display, and gdk_ keeps the outcome,
 * so a failure is never retried. Each call then picks the id by the display's backend, sets it on
 * the display and sends completion under it.
 */
#include "platform/linux/windowless_launch.h"

#include <dlfcn.h>
#include <glib-object.h>

#include <utility>

namespace tavilon {

// The few GDK entry points used here; GDK's types stay opaque.
struct WindowlessLaunches::Gdk {
  using InitCheck = gboolean (*)(int* argc, char*** argv);
  using GetDisplay = void* (*)();
  using GetType = GType (*)();
  using SetStartupId = void (*)(void* display, const char* id);
  using CompleteStartup = void (*)(const char* id);

  GetDisplay display_get_default = nullptr;
  GetType x11_display_type = nullptr;
  GetType wayland_display_type = nullptr;
  SetStartupId x11_set_startup_id = nullptr;
  SetStartupId wayland_set_startup_id = nullptr;
  CompleteStartup complete_startup = nullptr;

  // Whether `display` is of the backend `type` names; false for a backend GDK was built without.
  static bool is(void* display, GetType type) {
    return display && type &&
           g_type_check_instance_is_a(static_cast<GTypeInstance*>(display), type());
  }
};

namespace {

template <typename F>
F find(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

WindowlessLaunches::WindowlessLaunches(std::vector<std::string> args) : args_(std::move(args)) {}
WindowlessLaunches::~WindowlessLaunches() = default;

void WindowlessLaunches::end(const Activation& activation) {
  if (!gdk_) {
    // Set before any step that can fail, so an early return leaves gdk_ holding null and later
    // calls stop at the null check below without trying again.
    gdk_.emplace();
    // Never closed: GDK registers types that cannot be unloaded.
    void* library = dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    auto gdk = std::make_unique<Gdk>();
    const auto init_check = find<Gdk::InitCheck>(library, "gdk_init_check");
    gdk->display_get_default = find<Gdk::GetDisplay>(library, "gdk_display_get_default");
    gdk->complete_startup =
        find<Gdk::CompleteStartup>(library, "gdk_notify_startup_complete_with_id");
    gdk->x11_display_type = find<Gdk::GetType>(library, "gdk_x11_display_get_type");
    gdk->wayland_display_type = find<Gdk::GetType>(library, "gdk_wayland_display_get_type");
    gdk->x11_set_startup_id =
        find<Gdk::SetStartupId>(library, "gdk_x11_display_set_startup_notification_id");
    gdk->wayland_set_startup_id =
        find<Gdk::SetStartupId>(library, "gdk_wayland_display_set_startup_notification_id");
    // Only these three are required; a backend's type or setter may be missing, and Gdk::is then
    // answers false for that backend.
    if (!init_check || !gdk->display_get_default || !gdk->complete_startup) return;
    std::vector<char*> argv;
    for (std::string& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // argc counts the arguments without the terminating null that argv carries.
    int argc = static_cast<int>(argv.size()) - 1;
    char** argv_ptr = argv.data();
    if (!init_check(&argc, &argv_ptr)) return;
    *gdk_ = std::move(gdk);
  }
  const Gdk* gdk = gdk_->get();
  if (!gdk) return;

  // The launch's id as the window's present takes it on each backend.
  void* display = gdk->display_get_default();
  std::string id;
  if (Gdk::is(display, gdk->wayland_display_type)) {
    // With token "abc" and startup id "xyz", Wayland sends "abc"; with no token it falls back to
    // "xyz".
    id = activation.activation_token.empty() ? activation.startup_id : activation.activation_token;
    if (!id.empty() && gdk->wayland_set_startup_id)
      gdk->wayland_set_startup_id(display, id.c_str());
  } else if (Gdk::is(display, gdk->x11_display_type)) {
    id = activation.startup_id;
    if (!id.empty() && gdk->x11_set_startup_id) gdk->x11_set_startup_id(display, id.c_str());
  }
  // The id stays empty on an unknown backend or when the launch brought no id, so no completion is
  // sent.
  if (!id.empty()) gdk->complete_startup(id.c_str());
}

}  // namespace tavilon
