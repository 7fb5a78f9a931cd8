// What the commands that set up Tailscale need of the desktop: opening an address in the
// browser and a file as a double-click would.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "commands/desktop_controls.h"
#include "records/result.h"

namespace tavilon {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `uri` with the system's default handler; the commands pass https: addresses only.
  virtual Result<void> open_uri(const std::string& uri) = 0;
  // Opens the file at `path` with the system's default handler (starts an installer).
  virtual Result<void> open_file(const std::filesystem::path& path) = 0;
};

// The opener of the desktop behind `desktop`: the desktop itself when it is also an Opener (which
// must outlive the commands' context), else one that refuses every request.
std::shared_ptr<Opener> opener_for(DesktopControls& desktop);

}  // namespace tavilon
