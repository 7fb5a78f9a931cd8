// What the tray icon and its menu show, computed from a Snapshot, and the update that touches
// the tray only when something differs from what it showed last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "locks/thread_safety.h"
#include "records/snapshot.h"

namespace tavilon {

enum class TrayLook { kOff = 0, kOn = 1, kBusy = 2, kAttention = 3 };

struct TrayShown {
  std::string status;
  std::string detail;  // may be empty; the menu then hides the line
  std::string toggle;
  TrayLook look = TrayLook::kOff;
  bool enabled = false;

  bool operator==(const TrayShown&) const = default;
};

// Menu item ids, in menu order (separators between detail/toggle, toggle/open, diagnostics/quit).
inline constexpr const char* kTrayStatus = "status";
inline constexpr const char* kTrayDetail = "detail";
inline constexpr const char* kTrayToggle = "toggle";
inline constexpr const char* kTrayOpen = "open";
inline constexpr const char* kTrayDiagnostics = "diagnostics";
inline constexpr const char* kTrayQuit = "quit";

struct TrayMenuItem {
  const char* id;  // nullptr for a separator
  const char* text;
  bool enabled;
};
// The menu as built at start, in order.
const std::vector<TrayMenuItem>& tray_menu();

// The decision table: what a Snapshot looks like in the tray.
TrayShown tray_shown(const Snapshot& snapshot);

// The tray as the platform draws it. Calls may come from any thread; an implementation hands
// them to the main loop in order.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void set_item_text(const char* id, const std::string& text) = 0;
  virtual void set_toggle_enabled(bool enabled) = 0;
  virtual void set_look(TrayLook look) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

// Holds what the tray showed last so that a publish with nothing new costs one comparison.
class TrayItems {
 public:
  explicit TrayItems(std::shared_ptr<TrayView> view) : view_(std::move(view)) {}

  // Shows published Snapshot number `sequence`; one numbered below the last shown came late
  // and changes nothing.
  void update_tray(uint64_t sequence, const Snapshot& snapshot);
  std::optional<TrayShown> last_shown();

 private:
  std::shared_ptr<TrayView> view_;
  Mutex mu_;  // taken alone; the view only posts its work to the main loop
  uint64_t last_sequence_ TV_GUARDED_BY(mu_) = 0;
  std::optional<TrayShown> last_ TV_GUARDED_BY(mu_);
};

// size x size RGBA pixels (row-major, 4 bytes a pixel) of each look's icon, drawn at the size
// it is shown at: 32 is the icon's own, and a panel asks for the others (16 to 48 at scale 1,
// twice that on a screen of scale 2).
inline constexpr int kTrayIconSize = 32;
inline constexpr int kTrayIconSizes[] = {16, 22, 24, 32, 48, 64, 96, 128};
std::vector<uint8_t> tray_icon_rgba(TrayLook look, int size = kTrayIconSize);

}  // namespace tavilon
