/*
 * Gives the commands an opener: the desktop object itself when its type also derives from Opener,
 * or else an object whose two requests each fail with one fixed message.
 */
#include "commands/opener.h"

namespace tavilon {

namespace {

class NoOpener final : public Opener {
 public:
  Result<void> open_uri(const std::string&) override { return Error{kNothingToOpenWith}; }
  Result<void> open_file(const std::filesystem::path&) override {
    return Error{kNothingToOpenWith};
  }

 private:
  static constexpr const char* kNothingToOpenWith = "There's no desktop here to open it with.";
};

}  // namespace

std::shared_ptr<Opener> opener_for(DesktopControls& desktop) {
  // The aliasing constructor pairs the pointer with an empty owner, so dropping the last copy
  // never deletes the desktop.
  if (auto* opener = dynamic_cast<Opener*>(&desktop)) {
    // Not owned: the desktop outlives the context.
    return std::shared_ptr<Opener>(std::shared_ptr<Opener>(), opener);
  }
  return std::make_shared<NoOpener>();
}

}  // namespace tavilon
