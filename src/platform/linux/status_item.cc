/*
 * Exports a tray icon as a StatusNotifierItem object on a D-Bus connection, with its menu served
 * by a dbusmenu server at a sibling path. make fills in the icon pixmaps, builds the menu tree and
 * server, and only then registers the object. From then on the property callback answers each read
 * from the item's current fields, and the method callback turns Activate and SecondaryActivate
 * into a menu choice. Setters change those fields first and then emit change signals, which are
 * sent only once the object is registered, so hosts re-read what changed.
 */
#include "platform/linux/status_item.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <utility>

namespace tavilon {

namespace {

// The single interface here becomes node_->interfaces[0] at registration, and every property named
// in it must be answered by property().
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>)xml";

// Path elements take letters, digits and "_" only.
std::string path_element(std::string_view id) {
  // Each byte outside [A-Za-z0-9_] becomes "_": "my-app.2" gives "my_app_2".
  std::string out(id);
  for (char& c : out) {
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  }
  // An empty id still yields one element, since a D-Bus path element may not be empty.
  return out.empty() ? "_" : out;
}

// An empty a(iiay) for pixmap properties with nothing to show; the new value is floating, so the
// caller or builder that uses it takes it over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// An item with no text is hidden rather than shown as a blank line.
gboolean menu_item_visible(std::string_view text) { return !text.empty(); }

}  // namespace

// "tray" gives "/org/ayatana/NotificationItem/tray".
std::string status_item_path(std::string_view id) {
  return "/org/ayatana/NotificationItem/" + path_element(id);
}

std::string status_menu_path(std::string_view id) { return status_item_path(id) + "/Menu"; }

// "Save_As" becomes "Save__As", which hosts show as "Save_As" with no mnemonic.
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::vector<uint8_t> argb32_from_rgba(const std::vector<uint8_t>& rgba) {
  // Trailing bytes past a whole pixel are dropped: 10 bytes in gives 8 out, and the loop bound
  // never reads past the end.
  std::vector<uint8_t> out(rgba.size() / 4 * 4);
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Alpha moves to the front: the pixel bytes 10,20,30,255 become 255,10,20,30.
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

// path_ and title_ read options_ after it has been moved in, which works because options_ is
// declared before them.
StatusItem::StatusItem(GDBusConnection* bus, StatusIconOptions options)
    : bus_(GRef<GDBusConnection>::share(bus)),
      options_(std::move(options)),
      path_(status_item_path(options_.id)),
      title_(options_.title),
      cancel_(GRef<GCancellable>::adopt(g_cancellable_new())) {}

Result<std::unique_ptr<StatusItem>> StatusItem::make(GDBusConnection* bus,
                                                     StatusIconOptions options) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<StatusItem> item(new StatusItem(bus, std::move(options)));
  // registration_ is still 0 here, so set_icon emits nothing; the first IconPixmap read already
  // sees these pixels.
  item->set_icon(item->options_.icon);
  item->build_menu();
  // On failure the item is destroyed here, and the destructor releases whatever was made so far.
  if (auto exported = item->export_item(); !exported.ok()) return Error{exported.error()};
  return item;
}

StatusItem::~StatusItem() {
  g_cancellable_cancel(cancel_.get());
  // After this no D-Bus call can reach the callbacks that hold this object as their user data.
  if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
  if (node_) g_dbus_node_info_unref(node_);
  // The server stops serving the menu when it goes; the root goes with the last reference.
  if (menu_server_) g_object_unref(menu_server_);
  if (menu_root_) g_object_unref(menu_root_);
}

Result<void> StatusItem::export_item() {
  GError* error = nullptr;
  node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!node_) {
    std::string text = error->message;
    g_error_free(error);
    return Error{"tray icon: " + text};
  }
  // Static because GDBus keeps the vtable pointer for as long as the object is registered;
  // captureless lambdas convert to the plain function pointers it needs, and set_property stays
  // null because every property is read-only.
  static const GDBusInterfaceVTable vtable = {
      // Methods.
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer self) {
        // Every method gets an empty reply first; ContextMenu and Scroll do nothing more.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Hosts that open the menu on a click send nothing; the others send Activate, and a
        // middle click SecondaryActivate: both stand for the one item.
        if (g_str_equal(method, "Activate") || g_str_equal(method, "SecondaryActivate")) {
          static_cast<StatusItem*>(self)->activate();
        }
      },
      // Properties.
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer self) { return static_cast<const StatusItem*>(self)->property(name); },
      nullptr,
      {}};
  // No free function is given, so the destructor's unregister is the only thing that ends the use
  // of `this`.
  registration_ = g_dbus_connection_register_object(bus_.get(), path_.c_str(), node_->interfaces[0],
                                                    &vtable, this, nullptr, &error);
  if (!registration_) {
    std::string text = error->message;
    g_error_free(error);
    return Error{"tray icon: " + text};
  }
  return {};
}

void StatusItem::build_menu() {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const StatusMenuItem& item : options_.menu) {
    DbusmenuMenuitem* child = dbusmenu_menuitem_new();
    // An empty id makes a separator, which gets no Entry and so cannot be found by set_item_text
    // or set_item_enabled.
    if (item.id.empty()) {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL,
                                     dbusmenu_label(item.text).c_str());
      dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_VISIBLE,
                                          menu_item_visible(item.text));
      // The id lives on the menu item and is freed with it, so the activation handler can tell
      // items apart without capturing anything.
      g_object_set_data_full(G_OBJECT(child), "tavilon-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self_ptr) {
                         auto* self = static_cast<StatusItem*>(self_ptr);
                         const auto* id = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(mi), "tavilon-id"));
                         if (id && self->options_.on_menu) self->options_.on_menu(id);
                       }),
                       this);
      entries_.push_back({{item.id, item.text, item.enabled}, G_OBJECT(child)});
    }
    dbusmenu_menuitem_child_append(root, child);
    // The root took its own reference on append, so Entry::menu_item stays valid for as long as
    // the root lives.
    g_object_unref(child);  // the root holds it
  }
  DbusmenuServer* server = dbusmenu_server_new(status_menu_path(options_.id).c_str());
  dbusmenu_server_set_root(server, root);
  menu_server_ = G_OBJECT(server);
  menu_root_ = G_OBJECT(root);
}

void StatusItem::register_with_watcher() {
  // Asynchronous, with the default timeout; destroying the item cancels a call still pending
  // through cancel_.
  g_dbus_connection_call(
      bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
      [](GObject* bus, GAsyncResult* result, gpointer) {
        // A watcher that refuses shows nothing; the host watch says so.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        // A failed call returns null, and with no GError requested there is nothing to free.
        if (reply) g_variant_unref(reply);
      },
      nullptr);
}

StatusItem::Entry* StatusItem::find(const std::string& id) {
  for (Entry& entry : entries_) {
    // Linear search; with duplicate ids only the first entry is ever changed.
    if (entry.item.id == id) return &entry;
  }
  return nullptr;
}

void StatusItem::set_item_text(const std::string& id, const std::string& text) {
  Entry* entry = find(id);
  // Unknown ids and unchanged text do nothing, so no property change reaches the hosts.
  if (!entry || entry->item.text == text) return;
  entry->item.text = text;
  auto* menu_item = DBUSMENU_MENUITEM(entry->menu_item);
  dbusmenu_menuitem_property_set(menu_item, DBUSMENU_MENUITEM_PROP_LABEL,
                                 dbusmenu_label(text).c_str());
  dbusmenu_menuitem_property_set_bool(menu_item, DBUSMENU_MENUITEM_PROP_VISIBLE,
                                      menu_item_visible(text));
}

void StatusItem::set_item_enabled(const std::string& id, bool enabled) {
  Entry* entry = find(id);
  if (!entry || entry->item.enabled == enabled) return;
  entry->item.enabled = enabled;
  dbusmenu_menuitem_property_set_bool(DBUSMENU_MENUITEM(entry->menu_item),
                                      DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
}

void StatusItem::set_icon(const std::vector<IconImage>& icon) {
  std::vector<Pixmap> pixmaps;
  for (const IconImage& image : icon) {
    // An image counts only when its bytes exactly fill the square: size 16 needs 16*16*4 = 1024
    // bytes.
    if (image.size <= 0 || image.rgba.size() != static_cast<size_t>(image.size) * image.size * 4) {
      continue;
    }
    pixmaps.push_back({image.size, argb32_from_rgba(image.rgba)});
  }
  // With no usable image the previous pixmaps and serial stay as they were.
  if (pixmaps.empty()) return;
  pixmaps_ = std::move(pixmaps);
  // Counts the accepted icon changes.
  ++icon_serial_;
  emit("NewIcon");
}

void StatusItem::set_title(const std::string& title) {
  // There is no equality check here: every call emits both signals, and the tooltip follows
  // because it carries the title.
  title_ = title;
  emit("NewTitle");
  emit("NewToolTip");
}

std::vector<StatusItem::Item> StatusItem::items() const {
  std::vector<Item> out;
  for (const Entry& entry : entries_) out.push_back(entry.item);
  return out;
}

void StatusItem::emit(const char* signal) {
  // Signals before registration are dropped, because no host can have read the item yet.
  if (!registration_) return;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, path_.c_str(), kItemInterface, signal, nullptr,
                                nullptr);
}

// Builds a new floating value on each read. Any name not matched below, such as IconName, gets an
// empty string.
GVariant* StatusItem::property(const char* name) const {
  const std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(options_.id.c_str());
  if (n == "Title") return g_variant_new_string(title_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "Menu") return g_variant_new_object_path(status_menu_path(options_.id).c_str());
  // The menu opens on a click, as it does under Windows' tray.
  if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (n == "IconPixmap") {
    if (pixmaps_.empty()) return no_pixmaps();
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& pixmap : pixmaps_) {
      // g_variant_new_fixed_array copies the bytes, so the value does not depend on pixmaps_
      // staying unchanged.
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
      g_variant_builder_add(&pixmaps, "(ii@ay)", pixmap.size, pixmap.size, bytes);
    }
    return g_variant_builder_end(&pixmaps);
  }
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
  // Hosts show the tooltip where there is one, and the title where not: both say the same.
  if (n == "ToolTip") {
    // The fields are icon name, icon pixmaps, heading and body; only the heading is set, to the
    // title.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title_.c_str(), "");
  }
  // The icon goes by its pixels alone: IconName, IconThemePath, the overlay and attention names.
  return g_variant_new_string("");
}

void StatusItem::activate() {
  // An activation is passed on as a choice of secondary_item; with no callback or an empty id it
  // does nothing.
  if (options_.on_menu && !options_.secondary_item.empty()) {
    options_.on_menu(options_.secondary_item);
  }
}

}  // namespace tavilon
