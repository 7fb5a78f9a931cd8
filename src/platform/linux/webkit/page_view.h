// The web view inside the window, inside the module: the page with the bridge between page and
// core. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "records/result.h"

namespace tavilon {

// What the view needs from the window around it.
struct PageViewHost {
  WindowOptions options;
  std::function<Result<void>(const std::string& uri)> open_uri;
  std::function<void(std::string title, std::string suggested_name,
                     std::function<void(std::optional<std::string>)> done)>
      save_dialog;
};

class PageView {
 public:
  virtual ~PageView() = default;
  // The view's widget, for the window to hold; the view keeps a reference of its own.
  virtual GtkWidget* widget() = 0;
  // Delivers `event` with its JSON payload to the page; the payload's buffer becomes the
  // script that does it.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The window was shown: a page that is not drawn is loaded now.
  virtual void shown() = 0;
};

// A view that is loading the page.
std::unique_ptr<PageView> make_page_view(PageViewHost host);

}  // namespace tavilon
