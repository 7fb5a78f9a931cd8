#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace tavilon {
namespace {

constexpr size_t kMaxProcesses = 32768;
constexpr size_t kMaxArgsBytes = 4096;
// A VPN's tun is among its first few files; a program with thousands open is not looked
// through to its end.
constexpr size_t kMaxFiles = 4096;
constexpr size_t kMaxSmallFile = 4096;

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

class Dir {
 public:
  explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool ok() const { return dir_ != nullptr; }
  const dirent* next() { return ::readdir(dir_); }

 private:
  DIR* dir_;
};

// At most `limit` bytes of a file; nothing when it cannot be opened.
std::optional<std::string> read_head(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    const ssize_t n = ::read(fd, text.data() + used, limit - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

std::optional<std::string> read_link(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

std::string file_name_of(std::string path) {
  // The command name is cut at 15 bytes; the executable's own name is not.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return replace_invalid_utf8(path.substr(path.rfind('/') + 1));
}

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

// The fourth field of /proc/PID/stat, after the command name in parentheses (which may
// itself hold parentheses and blanks).
int parent_of(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return std::atoi(stat.c_str() + close + 4);
}

// The command name in a stat line, the same as the comm file's: between the first "(" and the
// last ")".
std::string name_of(const std::string& stat) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return stat.substr(open + 1, close - open - 1);
}

// The link name of a tun file's "iff:" line.
std::optional<std::string> tun_link(std::string_view fdinfo) {
  while (!fdinfo.empty()) {
    const size_t end = fdinfo.find('\n');
    std::string_view line = fdinfo.substr(0, end);
    if (line.substr(0, 4) == "iff:") {
      line.remove_prefix(4);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      if (!line.empty()) return std::string(line);
    }
    if (end == std::string_view::npos) break;
    fdinfo.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<Process> read_processes() {
  std::vector<Process> processes;
  Dir proc("/proc");
  if (!proc.ok()) return processes;
  while (const dirent* entry = proc.next()) {
    if (processes.size() == kMaxProcesses) break;
    if (!all_digits(entry->d_name)) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    Process p;
    p.pid = std::atoi(entry->d_name);
    // The stat line names the command too, so the comm file is not read as well.
    if (auto stat = read_head(dir + "/stat", kMaxSmallFile)) {
      p.name = replace_invalid_utf8(name_of(*stat));
      p.parent = parent_of(*stat);
    }
    if (auto exe = read_link(dir + "/exe")) p.file_name = file_name_of(std::move(*exe));
    if (auto cmdline = read_head(dir + "/cmdline", kMaxArgsBytes)) p.args = split_args(*cmdline);
    // A process that ended between the listing and the reads leaves nothing to go by.
    if (p.name.empty() && p.file_name.empty()) continue;
    processes.push_back(std::move(p));
  }
  return processes;
}

std::vector<std::string> read_process_names() {
  std::vector<std::string> names;
  for (Process& p : read_processes()) {
    if (!p.name.empty()) names.push_back(std::move(p.name));
    if (!p.file_name.empty()) names.push_back(std::move(p.file_name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::vector<std::string>> read_held_links(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Dir files(dir + "/fd");
  if (!files.ok()) return std::nullopt;
  std::vector<std::string> links;
  // A process in another network namespace (a container's) holds that namespace's links,
  // whose names may be those of ours.
  const auto theirs = read_link(dir + "/ns/net");
  if (!theirs) return std::nullopt;
  const auto ours = read_link("/proc/thread-self/ns/net");
  if (ours && theirs != ours) return links;
  size_t seen = 0;
  while (const dirent* entry = files.next()) {
    if (!all_digits(entry->d_name)) continue;
    if (++seen > kMaxFiles) break;
    const auto target = read_link(dir + "/fd/" + entry->d_name);
    if (!target || *target != "/dev/net/tun") continue;
    const auto info = read_head(dir + "/fdinfo/" + entry->d_name, kMaxSmallFile);
    if (!info) continue;
    if (auto link = tun_link(*info)) links.push_back(std::move(*link));
  }
  return links;
}

std::optional<int> read_ppp_pid(const std::string& link) {
  if (link.empty() || link.find('/') != std::string::npos || link[0] == '.') return std::nullopt;
  // pppd 2.4 writes its records in /var/run, pppd 2.5 in a folder of its own there.
  for (const char* folder : {"/var/run/", "/var/run/pppd/"}) {
    const auto text = read_head(folder + link + ".pid", 64);
    if (!text) continue;
    const int pid = std::atoi(text->c_str());
    if (pid > 0) return pid;
  }
  return std::nullopt;
}

}  // namespace tavilon
