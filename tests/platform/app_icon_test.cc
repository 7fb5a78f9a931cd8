#include "platform/linux/app_icon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Where an icon theme looks for the program's icon, as a notification server or a window list
// would: a file planted in one of two data folders.
TEST(AppIconTest, AnIconIsInstalledWhereAThemeFindsIt) {
  const struct {
    const char* what;
    const char* planted;  // under the second data folder; "" for none
    bool installed;
  } rows[] = {
      {"scalable, in hicolor", "icons/hicolor/scalable/apps/io.tavilon.Tavilon.svg", true},
      {"one size, in hicolor", "icons/hicolor/48x48/apps/io.tavilon.Tavilon.png", true},
      {"the old pixmaps folder", "pixmaps/io.tavilon.Tavilon.png", true},
      {"another theme only", "icons/Adwaita/48x48/apps/io.tavilon.Tavilon.png", false},
      {"another program's", "icons/hicolor/scalable/apps/io.tavilon.Other.svg", false},
      {"not an application's", "icons/hicolor/scalable/places/io.tavilon.Tavilon.svg", false},
      {"nowhere", "", false},
  };
  for (const auto& row : rows) {
    TempDir user, system;
    if (*row.planted) {
      fs::create_directories((system.path() / row.planted).parent_path());
      system.write(row.planted, "<svg/>");
    }
    EXPECT_EQ(icon_installed("io.tavilon.Tavilon",
                             {user.path(), system.path() / "missing", system.path()}),
              row.installed)
        << row.what;
  }
  // A folder of the icon's name is no icon.
  TempDir odd;
  fs::create_directories(odd.path() / "icons/hicolor/scalable/apps/io.tavilon.Tavilon.svg");
  EXPECT_FALSE(icon_installed("io.tavilon.Tavilon", {odd.path()}));
}

TEST(AppIconTest, ANotificationCarriesTheLogoWhereNoThemeHasTheIcon) {
  const std::optional<std::string> logo = "/opt/Tavilon App/io.tavilon.Tavilon.svg";
  const struct {
    bool installed;
    std::optional<std::string> logo;
    NotificationIcon want;
  } rows[] = {
      {true, logo, {"io.tavilon.Tavilon", ""}},
      {false, logo, {"", "file:///opt/Tavilon%20App/io.tavilon.Tavilon.svg"}},
      // Nothing better to send.
      {false, std::nullopt, {"io.tavilon.Tavilon", ""}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(notification_icon("io.tavilon.Tavilon", row.installed, row.logo), row.want)
        << row.installed << " " << row.logo.value_or("-");
  }
}

}  // namespace
}  // namespace tavilon
