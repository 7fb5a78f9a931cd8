#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/desktop.h"

namespace tavilon {

namespace {

Result<void> private_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{path + ": " + std::strerror(errno)};
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Error{path + ": " + std::strerror(errno)};
  // Someone else's folder, or a link planted in its place, is not ours to use.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return Error{path + ": not a private folder"};
  }
  return {};
}

}  // namespace

bool is_openable_address(std::string_view uri) {
  constexpr std::string_view kHttps = "https://";
  return (uri.size() > kHttps.size() && uri.substr(0, kHttps.size()) == kHttps) ||
         uri == kCaptiveProbeAddress;
}

Result<std::string> runtime_dir(std::string_view sub) {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = base && *base == '/'
                        ? std::string(base) + "/" + kAppId
                        : "/tmp/" + std::string(kAppId) + "-" + std::to_string(getuid());
  if (auto r = private_folder(dir); !r.ok()) return Error{r.error()};
  if (sub.empty()) return dir;
  dir += "/";
  dir += sub;
  if (auto r = private_folder(dir); !r.ok()) return Error{r.error()};
  return dir;
}

}  // namespace tavilon

namespace tavilon {

Result<std::string> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/" + kAppId;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return Error{"cannot find the application data folder"};
  return std::string(home) + "/.local/share/" + kAppId;
}

}  // namespace tavilon
