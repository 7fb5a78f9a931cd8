/*
 * Starts a systemd unit by calling the manager's StartUnit method over D-Bus, either on the system
 * bus or on a bus at a given address, and sorts failures into not allowed, no such unit, or other.
 * start_unit sets up a connection for each call and makes a blocking call that allows polkit's
 * interactive prompt, then lets the connection go. take_failure turns the GError into a
 * ServiceStartFailure and frees it.
 */
#include "platform/service_starter.h"

#include <gio/gio.h>

#include <chrono>

namespace tavilon {
namespace {

// Long enough for the user to answer polkit's password prompt.
constexpr std::chrono::milliseconds kCallTimeout = std::chrono::minutes(2);

// systemd answers a refusal by polkit, a dismissed prompt and a prompt no agent could show
// with these.
constexpr const char* kNotAllowedErrors[] = {
    "org.freedesktop.DBus.Error.AccessDenied",
    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
};
// When this name is returned, the unit is unknown to the manager.
constexpr const char* kNoSuchUnitError = "org.freedesktop.systemd1.NoSuchUnit";

// Takes ownership of `error` and frees it. A null error gives the message "unknown error" with the
// default reason.
ServiceStartFailure take_failure(GError* error) {
  ServiceStartFailure failure;
  if (error == nullptr) {
    failure.message = "unknown error";
    return failure;
  }
  // A remote error name exists only when the error came back from the other end of the bus.
  if (gchar* name = g_dbus_error_get_remote_error(error)) {
    for (const char* not_allowed : kNotAllowedErrors) {
      // A match on either name makes the reason kNotAllowed.
      if (g_strcmp0(name, not_allowed) == 0)
        failure.reason = ServiceStartFailure::Reason::kNotAllowed;
    }
    if (g_strcmp0(name, kNoSuchUnitError) == 0) {
      failure.reason = ServiceStartFailure::Reason::kNoSuchUnit;
    }
    g_free(name);
  } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    failure.reason = ServiceStartFailure::Reason::kNotAllowed;
  }
  // The manager's words, without GDBus's "GDBus.Error:<name>: " in front.
  g_dbus_error_strip_remote_error(error);
  // The message is copied into the failure before the error is cleared.
  failure.message = error->message;
  g_clear_error(&error);
  return failure;
}

class SystemdStarter final : public ServiceStarter {
 public:
  // Without an address, each call uses the shared system bus connection.
  explicit SystemdStarter(std::optional<std::string> bus_address)
      : bus_address_(std::move(bus_address)) {}

  std::optional<ServiceStartFailure> start_unit(const std::string& unit) override {
    GError* error = nullptr;
    // With an address, a private message-bus connection is opened for this call only.
    GDBusConnection* bus =
        bus_address_
            ? g_dbus_connection_new_for_address_sync(
                  bus_address_->c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    // The error is set whenever no connection comes back, and take_failure frees it.
    if (bus == nullptr) return take_failure(error);
    // "replace" queues the start job in place of a conflicting one. The reply carries the job's
    // object path, which isn't used. The timeout is 120000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
        "org.freedesktop.systemd1.Manager", "StartUnit",
        g_variant_new("(ss)", unit.c_str(), "replace"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, static_cast<int>(kCallTimeout.count()),
        nullptr, &error);
    // Only the private connection is closed; the shared system bus is just released.
    if (bus_address_) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // The connection is released before any failure is returned, so neither path leaks it.
    if (reply == nullptr) return take_failure(error);
    g_variant_unref(reply);
    return std::nullopt;
  }

 private:
  // Fixed at construction; decides the bus for every start_unit call.
  const std::optional<std::string> bus_address_;
};

}  // namespace

// Returns a shared starter that keeps `bus_address` for all of its calls.
std::shared_ptr<ServiceStarter> make_systemd_starter(std::optional<std::string> bus_address) {
  return std::make_shared<SystemdStarter>(std::move(bus_address));
}

}  // namespace tavilon
