#include "platform/linux/tray_host.h"

#include <string>
#include <utility>

#include "platform/desktop.h"
#include "platform/linux/status_item.h"

namespace tavilon {

namespace {

constexpr char kHostProperty[] = "IsStatusNotifierHostRegistered";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// The watcher's answer; a watcher that cannot say is taken for a host's own (panels carry the
// watcher and the host together), so no one is told of a missing tray on a guess.
bool host_from_reply(GVariant* reply) {
  if (!reply) return true;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool shown =
      !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return shown;
}

}  // namespace

TrayHostWatch::TrayHostWatch(GDBusConnection* bus, std::chrono::milliseconds grace, Events events)
    : bus_(GRef<GDBusConnection>::share(bus)), events_(std::move(events)) {
  const auto changed = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, gpointer self) { static_cast<TrayHostWatch*>(self)->ask(); };
  // StatusNotifierHostRegistered and StatusNotifierHostUnregistered; watchers that announce
  // the property instead send PropertiesChanged. Either way the property is read again.
  host_signals_ =
      g_dbus_connection_signal_subscribe(bus, kWatcherName, kWatcherName, nullptr, kWatcherPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr);
  property_signals_ = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kProperties, "PropertiesChanged", kWatcherPath, kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr);
  name_watch_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
        auto* self = static_cast<TrayHostWatch*>(self_ptr);
        if (self->events_.watcher_appeared) self->events_.watcher_appeared();
        self->ask();
      },
      [](GDBusConnection*, const gchar*, gpointer self_ptr) {
        auto* self = static_cast<TrayHostWatch*>(self_ptr);
        if (self->asking_) g_cancellable_cancel(self->asking_.get());
        self->learn(false);
      },
      this, nullptr);
  grace_timer_ = g_timeout_add(
      static_cast<guint>(grace.count()),
      [](gpointer self) {
        static_cast<TrayHostWatch*>(self)->end_grace();
        return G_SOURCE_REMOVE;
      },
      this);
}

TrayHostWatch::~TrayHostWatch() {
  if (asking_) g_cancellable_cancel(asking_.get());
  if (grace_timer_) g_source_remove(grace_timer_);
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  g_dbus_connection_signal_unsubscribe(bus_.get(), host_signals_);
  g_dbus_connection_signal_unsubscribe(bus_.get(), property_signals_);
}

void TrayHostWatch::ask() {
  // Only the latest question counts: an older answer may be from before a change.
  if (asking_) g_cancellable_cancel(asking_.get());
  asking_ = GRef<GCancellable>::adopt(g_cancellable_new());
  g_dbus_connection_call(
      bus_.get(), kWatcherName, kWatcherPath, kProperties, "Get",
      g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, asking_.get(),
      [](GObject* bus, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        if (cancelled) return;  // `self` may be gone
        static_cast<TrayHostWatch*>(self)->learn(host_from_reply(reply));
      },
      this);
}

void TrayHostWatch::learn(bool shown) {
  host_ = shown;
  if (said_ == shown) return;
  // Until the grace is over only a host is worth saying: the watcher and the host may come a
  // moment after the program at login.
  if (!said_ && !shown && !grace_over_) return;
  said_ = shown;
  if (events_.shown) events_.shown(shown);
}

void TrayHostWatch::end_grace() {
  grace_timer_ = 0;
  grace_over_ = true;
  if (!said_) {
    said_ = host_;
    if (events_.shown) events_.shown(host_);
  }
}

}  // namespace tavilon

namespace tavilon {

std::optional<bool> tray_host_present(std::chrono::milliseconds limit) {
  // Only a bus that is there already: GLib would start one of its own for a session without
  // an address, and a desktop that has none shows no icons to ask about.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return std::nullopt;
  const bool started_on_demand = g_str_has_prefix(address, "autolaunch:");
  GDBusConnection* bus =
      started_on_demand
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return std::nullopt;
  const int timeout = static_cast<int>(limit.count());
  std::optional<bool> present;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout,
      nullptr, nullptr);
  if (owner) {
    gboolean has_owner = FALSE;
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
    if (!has_owner) {
      present = false;
    } else {
      present = host_from_reply(g_dbus_connection_call_sync(
          bus, kWatcherName, kWatcherPath, kProperties, "Get",
          g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, nullptr));
    }
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return present;
}

}  // namespace tavilon
