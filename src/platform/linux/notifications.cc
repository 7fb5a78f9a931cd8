/*
 * Shows desktop notifications by calling org.freedesktop.Notifications on a D-Bus connection, and
 * turns clicks into calls of the callback given to show. The constructor subscribes to
 * ActionInvoked and NotificationClosed. show sends Notify, then files the callback under the
 * returned id in actions_, or hands it to invoke_on_main when a click for that id already waits in
 * early_clicks_. invoked takes a filed callback and runs it; closed and withdraw drop it. mutex_
 * guards both containers between the signal handlers and the callers of show.
 */
#include "platform/linux/notifications.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/linux/gobject_ref.h"
#include "platform/linux/main_loop.h"
#include "platform/runtime_dir.h"

namespace tavilon {

namespace {

// The service's bus name and its interface name are the same string.
constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// "default" is a click on the notification itself; "open" the button servers draw. The click
// has no label, so a server that draws every action as a button draws one only.
constexpr char kDefaultAction[] = "default";
// Each action is sent as a key and label pair; only these two keys are acted on.
constexpr char kButtonAction[] = "open";
// Once more than 16 unknown ids are held, the oldest is dropped.
constexpr size_t kEarlyClicksKept = 16;

}  // namespace

// The signal handlers get `this` as user data, so they stay valid only until the destructor
// unsubscribes.
Notifications::Notifications(GDBusConnection* bus, NotificationIcon icon)
    : bus_(GRef<GDBusConnection>::share(bus)), icon_(std::move(icon)) {
  invoked_signals_ = g_dbus_connection_signal_subscribe(
      bus, kName, kName, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer self) {
        // A signal whose arguments have any other signature is ignored.
        if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* key = nullptr;
        // The &s format borrows the key from args, which is enough for use within this handler.
        g_variant_get(args, "(u&s)", &id, &key);
        // Keys other than the two that show sends are ignored.
        if (g_str_equal(key, kDefaultAction) || g_str_equal(key, kButtonAction)) {
          static_cast<Notifications*>(self)->invoked(id);
        }
      },
      this, nullptr);
  closed_signals_ = g_dbus_connection_signal_subscribe(
      bus, kName, kName, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer self) {
        // Any close reason drops the notification's callback.
        if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(args, "(uu)", &id, &reason);
        static_cast<Notifications*>(self)->closed(id);
      },
      this, nullptr);
}

// Unsubscribing first stops the handlers from using `this` after destruction.
Notifications::~Notifications() {
  g_dbus_connection_signal_unsubscribe(bus_.get(), invoked_signals_);
  g_dbus_connection_signal_unsubscribe(bus_.get(), closed_signals_);
}

// Asks the server with a blocking GetCapabilities call on every use. Any failed call counts as no
// markup, and the body is then sent unescaped.
bool Notifications::takes_markup() {
  GVariant* reply = g_dbus_connection_call_sync(bus_.get(), kName, kPath, kName, "GetCapabilities",
                                                nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  const gchar** capabilities = nullptr;
  // ^a&s yields an array of strings borrowed from reply, so g_free releases only the array itself.
  g_variant_get(reply, "(^a&s)", &capabilities);
  const bool markup = capabilities && g_strv_contains(capabilities, "body-markup");
  g_free(capabilities);
  g_variant_unref(reply);
  return markup;
}

Result<NotificationId> Notifications::show(std::string_view title, std::string_view body,
                                           std::optional<NotificationAction> action) {
  const std::string summary(title);
  // Under markup, a body such as "<b>" is sent as "&lt;b&gt;" and shows literally.
  const std::string text =
      takes_markup()
          ? take_string(g_markup_escape_text(body.data(), static_cast<gssize>(body.size())))
          : std::string(body);
  // Actions are flat key and label pairs: "default" with an empty label for the click, then "open"
  // with the caller's label.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (action) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "");
    g_variant_builder_add(&actions, "s", kButtonAction);
    g_variant_builder_add(&actions, "s", action->label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The server finds the program's name and icon through its desktop entry.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppId));
  if (!icon_.image_path.empty()) {
    g_variant_builder_add(&hints, "{sv}", "image-path",
                          g_variant_new_string(icon_.image_path.c_str()));
  }

  GError* error = nullptr;
  // The Notify arguments are the app name, replaces_id 0 for a new notification, the icon,
  // summary, body, actions, hints, and a timeout of -1 for the server's default.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_.get(), kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Tavilon", 0u, icon_.name.c_str(), summary.c_str(),
                    text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // GDBus's message is used when present; otherwise a fixed text is returned.
  if (!reply) {
    std::string why = error ? error->message : "notification not shown";
    g_clear_error(&error);
    return Error{why};
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Without a callback nothing is filed, so clicks on this notification end up in early_clicks_.
  if (action && action->on_invoked) {
    bool clicked = false;
    {
      MutexLock lock(mutex_);
      // The early-click check and the filing happen under one lock, so a click can't arrive
      // between them and be lost.
      auto early = std::find(early_clicks_.begin(), early_clicks_.end(), id);
      clicked = early != early_clicks_.end();
      if (clicked) {
        early_clicks_.erase(early);
      } else {
        actions_[id] = std::move(action->on_invoked);
      }
    }
    // The early click is honored outside the lock.
    if (clicked) invoke_on_main(std::move(action->on_invoked));
  }
  return id;
}

// Drops the callback first, so a click that arrives afterwards only joins early_clicks_.
// CloseNotification is sent without waiting for the reply.
void Notifications::withdraw(NotificationId id) {
  closed(id);
  g_dbus_connection_call(bus_.get(), kName, kPath, kName, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

// Takes the callback out under the lock, so each click runs it at most once.
void Notifications::invoked(uint32_t id) {
  std::function<void()> work;
  {
    MutexLock lock(mutex_);
    auto it = actions_.find(id);
    if (it == actions_.end()) {
      early_clicks_.push_back(id);
      // Keeps the newest kEarlyClicksKept ids; with 16 held, a 17th push drops the oldest.
      if (early_clicks_.size() > kEarlyClicksKept) early_clicks_.pop_front();
      return;
    }
    work = std::move(it->second);
    actions_.erase(it);
  }
  // Runs outside the lock, so the callback may call show or withdraw, which take mutex_.
  work();
}

// Erasing an id that isn't filed does nothing.
void Notifications::closed(uint32_t id) {
  MutexLock lock(mutex_);
  actions_.erase(id);
}

}  // namespace tavilon
