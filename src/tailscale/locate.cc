/*
 * Lists and checks the places the Tailscale tool may be installed, on Linux and on Windows. On
 * Linux, linux_tool_candidates gives the paths in the order they are tried, find_tailscale_exe
 * takes the first that is a regular file with an execute bit, and resolve_tailscale_path keeps the
 * answer in a cache shared under its mutex. The Windows functions only build candidate strings;
 * nothing here checks them.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "json/writer.h"
#include "tailscale/runner.h"

namespace tavilon {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::filesystem::path> linux_tool_candidates(const EnvLookup& env) {
  std::vector<std::filesystem::path> out;
  // The override is tried before every standard place, and it is dropped entirely when it is not
  // valid UTF-8.
  if (std::optional<std::string> own = env("TAVILON_TAILSCALE"); own && is_valid_utf8(*own)) {
    out.emplace_back(*own);
  }
  out.emplace_back("/usr/bin/tailscale");
  out.emplace_back("/usr/local/bin/tailscale");
  if (std::optional<std::string> path = env("PATH")) {
    // Empty and relative entries would make the current folder decide which program runs.
    std::string_view rest = *path;
    // For example, PATH "/bin::usr/bin:/opt" adds "/bin/tailscale" and "/opt/tailscale"; the empty
    // entry and "usr/bin" are skipped.
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') {
        out.push_back(std::filesystem::path(entry) / "tailscale");
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

bool is_runnable_file(const std::filesystem::path& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any one of the owner, group or other execute bits is enough; whether this user may actually
  // run the file is not checked.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> find_tailscale_exe() {
  for (const std::filesystem::path& candidate : linux_tool_candidates(process_env)) {
    if (is_runnable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_tailscale_path(ToolPathCache& cache) {
  MutexLock lock(cache.mutex);
  // A cached path is reused only while it still passes is_runnable_file. A failed search is cached
  // as no value, so the next call searches again.
  if (cache.path && is_runnable_file(*cache.path)) return cache.path;
  cache.path = find_tailscale_exe();
  return cache.path;
}

// Quotes only toggle whether ';' splits, and they are dropped; for example, `a;"b;c";` gives "a",
// "b;c" and "".
std::vector<std::string> split_windows_path_list(std::string_view path_list) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (const char c : path_list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

std::string join_windows_path(std::string_view dir, std::string_view name) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // A bare drive gets no separator, so "C:" gives "C:tailscale.exe"; "C:\Tools" gives
  // "C:\Tools\tailscale.exe".
  const bool bare_drive = dir.size() == 2 && is_letter(dir[0]) && dir[1] == ':';
  std::string out(dir);
  if (!dir.empty() && !bare_drive && dir.back() != '\\' && dir.back() != '/') out += '\\';
  out.append(name);
  return out;
}

std::vector<std::string> windows_tool_candidates(const EnvLookup& env) {
  std::vector<std::string> out;
  if (std::optional<std::string> own = env("TAVILON_TAILSCALE")) out.push_back(*own);
  for (const char* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (std::optional<std::string> dir = env(name)) {
      out.push_back(join_windows_path(join_windows_path(*dir, "Tailscale"), "tailscale.exe"));
    }
  }
  out.emplace_back("C:\\Program Files\\Tailscale\\tailscale.exe");
  if (std::optional<std::string> path = env("PATH")) {
    for (const std::string& entry : split_windows_path_list(*path)) {
      out.push_back(join_windows_path(entry, "tailscale.exe"));
    }
  }
  return out;
}

}  // namespace tavilon
