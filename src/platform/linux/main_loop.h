// Work for GTK and WebKit is handed to the main loop, in the order it was posted.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace tavilon {

// Runs `work` once on the main loop; on the main thread itself (which owns the loop's context)
// it runs at once.
inline void invoke_on_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tavilon
