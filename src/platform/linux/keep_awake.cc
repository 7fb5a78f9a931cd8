#include "platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>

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

// logind answers at once; one that has not within this long is not waited for, and sharing
// goes on without holding off sleep.
constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(5);

class LogindKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<Inhibition> inhibit(const std::string& reason) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return nullptr;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "idle", "Tavilon", reason.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCallTimeout.count()),
        nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_clear_error(&error);
      return nullptr;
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
    if (fd < 0) return nullptr;
    return std::make_unique<FdInhibition>(fd);
  }
};

}  // namespace

std::shared_ptr<KeepAwake> make_logind_keep_awake() { return std::make_shared<LogindKeepAwake>(); }

}  // namespace tavilon
