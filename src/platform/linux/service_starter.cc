#include "platform/service_starter.h"

#include <gio/gio.h>

namespace tavilon {
namespace {

// Long enough for the user to answer polkit's password prompt.
constexpr int kCallTimeoutMs = 120'000;

std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

class SystemdStarter final : public ServiceStarter {
 public:
  explicit SystemdStarter(std::optional<std::string> bus_address)
      : bus_address_(std::move(bus_address)) {}

  Result<void> start_unit(const std::string& unit) override {
    GError* error = nullptr;
    GDBusConnection* bus =
        bus_address_
            ? g_dbus_connection_new_for_address_sync(
                  bus_address_->c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) return Error{take_message(error)};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
        "org.freedesktop.systemd1.Manager", "StartUnit",
        g_variant_new("(ss)", unit.c_str(), "replace"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, kCallTimeoutMs, nullptr, &error);
    if (bus_address_) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return Error{take_message(error)};
    g_variant_unref(reply);
    return {};
  }

 private:
  const std::optional<std::string> bus_address_;
};

}  // namespace

std::shared_ptr<ServiceStarter> make_systemd_starter(std::optional<std::string> bus_address) {
  return std::make_shared<SystemdStarter>(std::move(bus_address));
}

}  // namespace tavilon
