// Start at login: an XDG autostart entry that launches the program with "--hidden".
#pragma once

#include <string>

#include "records/result.h"

namespace tavilon {

class Autostart {
 public:
  // `config_home` is $XDG_CONFIG_HOME (or ~/.config; empty where there is no home, and then
  // every call fails); `exe` the program's absolute path.
  Autostart(std::string config_home, std::string exe);

  Result<void> set_enabled(bool enabled);
  Result<bool> is_enabled() const;
  // is_enabled(), after pointing an entry that names another path (the program moved, or was
  // installed after running from its build folder) at this program. The rest of the entry,
  // such as the desktop's own switch, is kept; a failed rewrite leaves the entry as it was.
  Result<bool> refresh();
  const std::string& entry_path() const { return path_; }

  // For the running program: the user's config folder and /proc/self/exe.
  static Autostart for_this_program();

 private:
  std::string exec_line() const;

  std::string folder_;
  std::string path_;
  std::string exe_;
};

// The program's path from the /proc/self/exe link. A program replaced on disk while it runs
// (an upgrade) reads as "<path> (deleted)", and <path> then names its successor.
std::string program_path_from_link(std::string link);

// The Exec= value for a path: quoted and escaped as desktop entries require.
std::string desktop_exec_quote(const std::string& path);

}  // namespace tavilon
