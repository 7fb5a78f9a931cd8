#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/replace_file.h"
#include "platform/runtime_dir.h"

namespace tavilon {

namespace {

std::string errno_text(const std::string& path) { return path + ": " + std::strerror(errno); }

// Empty when there is no home folder to find it in.
std::string user_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return xdg;
  const auto home = home_folder();
  return home ? *home + "/.config" : "";
}

// Replaces `path` with `text` in one step, so a reader sees the old entry or the new one.
Result<void> write_file(const std::string& path, const std::string& text) {
  if (auto replaced = replace_file(path, text); !replaced)
    return Error{path + ": " + replaced.error()};
  return {};
}

constexpr char kNoHome[] =
    "no folder for the autostart entry: XDG_CONFIG_HOME and HOME are unset, "
    "and this account has no home folder";

}  // namespace

std::string program_path_from_link(std::string link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted) && access(link.c_str(), F_OK) != 0) {
    link.resize(link.size() - kDeleted.size());
  }
  return link;
}

std::string desktop_exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  // Inside a quoted argument a backslash is written twice (once for the key-file reader, once
  // for the argument quoting), hence the doubled escapes above.
  return out + "\"";
}

Autostart::Autostart(std::string config_home, std::string exe)
    : folder_(config_home.empty() ? "" : config_home + "/autostart"),
      path_(folder_.empty() ? "" : folder_ + "/io.tavilon.Tavilon.desktop"),
      exe_(std::move(exe)) {}

Autostart Autostart::for_this_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return Autostart(user_config_home(), ec ? "tavilon" : program_path_from_link(exe.string()));
}

Result<void> Autostart::set_enabled(bool enabled) {
  if (path_.empty()) return Error{kNoHome};
  if (!enabled) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return Error{errno_text(path_)};
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return Error{folder_ + ": " + ec.message()};
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Tavilon\n"
        << "Comment=Send your internet traffic through your own gateway\n"
        << exec_line() << "\n"
        << "Icon=io.tavilon.Tavilon\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return write_file(path_, entry.str());
}

std::string Autostart::exec_line() const {
  return "Exec=" + desktop_exec_quote(exe_) + " --hidden";
}

Result<bool> Autostart::refresh() {
  // Only a path that holds a program is worth pointing at.
  if (!exe_.starts_with('/') || access(exe_.c_str(), X_OK) != 0) return is_enabled();
  std::ifstream in(path_);
  if (!in) return is_enabled();
  const std::string want = exec_line();
  std::string text, line;
  bool changed = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=") && line != want) {
      line = want;
      changed = true;
    }
    text += line + "\n";
  }
  in.close();
  if (changed) (void)write_file(path_, text);
  return is_enabled();
}

Result<bool> Autostart::is_enabled() const {
  if (path_.empty()) return Error{kNoHome};
  std::ifstream in(path_);
  if (!in) {
    if (errno == ENOENT) return false;
    return Error{errno_text(path_)};
  }
  // An entry the user switched off in the desktop's settings counts as off.
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace tavilon
