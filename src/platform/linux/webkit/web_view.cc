// The web view on WebKitGTK 4.1, built into the module tavilon-webview.so: the page is served
// from the program's own URI scheme, commands arrive through a script message handler with
// reply, and events reach the page by evaluating a call into the bridge object that a user
// script installs.
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/bridge_script.h"
#include "platform/linux/event_script.h"
#include "platform/linux/gobject_ref.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/webkit/page_view.h"
#include "records/version.h"

namespace tavilon {

template <>
struct RefCounting<WebKitScriptMessageReply> {
  static void ref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_ref(reply); }
  static void unref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
};

namespace {

constexpr char kScheme[] = "tavilon";
constexpr char kOrigin[] = "tavilon://app";
constexpr char kHandler[] = "tavilon";
// A payload larger than this reaches the page in pieces of this size, each sent once the page
// has run the one before, so WebKit holds copies of one piece here rather than of a large
// tailnet's whole snapshot. A megabyte is some thousands of nodes: a few pieces at most.
constexpr size_t kPieceSize = size_t{1} << 20;
// The page is loaded again for an ended web process at most once in this time, lest a page that
// ends its process at once be loaded in a loop: a web process that ends sooner after the last
// such load has its page loaded when the time is up, if the window is shown then, and else when
// it is next shown.
constexpr std::chrono::seconds kReloadAgain{10};

bool allowed_page_uri(const char* uri) {
  return uri && g_str_has_prefix(uri, kOrigin) &&
         (uri[sizeof(kOrigin) - 1] == '/' || uri[sizeof(kOrigin) - 1] == '\0');
}

std::string member_text(JSCValue* object, const char* name) {
  const auto v = GRef<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  return jsc_value_is_string(v.get()) ? take_string(jsc_value_to_string(v.get())) : "";
}

// A call the page awaits. WebKit sends a reply's value in the script context it holds when the
// reply goes, not in the value's own, and after ten idle seconds it lets that context go and
// makes a new one for the next message. A value made in a context let go leaves its strings in
// the new context's tables when it is sent, where they are freed with their own context, and the
// process crashed when the new one went in turn. So a call is answered only while its message is
// handled, in the message's own context, which is the one WebKit holds: a call answered later (a
// task command, the save dialog) is answered then with undefined, and its answer goes to the page
// as a script, under the ticket the page gave the call. So does an answer over a piece, such as
// the page's own request for a large tailnet's snapshot: as a value, WebKit would build its
// objects in this process and copy them into its message, several times the text at once, where
// as a script it goes in pieces. Main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(GRef<WebKitScriptMessageReply>::share(reply)), context_(context) {}

  // Answers with the answer's JSON text (or the failure's text) while the message is handled;
  // false once it was, or for an answer over a piece.
  bool answer_now(const Result<std::string>& answer) {
    if (!reply_ || (answer.ok() && answer->size() > kPieceSize)) return false;
    if (answer.ok()) {
      JSCValue* made = jsc_value_new_from_json(context_, answer->c_str());
      const auto value = GRef<JSCValue>::adopt(made ? made : jsc_value_new_null(context_));
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), answer.error().c_str());
    }
    reply_.reset();
    context_ = nullptr;
    return true;
  }

  // The message is handled: a call not answered yet learns that its answer comes as a script.
  void handled() {
    if (!reply_) return;
    const auto later = GRef<JSCValue>::adopt(jsc_value_new_undefined(context_));
    webkit_script_message_reply_return_value(reply_.get(), later.get());
    reply_.reset();
    context_ = nullptr;
  }

 private:
  GRef<WebKitScriptMessageReply> reply_;
  JSCContext* context_;  // the message's, while it is handled
};

class KitView : public PageView {
 public:
  explicit KitView(PageViewHost host);
  ~KitView() override {
    g_cancellable_cancel(cancel_.get());
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    if (held_reload_) g_source_remove(held_reload_);
  }

  GtkWidget* widget() override { return GTK_WIDGET(view_.get()); }
  void emit(std::string_view event, std::string payload_json) override;
  void shown() override {
    if (reload_held_) reload();
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self);
  void load_page();
  // Loads the page anew for a web process that ended.
  void reload();
  void hold_reload(std::chrono::microseconds for_how_long);
  void allow_automation(WebKitWebContext* context);
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void send();
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer self);
  // What answers `pending`, or the page's call `ticket` once its message was handled.
  std::function<void(const Result<std::string>&)> answer_to(std::shared_ptr<PendingReply> pending,
                                                            std::string ticket);

  PageViewHost host_;
  GRef<WebKitWebView> view_;
  const GRef<GCancellable> cancel_ = GRef<GCancellable>::adopt(g_cancellable_new());
  // Until the page first calls, its listeners may not be there yet: the latest of each event
  // waits for that call. (The page asks for the snapshot itself when it loads.) After it, events
  // wait here behind one being sent in pieces; a newer snapshot replaces a waiting one.
  bool page_called_ = false;
  std::deque<std::pair<std::string, std::string>> waiting_;  // event, payload
  std::optional<EventScripts> sending_;                      // its pieces not all sent
  bool evaluating_ = false;                                  // a piece the page has not run
  gint64 reloaded_at_ = 0;    // when the page was last loaded again for an ended web process
  bool reload_held_ = false;  // the web process ended, and its page is not loaded again yet
  unsigned held_reload_ = 0;  // the timer that ends the hold
  // For answers that come after the view may have gone.
  const std::shared_ptr<KitView*> self_ = std::make_shared<KitView*>(this);
};

KitView::KitView(PageViewHost host) : host_(std::move(host)) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, &KitView::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  const auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandler,
                                                                         nullptr);
  g_signal_connect(content.get(),
                   (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(&KitView::on_message), this);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  if (host_.options.automation) allow_automation(context);

  view_ = GRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
      "is-controlled-by-automation", host_.options.automation, nullptr))));
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&KitView::on_decide_policy), this);
  // No context menu: it only offers browser actions that mean nothing here.
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_.get(), "web-process-terminated",
                   G_CALLBACK(&KitView::on_web_process_ended), this);
  gtk_widget_show(GTK_WIDGET(view_.get()));
  load_page();
}

void KitView::load_page() {
  webkit_web_view_load_uri(view_.get(),
                           (std::string(kOrigin) + "/index.html?platform=linux").c_str());
}

// A web process that ended (a crash, the out-of-memory killer) leaves the window without a page,
// however often it is shown again: the page is loaded anew, in a new web process, and asks for
// what it shows.
void KitView::on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self_ptr) {
  auto* self = static_cast<KitView*>(self_ptr);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto since = std::chrono::microseconds(g_get_monotonic_time() - self->reloaded_at_);
  if (self->reloaded_at_ != 0 && since < kReloadAgain) {
    self->hold_reload(kReloadAgain - since);
    return;
  }
  self->reload();
}

void KitView::reload() {
  reload_held_ = false;
  if (held_reload_) g_source_remove(std::exchange(held_reload_, 0));
  reloaded_at_ = g_get_monotonic_time();
  // Events wait for the new page's first call, as at the start.
  page_called_ = false;
  load_page();
}

void KitView::hold_reload(std::chrono::microseconds for_how_long) {
  reload_held_ = true;
  if (held_reload_) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(for_how_long);
  held_reload_ = g_timeout_add(
      static_cast<guint>(ms.count()),
      [](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<KitView*>(self_ptr);
        self->held_reload_ = 0;
        // A hidden window's page waits for the window to be shown.
        if (gtk_widget_is_visible(self->widget())) self->reload();
        return G_SOURCE_REMOVE;
      },
      this);
}

void KitView::allow_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Tavilon");
        webkit_application_info_set_version(info, kAppVersionMajor, kAppVersionMinor,
                                            kAppVersionPatch);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) {
                           return static_cast<KitView*>(p)->view_.get();
                         }),
                         self_ptr);
      }),
      this);
}

void KitView::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<KitView*>(self_ptr);
  const WindowOptions& options = self->host_.options;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageFile> file;
  if (allowed_page_uri(uri) && options.load_page) file = options.load_page(path);
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  const auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              options.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The page's module script and stylesheet are fetched in CORS mode from this same origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response.get(), file->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  g_bytes_unref(bytes);
}

gboolean KitView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

void KitView::on_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<KitView*>(self)->handle_message(message, reply);
}

void KitView::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the page's own origin may call the core.
  if (!allowed_page_uri(webkit_web_view_get_uri(view_.get())) || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "Not allowed");
    return;
  }
  if (!page_called_) {
    // The page runs this call's script to its end before it sees these.
    page_called_ = true;
    send();
  }
  const std::string kind = member_text(message, "kind");
  JSCContext* context = jsc_value_get_context(message);

  if (kind == "openUrl") {
    auto result = host_.open_uri(member_text(message, "url"));
    if (result.ok()) {
      const auto v = GRef<JSCValue>::adopt(jsc_value_new_null(context));
      webkit_script_message_reply_return_value(reply, v.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    return;
  }

  if (kind == "saveDialog") {
    auto pending = std::make_shared<PendingReply>(reply, context);
    host_.save_dialog("Save", member_text(message, "defaultName"),
                      [answer = answer_to(pending, member_text(message, "ticket"))](
                          std::optional<std::string> path) {
                        std::string json = "null";
                        if (path) {
                          json = "\"";
                          append_quoted(json, *path);
                          json += '"';
                        }
                        answer(json);
                      });
    pending->handled();
    return;
  }

  if (kind != "invoke") {
    webkit_script_message_reply_return_error_message(reply, "Unknown bridge call");
    return;
  }

  PageCall call;
  call.name = member_text(message, "command");
  const auto args = GRef<JSCValue>::adopt(jsc_value_object_get_property(message, "args"));
  if (jsc_value_is_array_buffer(args.get()) || jsc_value_is_typed_array(args.get())) {
    call.bytes = std::string();  // no command takes raw bytes; the dispatcher says so
  } else {
    call.payload_json =
        jsc_value_is_undefined(args.get()) ? "{}" : take_string(jsc_value_to_json(args.get(), 0));
  }

  auto pending = std::make_shared<PendingReply>(reply, context);
  // The reply may come from a task thread; JavaScriptCore is touched only on the main loop.
  call.reply =
      [answer = answer_to(pending, member_text(message, "ticket"))](Result<std::string> result) {
        invoke_on_main([answer, result = std::move(result)] { answer(result); });
      };
  const auto& on_command = host_.options.on_command;
  if (on_command) {
    on_command(std::move(call));
  } else {
    call.reply(Error{"This window takes no commands."});
  }
  pending->handled();
}

std::function<void(const Result<std::string>&)> KitView::answer_to(
    std::shared_ptr<PendingReply> pending, std::string ticket) {
  return [pending = std::move(pending), view = std::weak_ptr<KitView*>(self_),
          ticket = std::move(ticket)](const Result<std::string>& answer) {
    if (pending->answer_now(answer)) return;
    const auto kit = view.lock();
    if (!kit) return;
    (*kit)->emit("reply", answer.ok() ? reply_payload(ticket, true, *answer)
                                      : reply_payload(ticket, false, answer.error()));
  };
}

void KitView::emit(std::string_view event, std::string payload_json) {
  if (!page_called_ || event == "snapshot") {
    std::erase_if(waiting_, [&](const auto& waiting) { return waiting.first == event; });
  }
  waiting_.emplace_back(std::string(event), std::move(payload_json));
  if (page_called_) send();
}

void KitView::send() {
  while (!evaluating_) {
    if (!sending_) {
      if (waiting_.empty()) return;
      auto [event, payload] = std::move(waiting_.front());
      waiting_.pop_front();
      sending_.emplace(std::move(event), std::move(payload), kPieceSize);
    }
    const std::string js = sending_->next();
    const bool paced = sending_->paced();
    if (sending_->done()) sending_.reset();
    if (paced) evaluating_ = true;
    webkit_web_view_evaluate_javascript(view_.get(), js.c_str(), static_cast<gssize>(js.size()),
                                        nullptr, nullptr, paced ? cancel_.get() : nullptr,
                                        paced ? &KitView::on_evaluated : nullptr, this);
  }
}

void KitView::on_evaluated(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  // Cancelled: the view is being destroyed, and with it self. Any other failure (the page gone
  // or reloading) still lets the next script go: the bridge drops pieces it cannot parse.
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;
  auto* kit = static_cast<KitView*>(self);
  kit->evaluating_ = false;
  kit->send();
}

}  // namespace

std::unique_ptr<PageView> make_page_view(PageViewHost host) {
  return std::make_unique<KitView>(std::move(host));
}

}  // namespace tavilon
