// The program's private folder for files that live only while the user is logged in: the
// single-instance lock and socket (and, in a test build, the tray's state for the tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace tavilon {

inline constexpr const char* kAppId = "io.tavilon.Tavilon";

// $XDG_RUNTIME_DIR/io.tavilon.Tavilon[/sub], created 0700 when missing and refused when it is
// not a folder of this user's only. Without XDG_RUNTIME_DIR: io.tavilon.Tavilon/run in the
// user's cache ($XDG_CACHE_HOME, or ~/.cache), which no other account can make first.
Result<std::string> runtime_dir(std::string_view sub = {});

}  // namespace tavilon

namespace tavilon {

// The user's home folder: HOME, or the account's entry in the password database when HOME is
// unset or not absolute. The one rule for every folder found from the home (data, runtime,
// autostart).
std::optional<std::string> home_folder();

// Where the database lives: $XDG_DATA_HOME/io.tavilon.Tavilon (or ~/.local/share/…). The
// folder itself is not created here.
Result<std::string> app_data_dir();

}  // namespace tavilon
