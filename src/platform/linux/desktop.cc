// The desktop on GTK 3 and WebKitGTK 4.1: the page is served from the program's own URI scheme,
// commands arrive through a script message handler with reply, and events reach the page by
// evaluating a call into the bridge object that a user script installs.
#include "platform/desktop.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <utility>

#include "app/json_writer.h"
#include "platform/linux/bridge_script.h"
#include "platform/runtime_dir.h"

namespace tavilon {

namespace {

constexpr char kScheme[] = "tavilon";
constexpr char kOrigin[] = "tavilon://app";
constexpr char kHandler[] = "tavilon";

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Runs a std::function once on the main loop.
void invoke_on_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool allowed_page_uri(const char* uri) {
  return uri && g_str_has_prefix(uri, kOrigin) &&
         (uri[sizeof(kOrigin) - 1] == '/' || uri[sizeof(kOrigin) - 1] == '\0');
}

class GtkDesktop : public Desktop {
 public:
  GtkDesktop() { notify_init("Tavilon"); }
  ~GtkDesktop() override {
    if (notify_is_initted()) notify_uninit();
  }

  Result<void> create_main_window(WindowOptions options) override;
  void show_main_window() override {
    invoke_on_main([this] {
      if (!window_) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hide_main_window() override {
    invoke_on_main([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  bool main_window_visible() override { return window_ && gtk_widget_get_visible(window_); }
  void emit_to_page(std::string_view event, std::string payload_json) override;

  Result<void> create_status_icon(StatusIconOptions options) override;
  void set_status_item_text(std::string id, std::string text) override {
    invoke_on_main([this, id = std::move(id), text = std::move(text)] {
      auto it = menu_items_.find(id);
      if (it != menu_items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
      write_tray_state();
    });
  }
  void set_status_item_enabled(std::string id, bool enabled) override {
    invoke_on_main([this, id = std::move(id), enabled] {
      auto it = menu_items_.find(id);
      if (it != menu_items_.end()) gtk_widget_set_sensitive(it->second, enabled);
      write_tray_state();
    });
  }
  void set_status_icon(std::vector<uint8_t> rgba) override {
    invoke_on_main([this, rgba = std::move(rgba)] {
      apply_icon(rgba);
      write_tray_state();
    });
  }
  void set_status_title(std::string title) override {
    invoke_on_main([this, title = std::move(title)] {
      title_ = title;
      if (indicator_) app_indicator_set_title(indicator_, title.c_str());
      write_tray_state();
    });
  }

  Result<void> notify(std::string_view title, std::string_view body) override;
  Result<void> open_uri(const std::string& uri) override;
  void save_dialog(std::string title, std::string suggested_name,
                   std::function<void(std::optional<std::string>)> done) override;

  void post(std::function<void()> work) override { invoke_on_main(std::move(work)); }
  int run() override {
    gtk_main();
    return exit_code_;
  }
  void quit(int exit_code) override {
    invoke_on_main([this, exit_code] {
      exit_code_ = exit_code;
      gtk_main_quit();
    });
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void apply_icon(const std::vector<uint8_t>& rgba);
  void write_tray_state();

  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  StatusIconOptions icon_options_;
  std::map<std::string, GtkWidget*> menu_items_;
  std::string icon_dir_;
  int icon_serial_ = 0;
  int exit_code_ = 0;
  std::string title_;
  bool test_build_ = false;
};

void GtkDesktop::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkDesktop*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageFile> file;
  if (allowed_page_uri(uri) && self->options_.load_page) file = self->options_.load_page(path);
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              self->options_.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The page's module script and stylesheet are fetched in CORS mode from this same origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkDesktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // The view shows the program's own page and nothing else; links go through openUrl.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      allowed_page_uri(webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkDesktop::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkDesktop*>(self)->handle_message(message, reply);
}

std::string member_text(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out = jsc_value_is_string(v) ? take_string(jsc_value_to_string(v)) : "";
  g_object_unref(v);
  return out;
}

void GtkDesktop::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the page's own origin may call the core.
  if (!allowed_page_uri(webkit_web_view_get_uri(view_)) || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "Not allowed");
    return;
  }
  const std::string kind = member_text(message, "kind");
  JSCContext* context = jsc_value_get_context(message);

  if (kind == "openUrl") {
    auto result = open_uri(member_text(message, "url"));
    if (result.ok()) {
      JSCValue* v = jsc_value_new_null(context);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    return;
  }

  if (kind == "saveDialog") {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    save_dialog("Save", member_text(message, "defaultName"),
                [reply, context](std::optional<std::string> path) {
                  JSCValue* v = path ? jsc_value_new_string(context, path->c_str())
                                     : jsc_value_new_null(context);
                  webkit_script_message_reply_return_value(reply, v);
                  g_object_unref(v);
                  webkit_script_message_reply_unref(reply);
                  g_object_unref(context);
                });
    return;
  }

  if (kind != "invoke") {
    webkit_script_message_reply_return_error_message(reply, "Unknown bridge call");
    return;
  }

  PageCall call;
  call.name = member_text(message, "command");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
    call.bytes = std::string();  // no command takes raw bytes; the dispatcher says so
  } else {
    call.payload_json =
        jsc_value_is_undefined(args) ? "{}" : take_string(jsc_value_to_json(args, 0));
  }
  g_object_unref(args);

  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The reply may come from a task thread; JavaScriptCore is touched only on the main loop.
  call.reply = [reply, context](Result<std::string> result) {
    invoke_on_main([reply, context, result = std::move(result)] {
      if (result.ok()) {
        JSCValue* v = jsc_value_new_from_json(context, result->c_str());
        if (!v) v = jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  const std::string name = call.name;
  auto answer = call.reply;
  if (!options_.on_command || !options_.on_command(std::move(call))) {
    answer(Error{"Command " + name + " not found"});
  }
}

Result<void> GtkDesktop::create_main_window(WindowOptions options) {
  options_ = std::move(options);
  test_build_ = options_.test_build;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkDesktop::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(&GtkDesktop::on_message), this);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "Tavilon");
          webkit_application_info_set_version(info, 0, 1, 1);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) {
                             return static_cast<GtkDesktop*>(p)->view_;
                           }),
                           self_ptr);
        }),
        this);
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", options_.automation, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkDesktop::on_decide_policy), this);
  // No context menu: it only offers browser actions that mean nothing here.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry geometry{};
  geometry.min_width = options_.min_width;
  geometry.min_height = options_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing hides: the program lives on in the tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/index.html").c_str());
  return {};
}

void GtkDesktop::emit_to_page(std::string_view event, std::string payload_json) {
  // Event names are the program's own; the payload is JSON, which is valid script.
  std::string js = "window.__TAVILON__&&window.__TAVILON__.emit(\"" + std::string(event) + "\"," +
                   (payload_json.empty() ? "null" : payload_json) + ");";
  invoke_on_main([this, js = std::move(js)] {
    if (view_) {
      webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkDesktop::apply_icon(const std::vector<uint8_t>& rgba) {
  if (!indicator_ || icon_dir_.empty()) return;
  const int n = icon_options_.icon_size;
  if (rgba.size() != static_cast<size_t>(n) * n * 4) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n,
                                               n * 4, nullptr, nullptr);
  // A new name each time: trays cache icons by name.
  const std::string name = "tavilon-" + std::to_string(++icon_serial_);
  const std::string path = icon_dir_ + "/" + name + ".png";
  const std::string tmp = path + ".tmp";
  if (gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", nullptr, nullptr) &&
      g_rename(tmp.c_str(), path.c_str()) == 0) {
    app_indicator_set_icon_full(indicator_, path.c_str(), "Tavilon");
    if (icon_serial_ > 1) {
      g_unlink((icon_dir_ + "/tavilon-" + std::to_string(icon_serial_ - 1) + ".png").c_str());
    }
  }
  g_object_unref(pixbuf);
}

// In a build driven by WebDriver the tray is also written to a file, so desktop tests can read
// what it shows without a StatusNotifier host on their bus.
void GtkDesktop::write_tray_state() {
  if (!test_build_ || icon_dir_.empty()) return;
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("title", title_);
  w.field("icon", static_cast<int64_t>(icon_serial_));
  w.key("items");
  w.begin_array();
  for (const StatusMenuItem& item : icon_options_.menu) {
    if (item.id.empty()) continue;
    GtkWidget* widget = menu_items_[item.id];
    w.begin_object();
    w.field("id", item.id);
    w.field("text", std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(widget))));
    w.field("enabled", static_cast<bool>(gtk_widget_get_sensitive(widget)));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  const std::string path = icon_dir_ + "/../tray-state.json";
  g_file_set_contents(path.c_str(), out.c_str(), static_cast<gssize>(out.size()), nullptr);
}

Result<void> GtkDesktop::create_status_icon(StatusIconOptions options) {
  icon_options_ = std::move(options);
  auto dir = runtime_dir("icons");
  if (dir.ok()) icon_dir_ = *dir;

  GtkWidget* menu = gtk_menu_new();
  for (const StatusMenuItem& item : icon_options_.menu) {
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    g_object_set_data_full(G_OBJECT(w), "tavilon-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self_ptr) {
                       auto* self = static_cast<GtkDesktop*>(self_ptr);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tavilon-id"));
                       if (self->icon_options_.on_menu && id) self->icon_options_.on_menu(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    menu_items_[item.id] = w;
  }
  gtk_widget_show_all(menu);

  // Icons go by absolute file name: an icon-theme path sends the library's fallback (no tray
  // host on the bus) through a loop that reads past the end of its search-path array.
  indicator_ =
      app_indicator_new(icon_options_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return Error{"tray icon"};
  title_ = icon_options_.title;
  app_indicator_set_title(indicator_, icon_options_.title.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  auto it = menu_items_.find(icon_options_.secondary_item);
  if (it != menu_items_.end()) app_indicator_set_secondary_activate_target(indicator_, it->second);
  apply_icon(icon_options_.rgba);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  write_tray_state();
  return {};
}

Result<void> GtkDesktop::notify(std::string_view title, std::string_view body) {
  const std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  notify_notification_set_app_name(n, "Tavilon");
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string text = error ? error->message : "notification not shown";
    if (error) g_error_free(error);
    return Error{text};
  }
  return {};
}

Result<void> GtkDesktop::open_uri(const std::string& uri) {
  if (!is_openable_address(uri)) return Error{"Only https addresses can be opened."};
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "could not open " + uri;
    if (error) g_error_free(error);
    return Error{text};
  }
  return {};
}

void GtkDesktop::save_dialog(std::string title, std::string suggested_name,
                             std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? "Save" : title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(p);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (name) path = take_string(name);
                     }
                     (*cb)(std::move(path));
                     delete cb;
                     g_object_unref(d);
                   }),
                   boxed);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Result<std::unique_ptr<Desktop>> open_desktop(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) return Error{"cannot open a display"};
  return std::unique_ptr<Desktop>(new GtkDesktop());
}

}  // namespace tavilon
