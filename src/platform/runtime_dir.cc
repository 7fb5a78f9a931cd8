#include "platform/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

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

// Makes each missing folder of `path` (0700, as a user's own cache is made); the last one is
// checked by private_folder.
void make_parents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

// Without a session's runtime folder: one in this user's cache. Never a name in a folder all
// users share (/tmp), where another account could make it first and stop every start.
Result<std::string> fallback_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base;
  if (cache && *cache == '/') {
    base = cache;
  } else if (auto home = home_folder()) {
    base = *home + "/.cache";
  } else {
    return Error{"no runtime folder: XDG_RUNTIME_DIR is unset and the home folder is unknown"};
  }
  const std::string dir = base + "/" + kAppId + "/run";
  make_parents(dir);
  return dir;
}

}  // namespace

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home);
  struct passwd entry;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

bool is_openable_address(std::string_view uri) {
  constexpr std::string_view kHttps = "https://";
  return (uri.size() > kHttps.size() && uri.substr(0, kHttps.size()) == kHttps) ||
         uri == kCaptiveProbeAddress;
}

Result<std::string> runtime_dir(std::string_view sub) {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (base && *base == '/') {
    dir = std::string(base) + "/" + kAppId;
  } else {
    auto fallback = fallback_dir();
    if (!fallback.ok()) return Error{fallback.error()};
    dir = std::move(*fallback);
  }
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
  const auto home = home_folder();
  if (!home) {
    return Error{
        "Tavilon can't find its data folder: XDG_DATA_HOME and HOME are unset, and this account "
        "has no home folder"};
  }
  return *home + "/.local/share/" + kAppId;
}

}  // namespace tavilon
