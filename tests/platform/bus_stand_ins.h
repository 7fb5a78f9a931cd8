// Stand-ins for the desktop's services on the test's own session bus (the test runs under
// dbus-run-session): a StatusNotifierWatcher and a notification server, each on a connection
// and a thread of its own, so the code under test talks to them as to another process.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavilon::test {

// Runs the test thread's own main loop (where the code under test answers) until `done`; a
// guard against a hang, not a time the test asserts.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

// Lets the test thread's loop run a little, for what must NOT happen.
inline void spin_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// A main loop on a thread of its own.
class BusThread {
 public:
  BusThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~BusThread() {
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs `work` there and waits for it.
  void run(std::function<void()> work) {
    std::promise<void> done;
    auto* box = new std::pair<std::function<void()>, std::promise<void>*>(std::move(work), &done);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* b = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
          b->first();
          b->second->set_value();
          return G_SOURCE_REMOVE;
        },
        box,
        [](gpointer data) {
          delete static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
        });
    done.get_future().wait();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// A connection of its own to the session bus, made and used on `thread`.
inline GDBusConnection* private_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

// One object under a well-known name; the name goes when the stand-in does.
class StandIn {
 public:
  // Both run on the stand-in's thread, with its mutex held; a method's reply (null for none).
  using Method = std::function<GVariant*(const std::string& method, GVariant* args)>;
  using Property = std::function<GVariant*(const std::string& name)>;

  StandIn(BusThread& thread, std::string name, std::string path, const char* xml, Method method,
          Property property)
      : thread_(thread),
        name_(std::move(name)),
        path_(std::move(path)),
        method_(std::move(method)),
        property_(std::move(property)) {
    thread_.run([&] {
      bus_ = private_connection();
      node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* args, GDBusMethodInvocation* invocation, gpointer self_ptr) {
            auto* self = static_cast<StandIn*>(self_ptr);
            GVariant* reply;
            {
              std::lock_guard<std::mutex> lock(self->mutex);
              reply = self->method_(method, args);
            }
            g_dbus_method_invocation_return_value(invocation, reply);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
             GError** error, gpointer self_ptr) -> GVariant* {
            auto* self = static_cast<StandIn*>(self_ptr);
            std::lock_guard<std::mutex> lock(self->mutex);
            GVariant* value = self->property_ ? self->property_(name) : nullptr;
            if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
            return value;
          },
          nullptr,
          {}};
      g_dbus_connection_register_object(bus_, path_.c_str(), node_->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
    });
  }
  ~StandIn() {
    thread_.run([&] {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_dbus_node_info_unref(node_);
    });
  }

  // A signal of the object's interface (or another, given), from the stand-in's thread.
  void emit(const char* signal, GVariant* args = nullptr, const char* interface = nullptr) {
    thread_.run([&] { emit_here(signal, args, interface); });
  }
  // The same from a handler, which runs on that thread already.
  void emit_here(const char* signal, GVariant* args = nullptr, const char* interface = nullptr) {
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(),
                                  interface ? interface : node_->interfaces[0]->name, signal, args,
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  std::mutex mutex;  // guards what the handlers record

 private:
  BusThread& thread_;
  std::string name_;
  std::string path_;
  Method method_;
  Property property_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

inline constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// A tray's watcher, with or without a host registered with it.
class Watcher {
 public:
  Watcher(BusThread& thread, bool host)
      : host_(host),
        service_(
            thread, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
            [this](const std::string& method, GVariant* args) -> GVariant* {
              if (method == "RegisterStatusNotifierItem") {
                const gchar* item = nullptr;
                g_variant_get(args, "(&s)", &item);
                items_.push_back(item);
              }
              return nullptr;
            },
            [this](const std::string& name) -> GVariant* {
              if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
              if (name == "ProtocolVersion") return g_variant_new_int32(0);
              return nullptr;
            }) {}

  // A host comes or goes, announced as the KDE watcher does, or only by PropertiesChanged.
  void set_host(bool host, bool by_property_only = false) {
    {
      std::lock_guard<std::mutex> lock(service_.mutex);
      host_ = host;
    }
    if (!by_property_only) {
      service_.emit(host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered");
      return;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                          g_variant_new_boolean(host));
    service_.emit("PropertiesChanged",
                  g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierWatcher", &changed, nullptr),
                  "org.freedesktop.DBus.Properties");
  }

  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(service_.mutex);
    return items_;
  }

 private:
  bool host_;
  std::vector<std::string> items_;
  StandIn service_;
};

inline constexpr char kNotificationsXml[] = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// A notification server that keeps what it was asked to show and to close.
class NotificationServer {
 public:
  struct Shown {
    uint32_t id;
    std::string app, icon, title, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // the string ones
  };

  explicit NotificationServer(BusThread& thread)
      : service_(
            thread, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            kNotificationsXml,
            [this](const std::string& method, GVariant* args) -> GVariant* {
              if (method == "GetCapabilities") {
                std::vector<const char*> list;
                for (const std::string& c : capabilities_) list.push_back(c.c_str());
                return g_variant_new(
                    "(@as)", g_variant_new_strv(list.data(), static_cast<gssize>(list.size())));
              }
              if (method == "CloseNotification") {
                guint32 id = 0;
                g_variant_get(args, "(u)", &id);
                closed_.push_back(id);
                return nullptr;
              }
              if (method != "Notify") return nullptr;
              Shown n;
              n.id = static_cast<uint32_t>(shown_.size() + 1);
              const gchar *app, *icon, *title, *body;
              guint32 replaces;
              GVariantIter *actions, *hints;
              gint32 timeout;
              g_variant_get(args, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body,
                            &actions, &hints, &timeout);
              n.app = app;
              n.icon = icon;
              n.title = title;
              n.body = body;
              const gchar* action;
              while (g_variant_iter_next(actions, "&s", &action)) n.actions.push_back(action);
              const gchar* key;
              GVariant* value;
              while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                  n.hints[key] = g_variant_get_string(value, nullptr);
                }
                g_variant_unref(value);
              }
              g_variant_iter_free(actions);
              g_variant_iter_free(hints);
              shown_.push_back(n);
              if (click_first_) {
                // A person quicker than the answer: the click goes out, and the answer after
                // the program has surely seen it.
                service_.emit_here("ActionInvoked", g_variant_new("(us)", n.id, "open"));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
              return g_variant_new("(u)", n.id);
            },
            nullptr) {}

  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> lock(service_.mutex);
    return shown_;
  }
  // The notifications a client closed.
  std::vector<uint32_t> closed() {
    std::lock_guard<std::mutex> lock(service_.mutex);
    return closed_;
  }
  // What GetCapabilities answers.
  void set_capabilities(std::vector<std::string> capabilities) {
    std::lock_guard<std::mutex> lock(service_.mutex);
    capabilities_ = std::move(capabilities);
  }
  void invoke(uint32_t id, const char* key) {
    service_.emit("ActionInvoked", g_variant_new("(us)", id, key));
  }
  void close(uint32_t id) { service_.emit("NotificationClosed", g_variant_new("(uu)", id, 2u)); }
  // From now on each notification's button is clicked before its Notify is answered.
  void click_first() {
    std::lock_guard<std::mutex> lock(service_.mutex);
    click_first_ = true;
  }

 private:
  bool click_first_ = false;
  std::vector<std::string> capabilities_ = {"actions", "body"};
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
  StandIn service_;
};

}  // namespace tavilon::test
