// Start at login: an XDG autostart entry that launches the program with "--hidden".
#pragma once

#include <string>

#include "app/result.h"

namespace tavilon {

class Autostart {
 public:
  // `config_home` is $XDG_CONFIG_HOME (or ~/.config); `exe` the program's absolute path.
  Autostart(std::string config_home, std::string exe);

  Result<void> set_enabled(bool enabled);
  Result<bool> is_enabled() const;
  const std::string& entry_path() const { return path_; }

  // For the running program: the user's config folder and /proc/self/exe.
  static Autostart for_this_program();

 private:
  std::string folder_;
  std::string path_;
  std::string exe_;
};

// The Exec= value for a path: quoted and escaped as desktop entries require.
std::string desktop_exec_quote(const std::string& path);

}  // namespace tavilon
