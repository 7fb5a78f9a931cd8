// The tray icon as a StatusNotifierItem on the session bus, its menu served by libdbusmenu-glib:
// no GTK, so a program that stays in the tray never starts it. Main thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/gobject_ref.h"
#include "records/result.h"

namespace tavilon {

inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
inline constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// Where the item and its menu are exported: the paths the Ayatana library uses, which trays
// know and the desktop tests click through.
std::string status_item_path(std::string_view id);
std::string status_menu_path(std::string_view id);

// A menu label as dbusmenu hosts read it: they take "_" for the mnemonic mark, so a literal one
// is doubled.
std::string dbusmenu_label(std::string_view text);

// One image in the IconPixmap form: ARGB32 in network byte order, from RGBA rows.
std::vector<uint8_t> argb32_from_rgba(const std::vector<uint8_t>& rgba);

class StatusItem {
 public:
  struct Item {
    std::string id;
    std::string text;
    bool enabled = true;
  };

  // Exports the item and its menu on `bus` (the menu goes out once the main loop runs).
  static Result<std::unique_ptr<StatusItem>> make(GDBusConnection* bus, StatusIconOptions options);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Asks the watcher on the bus to show the item; again whenever a watcher appears.
  void register_with_watcher();

  void set_item_text(const std::string& id, const std::string& text);
  void set_item_enabled(const std::string& id, bool enabled);
  // Sizes whose pixels do not fill the size are left out; an icon with none is ignored.
  void set_icon(const std::vector<IconImage>& icon);
  void set_title(const std::string& title);

  // What it shows.
  const std::string& title() const { return title_; }
  int icon_serial() const { return icon_serial_; }
  std::vector<Item> items() const;

 private:
  struct Entry {
    Item item;
    GObject* menu_item = nullptr;  // owned by the menu's root
  };
  struct Pixmap {
    int size = 0;
    std::vector<uint8_t> argb;  // ARGB32
  };

  StatusItem(GDBusConnection* bus, StatusIconOptions options);
  Result<void> export_item();
  void build_menu();
  Entry* find(const std::string& id);
  void emit(const char* signal);
  GVariant* property(const char* name) const;
  void activate();

  GRef<GDBusConnection> bus_;
  StatusIconOptions options_;
  std::string path_;
  std::string title_;
  std::vector<Pixmap> pixmaps_;
  int icon_serial_ = 0;
  std::vector<Entry> entries_;
  GDBusNodeInfo* node_ = nullptr;
  unsigned registration_ = 0;
  GObject* menu_server_ = nullptr;
  GObject* menu_root_ = nullptr;
  GRef<GCancellable> cancel_;
};

}  // namespace tavilon
