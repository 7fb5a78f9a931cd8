// The web view half of the desktop. WebKitGTK and the ~180 libraries under it take longer to
// load than everything else the program does at start, so all code that calls WebKit is built
// as a module of its own (tavilon-webview.so, beside the program in the build folder, in its
// module folder once installed) that the program does not link, and loads only when the window
// is first needed.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "records/result.h"

namespace tavilon {

// What the view needs from the desktop around it. Main thread.
struct WebViewHost {
  WindowOptions options;
  std::function<Result<void>(const std::string& uri)> open_uri;
  std::function<void(std::string title, std::string suggested_name,
                     std::function<void(std::optional<std::string>)> done)>
      save_dialog;
};

// One web view showing the page, with the bridge between page and core. Main thread only.
class WebView {
 public:
  virtual ~WebView() = default;
  // The view's widget, for the window to hold; the view keeps a reference of its own.
  virtual GtkWidget* widget() = 0;
  // Delivers `event` with its JSON payload to the page.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

inline constexpr char kWebViewModule[] = "tavilon-webview.so";
inline constexpr char kWebViewFactory[] = "tavilon_make_web_view";

// The module's one entry point: a view that is loading the page. The caller owns it.
extern "C" WebView* tavilon_make_web_view(const WebViewHost* host);
using WebViewFactory = decltype(&tavilon_make_web_view);

// Loads the module from the program's own folder, never from a search path: the dlerror text
// when it cannot. A loaded module stays for the life of the process.
Result<WebViewFactory> load_web_view_module();

}  // namespace tavilon
