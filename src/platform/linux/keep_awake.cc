/*
 * Keeps the machine from going idle by asking systemd-logind, over the system bus, for an idle
 * inhibitor in block mode and holding the descriptor it returns. Each inhibit opens and closes its
 * own bus connection and waits at most the given limit for the reply. The descriptor is wrapped in
 * an FdInhibition, which closes it when destroyed and so ends the inhibition. call_failure turns a
 * failed call's GError into the reason text.
 */
#include "platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace tavilon {
namespace {

// logind keeps the inhibitor exactly as long as this descriptor stays open.
class FdInhibition final : public Inhibition {
 public:
  explicit FdInhibition(int fd) : fd_(fd) {}
  ~FdInhibition() override { close(fd_); }

 private:
  const int fd_;
};

// Why a call to logind failed, to follow "because".
std::string call_failure(GError* error) {
  // A timeout means logind did not answer within the limit; an unknown service or unowned name
  // means no logind is on the bus; a closed connection means the bus itself went away.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return kLogindSilent;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return kNoLogind;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return kNoSystemBus;
  // Removes the remote D-Bus error name from the message, so only logind's own text is quoted.
  g_dbus_error_strip_remote_error(error);
  return std::string("systemd-logind refused (") + error->message + ")";
}

class LogindKeepAwake final : public KeepAwake {
 public:
  explicit LogindKeepAwake(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::unique_ptr<Inhibition>> inhibit(const std::string& reason) override {
    // A connection of its own for each ask, so a system bus that went away and came back is
    // found again, and its end never ends the program.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
      g_clear_error(&error);
      return Error{kNoSystemBus};
    }
    GUnixFDList* fds = nullptr;
    // The arguments are what, who, why and mode; the reply's single handle is an index into fds,
    // not a descriptor itself.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "idle", "Tavilon", reason.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit_.count()), nullptr,
        &fds, nullptr, &error);
    // The connection closes right after the call, since the inhibitor lives on through the
    // returned descriptor, not through the bus.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
      std::string why = call_failure(error);
      g_clear_error(&error);
      return Error{std::move(why)};
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds != nullptr) {
      fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate we own
      g_clear_error(&error);
      g_object_unref(fds);
    }
    // Reached when logind sent no descriptor list or the index did not name an entry in it.
    if (fd < 0) return Error{"systemd-logind gave no inhibitor to hold"};
    return std::unique_ptr<Inhibition>(std::make_unique<FdInhibition>(fd));
  }

 private:
  const std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<KeepAwake> make_logind_keep_awake(std::chrono::milliseconds limit) {
  return std::make_shared<LogindKeepAwake>(limit);
}

}  // namespace tavilon
