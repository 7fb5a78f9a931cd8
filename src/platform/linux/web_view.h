// The window half of the desktop. GTK, WebKitGTK and the libraries under them take longer to
// load than everything else the program does at start, so all code that calls them is built as
// a module of its own (tavilon-webview.so, beside the program in the build folder, in its
// module folder once installed) that the program does not link, and loads only when the window
// is first needed. The program talks to the window through this header alone, which names no
// GTK type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/activation.h"
#include "platform/desktop.h"
#include "records/result.h"

namespace tavilon {

// What the window needs from the desktop around it. Main thread.
struct WindowHost {
  WindowOptions options;
  // The program's command line, for GTK's own switches (--display and the like).
  std::vector<std::string> args;
  // The logo's file, which the window carries as its icon; empty when there is none.
  std::string icon_file;
  std::function<Result<void>(const std::string& uri)> open_uri;
};

// The main window with the web view showing the page. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  // Shows the window and brings it to the front; a non-empty `startup_id` is the launch's that
  // started this process, whose busy cursor ends when the window comes up.
  virtual void show(const std::string& startup_id) = 0;
  // Shows the window for a later launch, which the running program answers: the window comes
  // to the front with the launch's activation, and the launch's busy cursor ends.
  virtual void present(const Activation& activation) = 0;
  virtual void hide() = 0;
  // Delivers `event` with its JSON payload to the page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Asks where to save; `done` gets the chosen path or none when cancelled.
  virtual void save_dialog(std::string title, std::string suggested_name,
                           std::function<void(std::optional<std::string>)> done) = 0;
};

// What the module's entry point gives: the window, or why there is none.
struct OpenedWindow {
  std::unique_ptr<Window> window;
  std::string error;
};

inline constexpr char kWebViewModule[] = "tavilon-webview.so";
inline constexpr char kWindowFactory[] = "tavilon_open_window";

// The module's one entry point, called once: starts GTK on the display and makes the hidden
// window, whose view is loading the page.
extern "C" void tavilon_open_window(const WindowHost* host, OpenedWindow* out);
using WindowFactory = decltype(&tavilon_open_window);

// Loads the module from the program's own folder, never from a search path: the dlerror text
// when it cannot. A loaded module stays for the life of the process.
Result<WindowFactory> load_web_view_module();

}  // namespace tavilon
