// The tray icon, the tray host watch and notifications against stand-ins on the test's own
// session bus (run by run_in_session.sh under dbus-run-session, with no display).
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/bus_stand_ins.h"
#include "platform/desktop.h"
#include "platform/linux/notifications.h"
#include "platform/linux/status_item.h"
#include "platform/linux/tray_host.h"

namespace tavilon {
namespace {

using namespace std::chrono_literals;
using test::BusThread;
using test::NotificationServer;
using test::spin_for;
using test::spin_until;
using test::Watcher;

// Each call hands back a new reference to the process's shared session connection, which the
// caller must unref; the error is dropped, so a missing bus gives null.
GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// Calls a method as a tray host would: from another thread on a connection of its own, while
// the test thread's loop runs for the code under test. The error, if any, goes to `error`; a
// caller that gives none expects the call to succeed.
GVariant* host_call(const std::string& path, const char* interface, const char* method,
                    GVariant* args, const char* reply_type = nullptr,
                    std::string* error_out = nullptr) {
  // Only the unique name of the shared connection is wanted, so the call reaches the code under
  // test. The name is copied because the string belongs to the connection whose reference is
  // dropped next.
  GDBusConnection* own = session_bus();
  gchar* unique = g_strdup(g_dbus_connection_get_unique_name(own));
  g_object_unref(own);
  std::atomic<bool> done = false;
  GVariant* reply = nullptr;
  std::string error;
  // The blocking call runs on its own thread because, made here, it would stall the very loop that
  // has to serve it. Meanwhile spin_until keeps this thread's loop running.
  std::thread caller([&] {
    GDBusConnection* bus = test::private_connection();
    GError* e = nullptr;
    // A reply_type makes GDBus turn a reply of another type into an error. The 20-second timeout
    // bounds the thread, and the floating args are consumed by the call.
    reply = g_dbus_connection_call_sync(bus, unique, path.c_str(), interface, method, args,
                                        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &e);
    // The message is copied out before g_clear_error frees it.
    if (e) error = e->message;
    g_clear_error(&e);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // This is atomic because the test thread polls it from spin_until while the caller thread sets
    // it.
    done = true;
  });
  // If spin_until gives up first, the join still waits for the thread, which the 20-second call
  // timeout bounds.
  EXPECT_TRUE(spin_until([&] { return done.load(); }));
  caller.join();
  g_free(unique);
  if (error_out) {
    *error_out = error;
  } else {
    EXPECT_EQ(error, "");
  }
  // The reply is null when the call failed; otherwise the caller owns it and must unref it.
  return reply;
}

// Reads one StatusNotifierItem property through the standard Properties.Get and unwraps the (v)
// reply. Gives the inner value, which the caller unrefs, or null when the call failed.
GVariant* item_property(const std::string& id, const char* name) {
  GVariant* reply = host_call(status_item_path(id), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string item_string(const std::string& id, const char* name) {
  GVariant* value = item_property(id, name);
  if (!value) return "<none>";
  std::string out;
  // Strings and object paths give their bare text. Anything else is printed in GVariant text form
  // without type marks, e.g. a boolean gives "true" and IconPixmap gives its array of tuples.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    out = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  return out;
}

// The menu as GetLayout gives it: (id, label, enabled, type, visible) of the root's children.
struct MenuEntry {
  int id;
  std::string label;
  bool enabled;
  std::string type;
  bool visible;
};

// Empty while the menu is not on the bus yet.
std::vector<MenuEntry> menu_layout(const std::string& id) {
  // The error is collected only so that host_call raises no failure. A menu not exported yet fails
  // the call, and callers retry through spin_until.
  std::string error;
  // Parent 0 with depth -1 and no property names asks for the whole tree from the root with all
  // its properties.
  GVariant* reply = host_call(status_menu_path(id), "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                              "(u(ia{sv}av))", &error);
  std::vector<MenuEntry> out;
  if (!reply) return out;
  guint revision;
  GVariant* root;
  // The root is taken whole with "@", and the revision is read but not used.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // Child 2 of the root tuple (id, properties, children) is the array of children, each boxed in a
  // variant.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // These defaults stand for properties a layout leaves out: an absent label reads as empty,
    // enabled and visible as true, and type as "standard".
    MenuEntry entry{0, "", true, "standard", true};
    GVariant* props;
    // Passing nullptr for "av" skips the grandchildren.
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const gchar* text;
    gboolean flag;
    // "&s" borrows the text from props, so it is copied into the entry before props is unreffed
    // below.
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
    out.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Builds size×size pixels of four bytes each, so size 2 gives 16 bytes of r, g, b, a repeated.
std::vector<uint8_t> pixel_rgba(int size, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> out;
  for (int i = 0; i < size * size; ++i) out.insert(out.end(), {r, g, b, a});
  return out;
}

// Builds the six-entry menu that the layout tests check. Entries with an empty id and text come
// out as separators, and each chosen id is appended to `chosen`, which must outlive the item.
StatusIconOptions icon_options(const std::string& id, std::vector<std::string>* chosen) {
  StatusIconOptions o;
  o.id = id;
  o.title = "Tavilon";
  o.menu = {{"status", "Starting…", false}, {"", "", true},
            {"toggle", "Connect", false},   {"", "", true},
            {"open", "Open Tavilon", true}, {"quit", "Quit Tavilon", true}};
  // One 2×2 image, which IconPixmap reads back with alpha 0x44 moved to the front of each pixel.
  o.icon = {{2, pixel_rgba(2, 0x11, 0x22, 0x33, 0x44)}};
  o.secondary_item = "open";
  o.on_menu = [chosen](const std::string& item) { chosen->push_back(item); };
  return o;
}

// An icon that a theme has.
const NotificationIcon kNamedIcon{"io.tavilon.Tavilon", ""};

class TrayInSession : public ::testing::Test {
 protected:
  // This thread holds the main loop's context, as the program's main thread does: work that
  // others post waits for it.
  TrayInSession() : bus_(session_bus()) { g_main_context_acquire(g_main_context_default()); }
  // Releases the context acquired in the constructor, before the connection reference is dropped.
  ~TrayInSession() override {
    g_main_context_release(g_main_context_default());
    g_object_unref(bus_);
  }

  // On failure it records a non-fatal failure and returns null, so callers ASSERT on the pointer.
  std::unique_ptr<StatusItem> make_item(const std::string& id) {
    auto item = StatusItem::make(bus_, icon_options(id, &chosen_));
    EXPECT_TRUE(item.ok()) << (item.ok() ? "" : item.error());
    return item.ok() ? std::move(*item) : nullptr;
  }

  GDBusConnection* bus_;
  BusThread thread_;
  std::vector<std::string> chosen_;
};

// Labels double each underscore ("my_nas" → "my__nas", "__" → "____") and leave other text alone.
// The pixel conversion moves alpha from last to first in each 4-byte pixel ({1,2,3,4} →
// {4,1,2,3}). Object paths turn '-' and '.' into '_'.
TEST(StatusItemText, LabelsAndPixels) {
  EXPECT_EQ(dbusmenu_label("Connect to my_nas"), "Connect to my__nas");
  EXPECT_EQ(dbusmenu_label("__"), "____");
  EXPECT_EQ(dbusmenu_label("Connected · nas"), "Connected · nas");
  EXPECT_EQ(argb32_from_rgba({1, 2, 3, 4, 5, 6, 7, 8}),
            (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
  EXPECT_EQ(status_item_path("tavilon"), "/org/ayatana/NotificationItem/tavilon");
  EXPECT_EQ(status_menu_path("tavilon"), "/org/ayatana/NotificationItem/tavilon/Menu");
  EXPECT_EQ(status_item_path("a-b.c"), "/org/ayatana/NotificationItem/a_b_c");
}

TEST_F(TrayInSession, TheItemShowsItsTitleIconAndMenu) {
  auto item = make_item("props");
  ASSERT_TRUE(item);
  EXPECT_EQ(item_string("props", "Id"), "props");
  EXPECT_EQ(item_string("props", "Title"), "Tavilon");
  EXPECT_EQ(item_string("props", "Category"), "ApplicationStatus");
  EXPECT_EQ(item_string("props", "Status"), "Active");
  EXPECT_EQ(item_string("props", "Menu"), status_menu_path("props"));
  EXPECT_EQ(item_string("props", "ItemIsMenu"), "true");
  // The icon is given only as pixels, so no theme name is offered.
  EXPECT_EQ(item_string("props", "IconName"), "");
  // ARGB32 in network byte order: alpha first.
  EXPECT_EQ(item_string("props", "IconPixmap"),
            "[(2, 2, [0x44, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, "
            "0x44, 0x11, 0x22, 0x33])]");

  // Title and tooltip change together; the icon goes by pixels, so a new one is announced.
  std::vector<std::string> signals;
  GDBusConnection* host = session_bus();
  // Subscribes on a separate reference, filtered to the item's interface and path, and records
  // each signal's member name in order.
  const unsigned sub = g_dbus_connection_signal_subscribe(
      host, nullptr, "org.kde.StatusNotifierItem", nullptr, status_item_path("props").c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
         gpointer out) { static_cast<std::vector<std::string>*>(out)->push_back(name); },
      &signals, nullptr);
  item->set_title("Tavilon · Connected · nas");
  item->set_icon({{2, pixel_rgba(2, 0xAA, 0xBB, 0xCC, 0xFF)}});
  // Three bytes cannot fill a 2×2 image, which needs 16, so this icon is dropped and no fourth
  // signal may follow.
  item->set_icon({{2, {1, 2, 3}}});  // not 2 x 2: ignored
  EXPECT_TRUE(spin_until([&] { return signals.size() >= 3; }));
  // The extra wait lets any late or duplicate signal arrive, so the exact comparison below would
  // catch it.
  spin_for(50ms);
  EXPECT_EQ(signals, (std::vector<std::string>{"NewTitle", "NewToolTip", "NewIcon"}));
  g_dbus_connection_signal_unsubscribe(host, sub);
  g_object_unref(host);
  EXPECT_EQ(item_string("props", "Title"), "Tavilon · Connected · nas");
  // The tooltip prints as (icon name, icon images, title, text), and the new title lands in the
  // third field.
  EXPECT_EQ(item_string("props", "ToolTip"), "('', [], 'Tavilon · Connected · nas', '')");
  EXPECT_NE(item_string("props", "IconPixmap").find("0xff, 0xaa, 0xbb, 0xcc"), std::string::npos);
  EXPECT_EQ(item->icon_serial(), 2);
}

TEST_F(TrayInSession, TheMenuFollowsChangesAndSaysWhatWasChosen) {
  auto item = make_item("menu");
  ASSERT_TRUE(item);
  std::vector<MenuEntry> layout;
  // The menu goes out once the loop has the bus.
  ASSERT_TRUE(spin_until([&] { return (layout = menu_layout("menu")).size() == 6; }));
  const std::vector<std::string> types = {"standard",  "separator", "standard",
                                          "separator", "standard",  "standard"};
  const std::vector<std::string> labels = {"Starting…",   "", "Connect", "", "Open Tavilon",
                                           "Quit Tavilon"};
  for (size_t i = 0; i < layout.size(); ++i) {
    EXPECT_EQ(layout[i].type, types[i]) << i;
    EXPECT_EQ(layout[i].label, labels[i]) << i;
  }
  // Index 0 is "status" and index 2 is "toggle", both given as disabled; index 4 is "open", given
  // as enabled.
  EXPECT_FALSE(layout[0].enabled);
  EXPECT_FALSE(layout[2].enabled);
  EXPECT_TRUE(layout[4].enabled);

  item->set_item_text("toggle", "Connect to my_nas");
  item->set_item_enabled("toggle", true);
  // An id that names no item changes nothing: the layout stays at six entries.
  item->set_item_text("nothing", "no such item");
  // One read is enough here without spinning, because host_call runs the loop while the call
  // waits.
  layout = menu_layout("menu");
  ASSERT_EQ(layout.size(), 6u);
  EXPECT_EQ(layout[2].label, "Connect to my__nas");
  EXPECT_TRUE(layout[2].enabled);
  // What the program keeps is the text it was given.
  EXPECT_EQ(item->items()[1].text, "Connect to my_nas");
  EXPECT_TRUE(item->items()[1].enabled);

  // Sends dbusmenu Event(id, "clicked", data, timestamp) for the entries at indexes 2 and 4, which
  // on_menu should report as "toggle" then "open".
  for (int pick : {2, 4}) {
    GVariant* r =
        host_call(status_menu_path("menu"), "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", layout[pick].id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  EXPECT_TRUE(spin_until([&] { return chosen_.size() == 2; }));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"toggle", "open"}));
}

TEST_F(TrayInSession, AMenuItemWithoutTextIsHidden) {
  StatusIconOptions options = icon_options("hidden", &chosen_);
  // "detail" goes in at index 1 with empty text, so the layout grows to seven entries and the new
  // entry starts hidden.
  options.menu.insert(options.menu.begin() + 1, {"detail", "", false});
  auto item = StatusItem::make(bus_, std::move(options));
  ASSERT_TRUE(item.ok()) << item.error();
  std::vector<MenuEntry> layout;
  ASSERT_TRUE(spin_until([&] { return (layout = menu_layout("hidden")).size() == 7; }));
  EXPECT_FALSE(layout[1].visible);
  EXPECT_TRUE(layout[0].visible);
  const struct {
    const char* text;
    bool visible;
  } steps[] = {{"Relayed · 23 ms", true}, {"", false}, {" ", true}};
  for (const auto& step : steps) {
    (*item)->set_item_text("detail", step.text);
    layout = menu_layout("hidden");
    ASSERT_EQ(layout.size(), 7u);
    EXPECT_EQ(layout[1].label, step.text);
    EXPECT_EQ(layout[1].visible, step.visible) << "'" << step.text << "'";
  }
}

// The sizes of IconPixmap's images, and each one's byte count.
std::vector<std::tuple<int, int, size_t>> pixmap_sizes(const std::string& id) {
  // IconPixmap is an array of (width, height, bytes). The byte count comes from the size of each
  // "ay".
  GVariant* pixmaps = item_property(id, "IconPixmap");
  std::vector<std::tuple<int, int, size_t>> out;
  if (!pixmaps) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, pixmaps);
  gint32 width, height;
  GVariant* bytes;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    out.emplace_back(width, height, g_variant_get_size(bytes));
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  return out;
}

TEST_F(TrayInSession, TheIconIsOfferedAtEachSizeItWasDrawnAt) {
  auto item = make_item("sizes");
  ASSERT_TRUE(item);
  // A size whose pixels do not fill it is left out.
  item->set_icon({{1, pixel_rgba(1, 1, 2, 3, 4)}, {3, {1, 2, 3}}, {4, pixel_rgba(4, 5, 6, 7, 8)}});
  EXPECT_EQ(pixmap_sizes("sizes"),
            (std::vector<std::tuple<int, int, size_t>>{{1, 1, 4}, {4, 4, 64}}));
}

TEST_F(TrayInSession, AClickTheHostDoesNotTurnIntoTheMenuStandsForTheItem) {
  auto item = make_item("activate");
  ASSERT_TRUE(item);
  // Activate and SecondaryActivate each report the secondary item "open"; ContextMenu reports
  // nothing. The wait lets any stray report arrive before the exact check.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    GVariant* r = host_call(status_item_path("activate"), "org.kde.StatusNotifierItem", method,
                            g_variant_new("(ii)", 10, 20));
    if (r) g_variant_unref(r);
  }
  spin_for(50ms);
  EXPECT_EQ(chosen_, (std::vector<std::string>{"open", "open"}));
}

// What the watch said, in order.
struct Said {
  std::vector<bool> shown;
  int appeared = 0;
};

// The events hold `said` by reference, so each test declares it before the watch, which is
// destroyed first.
std::unique_ptr<TrayHostWatch> watch(GDBusConnection* bus, std::chrono::milliseconds grace,
                                     Said& said) {
  TrayHostWatch::Events events;
  events.watcher_appeared = [&said] { ++said.appeared; };
  events.shown = [&said](bool shown) { said.shown.push_back(shown); };
  return std::make_unique<TrayHostWatch>(bus, grace, std::move(events));
}

TEST_F(TrayInSession, AHostThereAtStartIsSaidAtOnce) {
  Watcher watcher(thread_, true);
  Said said;
  // With an hour's grace, the "true" can only come from the host already present, not from the
  // grace running out.
  auto w = watch(bus_, 1h, said);
  ASSERT_TRUE(spin_until([&] { return !said.shown.empty(); }));
  EXPECT_EQ(said.shown, (std::vector<bool>{true}));
  EXPECT_EQ(said.appeared, 1);
}

TEST_F(TrayInSession, NoWatcherIsSaidWhenTheGraceIsOver) {
  Said said;
  // With no grace and no watcher, "false" is said at once, and the wait checks that nothing
  // follows.
  auto w = watch(bus_, 0ms, said);
  ASSERT_TRUE(spin_until([&] { return !said.shown.empty(); }));
  spin_for(50ms);
  EXPECT_EQ(said.shown, (std::vector<bool>{false}));
  EXPECT_EQ(said.appeared, 0);
}

TEST_F(TrayInSession, AWatcherThatComesWithinTheGraceIsTheFirstWord) {
  Said said;
  auto w = watch(bus_, 1h, said);
  // Nothing may be said while the grace lasts and no watcher has come.
  spin_for(50ms);
  EXPECT_TRUE(said.shown.empty());
  Watcher watcher(thread_, true);
  ASSERT_TRUE(spin_until([&] { return !said.shown.empty(); }));
  EXPECT_EQ(said.shown, (std::vector<bool>{true}));
}

TEST_F(TrayInSession, HostsAndWatchersThatComeAndGoAreFollowed) {
  Said said;
  // The whole trace is shown = false (grace over), true (host set), false (host cleared), true
  // (property-only announcement), false (watcher gone), true (new watcher with host). Two watchers
  // appeared.
  auto w = watch(bus_, 0ms, said);
  ASSERT_TRUE(spin_until([&] { return said.shown.size() == 1; }));
  {
    // A watcher whose host comes later (KDE's watcher starts before the panel).
    Watcher watcher(thread_, false);
    ASSERT_TRUE(spin_until([&] { return said.appeared == 1; }));
    spin_for(50ms);
    // A watcher without a host counts as appeared but does not change "shown".
    EXPECT_EQ(said.shown, (std::vector<bool>{false}));
    watcher.set_host(true);
    ASSERT_TRUE(spin_until([&] { return said.shown.size() == 2; }));
    watcher.set_host(false);
    ASSERT_TRUE(spin_until([&] { return said.shown.size() == 3; }));
    // Watchers that announce only the property change.
    watcher.set_host(true, true);
    ASSERT_TRUE(spin_until([&] { return said.shown.size() == 4; }));
  }
  // The watcher (and its host) goes, and another comes.
  ASSERT_TRUE(spin_until([&] { return said.shown.size() == 5; }));
  Watcher again(thread_, true);
  ASSERT_TRUE(spin_until([&] { return said.shown.size() == 6; }));
  EXPECT_EQ(said.shown, (std::vector<bool>{false, true, false, true, false, true}));
  EXPECT_EQ(said.appeared, 2);
}

TEST_F(TrayInSession, NotificationsWithAndWithoutAButton) {
  // The show failure is checked before any server exists, so it must be a returned error that
  // names the missing service.
  Notifications notes(bus_, kNamedIcon);
  // No server: an error to the caller, not a failure of the program.
  auto absent = notes.show("Tavilon", "nobody listens", std::nullopt);
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().find("org.freedesktop.Notifications"), std::string::npos)
      << absent.error();

  NotificationServer server(thread_);
  ASSERT_TRUE(
      notes.show("Connected", "Your internet traffic now goes through nas.", std::nullopt).ok());
  // The closed notification's action adds 10, so any wrong firing of it would push `opened` past
  // 1.
  int opened = 0;
  ASSERT_TRUE(
      notes.show("Tavilon", "Open me", NotificationAction{"Open Tavilon", [&] { ++opened; }}).ok());
  ASSERT_TRUE(notes
                  .show("Tavilon", "Closed unread",
                        NotificationAction{"Open Tavilon", [&] { opened += 10; }})
                  .ok());
  const auto shown = server.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].app, "Tavilon");
  EXPECT_EQ(shown[0].title, "Connected");
  EXPECT_EQ(shown[0].body, "Your internet traffic now goes through nas.");
  EXPECT_TRUE(shown[0].actions.empty());
  EXPECT_EQ(shown[0].hints.at("desktop-entry"), "io.tavilon.Tavilon");
  EXPECT_EQ(shown[0].icon, "io.tavilon.Tavilon");
  // One button: the click on the notification itself has no label to draw.
  EXPECT_EQ(shown[1].actions, (std::vector<std::string>{"default", "", "open", "Open Tavilon"}));

  // Only the notification's own "open" action runs it, and only once. A foreign key, a
  // notification without a button, a closed one and a repeat "default" all do nothing. The 100 ms
  // wait lets late calls arrive.
  server.invoke(shown[1].id, "other");    // not ours
  server.invoke(shown[0].id, "default");  // no button
  server.close(shown[2].id);
  server.invoke(shown[2].id, "default");  // closed before: nothing
  server.invoke(shown[1].id, "open");
  server.invoke(shown[1].id, "default");  // once only
  ASSERT_TRUE(spin_until([&] { return opened > 0; }));
  spin_for(100ms);
  EXPECT_EQ(opened, 1);
}

TEST_F(TrayInSession, OutsideTextsInTheBodyStayTextWhereTheServerReadsMarkup) {
  Notifications notes(bus_, kNamedIcon);
  NotificationServer server(thread_);
  const std::vector<std::string> plain = {"actions", "body"};
  const std::vector<std::string> markup = {"actions", "body", "body-markup"};
  const std::string gateway = "<b>x</b> & <u>y</u> isn't responding.";
  const std::string tunnel = "<u>vpn&x is routing your traffic.";
  const struct {
    const char* what;
    std::vector<std::string> capabilities;
    std::string body;
    std::string sent;
  } rows[] = {
      {"a server without markup", plain, gateway, gateway},
      {"a gateway's name", markup, gateway,
       "&lt;b&gt;x&lt;/b&gt; &amp; &lt;u&gt;y&lt;/u&gt; isn&apos;t responding."},
      {"a tunnel's name", markup, tunnel, "&lt;u&gt;vpn&amp;x is routing your traffic."},
  };
  for (const auto& row : rows) {
    // Capabilities change between shows, so each show must follow the server's current answer
    // rather than an earlier one.
    server.set_capabilities(row.capabilities);
    ASSERT_TRUE(notes.show("Gateway offline", row.body, std::nullopt).ok()) << row.what;
    // With body-markup, the body's <, >, & and ' become entities, e.g. "isn't" is sent as
    // "isn&apos;t". Without it the body goes unchanged, and the title is never escaped.
    EXPECT_EQ(server.shown().back().body, row.sent) << row.what;
    EXPECT_EQ(server.shown().back().title, "Gateway offline") << row.what;
  }
}

TEST_F(TrayInSession, ANotificationTakenBackIsClosedAndItsButtonForgotten) {
  Notifications notes(bus_, kNamedIcon);
  NotificationServer server(thread_);
  int opened = 0;
  auto id =
      notes.show("Tavilon", "No tray here", NotificationAction{"Open Tavilon", [&] { ++opened; }});
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, server.shown().back().id);
  // Withdrawing must close the notification on the server and forget its button, so the later
  // click below runs nothing.
  notes.withdraw(*id);
  ASSERT_TRUE(spin_until([&] { return !server.closed().empty(); }));
  EXPECT_EQ(server.closed(), (std::vector<uint32_t>{*id}));
  // A click that crossed the close opens nothing.
  server.invoke(*id, "open");
  spin_for(100ms);
  EXPECT_EQ(opened, 0);
}

TEST_F(TrayInSession, AClickThatComesBeforeTheServersAnswerIsNotLost) {
  Notifications notes(bus_, kNamedIcon);
  NotificationServer server(thread_);
  server.click_first();
  std::atomic<int> opened = 0;
  std::thread::id opened_on;
  std::atomic<bool> sent = false;
  // Sent from another thread, as the program does, while this one runs the main loop.
  std::thread sender([&] {
    NotificationAction open{"Open Tavilon", [&] {
                              opened_on = std::this_thread::get_id();
                              ++opened;
                            }};
    EXPECT_TRUE(notes.show("Tavilon", "Open me", std::move(open)).ok());
    sent = true;
  });
  EXPECT_TRUE(spin_until([&] { return sent && opened > 0; }));
  sender.join();
  spin_for(50ms);
  EXPECT_EQ(opened, 1);
  // The action runs on the loop's thread (this one), not on the thread that called show.
  EXPECT_EQ(opened_on, std::this_thread::get_id());
}

TEST_F(TrayInSession, TheDesktopWithoutADisplayKeepsItsTrayAndSaysWhyThereIsNoWindow) {
  std::optional<Watcher> watcher;
  watcher.emplace(thread_, true);
  NotificationServer server(thread_);
  int argc = 1;
  char name[] = "tavilon";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto opened = open_desktop(argc, argv);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<Desktop> desktop = std::move(*opened);

  std::vector<std::string> failures;
  WindowOptions window;
  // The window is made only when first shown. With no display, each attempt reports its reason
  // through on_create_failed.
  window.create_when_shown = true;
  window.on_create_failed = [&](const std::string& why) { failures.push_back(why); };
  ASSERT_TRUE(desktop->create_main_window(window).ok());

  std::vector<bool> shown;
  StatusIconOptions icon = icon_options("desktop", &chosen_);
  icon.on_tray_shown = [&](bool s) { shown.push_back(s); };
  ASSERT_TRUE(desktop->create_status_icon(icon).ok());
  ASSERT_TRUE(spin_until([&] { return !shown.empty() && !watcher->items().empty(); }));
  EXPECT_EQ(shown, (std::vector<bool>{true}));
  EXPECT_EQ(watcher->items(), (std::vector<std::string>{status_item_path("desktop")}));
  // tray_host_present asks the bus afresh and agrees with the watch.
  EXPECT_EQ(tray_host_present(5s), std::optional<bool>(true));

  // A panel that restarts: the icon registers again with its new watcher.
  watcher.reset();
  ASSERT_TRUE(spin_until([&] { return shown.size() == 2; }));
  watcher.emplace(thread_, true);
  ASSERT_TRUE(spin_until([&] { return shown.size() == 3 && !watcher->items().empty(); }));
  EXPECT_EQ(shown, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(watcher->items(), (std::vector<std::string>{status_item_path("desktop")}));

  // The window is asked for twice: each time it says why, and it is tried once.
  desktop->show_main_window();
  desktop->show_main_window();
  ASSERT_TRUE(spin_until([&] { return failures.size() == 2; }));
  EXPECT_EQ(failures, (std::vector<std::string>{"cannot open a display", "cannot open a display"}));

  std::atomic<int> opens = 0;
  ASSERT_TRUE(
      desktop
          ->notify_with_action("Tavilon", "Tavilon is running.", {"Open Tavilon", [&] { ++opens; }})
          .ok());
  // Invoking "default" runs the single button's action, so a click on the notification itself
  // opens too.
  server.invoke(server.shown().at(0).id, "default");
  EXPECT_TRUE(spin_until([&] { return opens == 1; }));

  // No icon theme here has the program's icon: the notification carries the logo beside the
  // program instead.
  std::error_code ignored;
  // The expected logo path sits beside the running executable. A failed read_symlink yields an
  // empty path and so a mismatch.
  const auto logo = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() /
                    "io.tavilon.Tavilon.svg";
  EXPECT_EQ(server.shown().at(0).icon, "");
  EXPECT_EQ(server.shown().at(0).hints["image-path"], "file://" + logo.string());
}

// The bus these tests run on starts nothing installed on this machine: a notification daemon
// installed here would otherwise take the name of the tests' stand-in.
TEST(TheTestsBus, KnowsNoServiceToStart) {
  GDBusConnection* bus = session_bus();
  // ListActivatableNames lists what the bus could start on demand. Only the bus daemon's own name
  // is expected.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  ASSERT_TRUE(reply);
  const gchar** names = nullptr;
  // "^a&s" borrows the strings from the reply, so only the array is freed and the reply is
  // unreffed after.
  g_variant_get(reply, "(^a&s)", &names);
  EXPECT_EQ(std::vector<std::string>(names, names + g_strv_length(const_cast<gchar**>(names))),
            (std::vector<std::string>{"org.freedesktop.DBus"}));
  g_free(names);
  g_variant_unref(reply);
  g_object_unref(bus);
}

TEST(TrayHostPresent, AsksTheBusAtOnce) {
  BusThread thread;
  EXPECT_EQ(tray_host_present(5s), std::optional<bool>(false));
  {
    // A watcher without a host still answers false; it is gone before the one with a host arrives.
    Watcher watcher(thread, false);
    EXPECT_EQ(tray_host_present(5s), std::optional<bool>(false));
  }
  Watcher watcher(thread, true);
  EXPECT_EQ(tray_host_present(5s), std::optional<bool>(true));
}

TEST(TrayHostPresent, NoSessionBusIsNoAnswer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process because it changes the environment: no session address, and a fresh
  // empty runtime folder, so no session bus can be found and the answer must be empty.
  EXPECT_EXIT(
      {
        const std::string dir = g_dir_make_tmp("tavilon-no-bus-XXXXXX", nullptr);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        const bool none = !tray_host_present(5s).has_value();
        g_rmdir(dir.c_str());
        _exit(none ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavilon
