/*
 * Chooses how a notification names the program's icon. It uses the theme name when an icon of that
 * name is installed under a desktop data folder. Otherwise it uses a file URI to an SVG found
 * beside the executable or in the icon folder relative to it.
 */
#include "platform/linux/app_icon.h"

#include <glib.h>

#include <filesystem>

#include "platform/linux/gobject_ref.h"
#include "platform/runtime_dir.h"

// Where an installed program's icon lives, relative to its own folder; the build sets it from
// the install folders.
#ifndef TAVILON_ICON_DIR
#define TAVILON_ICON_DIR "../share/icons/hicolor/scalable/apps"
#endif

namespace tavilon {

namespace {

// SVG is tried before PNG; either counts.
constexpr const char* kIconKinds[] = {".svg", ".png"};

bool regular_file(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

bool in_folder(const std::string& folder, std::string_view name) {
  for (const char* kind : kIconKinds) {
    if (regular_file(folder + "/" + std::string(name) + kind)) return true;
  }
  return false;
}

}  // namespace

// Pixmaps first, then every size folder under icons/hicolor; an unopenable hicolor folder is
// skipped.
bool icon_installed(std::string_view name, const std::vector<std::string>& data_dirs) {
  for (const std::string& dir : data_dirs) {
    if (in_folder(dir + "/pixmaps", name)) return true;
    const std::string hicolor = dir + "/icons/hicolor";
    GDir* sizes = g_dir_open(hicolor.c_str(), 0, nullptr);
    if (!sizes) continue;
    bool found = false;
    while (const gchar* size = g_dir_read_name(sizes)) {
      // The assignment keeps the match for the check after the folder handle is closed.
      if ((found = in_folder(hicolor + "/" + size + "/apps", name))) break;
    }
    g_dir_close(sizes);
    if (found) return true;
  }
  return false;
}

std::vector<std::string> desktop_data_dirs() {
  std::vector<std::string> out = {g_get_user_data_dir()};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) out.push_back(*dir);
  return out;
}

std::optional<std::string> logo_file() {
  std::error_code ignored;
  const std::filesystem::path folder =
      std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
  // An unreadable link gives an empty path, whose parent is empty too.
  if (folder.empty()) return std::nullopt;
  const std::string file = std::string(kAppId) + ".svg";
  for (const std::filesystem::path& path :
       {folder / file, (folder / TAVILON_ICON_DIR / file).lexically_normal()}) {
    if (regular_file(path)) return path.string();
  }
  return std::nullopt;
}

NotificationIcon notification_icon(std::string_view name, bool installed,
                                   const std::optional<std::string>& logo) {
  // With no logo file, the name is used even when not installed.
  if (installed || !logo) return {std::string(name), ""};
  return {"", take_string(g_filename_to_uri(logo->c_str(), nullptr, nullptr))};
}

}  // namespace tavilon
