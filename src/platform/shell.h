// What the engine and the tray ask of the desktop shell. The desktop implementation hands
// every change of the window, the tray and the page to the main loop; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/result.h"
#include "records/snapshot.h"

namespace tavilon {

// The spare capacity a payload brings for the script around it.
inline constexpr size_t kPayloadRoom = 128;

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event ("event-logged", "navigate") with a payload that is one JSON text to
  // the page and to listeners in the process.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;

  // Each published Snapshot carries a number, taken in the order the Snapshot changed; the
  // copies of two publishers may reach the shell in the other order.

  // Sends published Snapshot number `sequence` (its JSON text) to the page as the event
  // "snapshot", unless the page already has a later one. A text with kPayloadRoom bytes of
  // spare capacity becomes the page's script in its own buffer, without a copy.
  virtual void emit_snapshot(uint64_t sequence, std::string json) = 0;
  // The page got Snapshot number `sequence` in the reply to its own request: an older one is
  // not sent after it. Called where the page is answered.
  virtual void page_has_snapshot(uint64_t sequence) = 0;

  // Shows published Snapshot number `sequence` in the tray icon, its tooltip and its menu;
  // changes nothing on screen when the tray showed a later one, or when nothing it shows
  // differs from the last update.
  virtual void update_tray(uint64_t sequence, const Snapshot& snapshot) = 0;

  // Shows a desktop notification with only a title and a body. It may wait for the notification
  // service's answer: the engine calls it from its notification sender's thread alone.
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;

  // Restores, shows and focuses the main window; does not wait for it.
  virtual void show_main_window() = 0;
};

}  // namespace tavilon
