// The program's own logo, for what the desktop draws of it: the window's icon and the image of
// its notifications. A program run from its build folder has no icon in any theme, so these
// take the logo's file itself where a theme does not have it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavilon {

// Whether an icon theme in one of `data_dirs` has the icon `name`: in hicolor, which every theme
// falls back to, at any size, or in the old pixmaps folder.
bool icon_installed(std::string_view name, const std::vector<std::string>& data_dirs);

// The user's data folder and the system's, in the order a desktop searches them.
std::vector<std::string> desktop_data_dirs();

// The logo's file: beside the program in its build folder, or where the installed tree keeps
// the program's icon; none when neither is there.
std::optional<std::string> logo_file();

// How a notification shows the program: by the icon's name where a theme has it, and by the
// logo's file (a file:// address) where not.
struct NotificationIcon {
  std::string name;
  std::string image_path;

  bool operator==(const NotificationIcon&) const = default;
};
NotificationIcon notification_icon(std::string_view name, bool installed,
                                   const std::optional<std::string>& logo);

}  // namespace tavilon
