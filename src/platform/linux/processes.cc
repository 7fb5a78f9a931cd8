#include "platform/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

#include "json/writer.h"

namespace tavilon {
namespace {

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

void add_name(std::vector<std::string>& names, std::string name) {
  if (!name.empty()) names.push_back(replace_invalid_utf8(name));
}

}  // namespace

std::vector<std::string> read_process_names() {
  std::vector<std::string> names;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return names;
  while (const dirent* entry = ::readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) add_name(names, std::move(name));
    // The command name is cut at 15 bytes; the executable's own name is not.
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string path(target, static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() &&
          path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
      }
      add_name(names, path.substr(path.rfind('/') + 1));
    }
  }
  ::closedir(proc);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace tavilon
