/*
 * Carries out the commands that finish at once: quitting, hiding the window, waking the monitor,
 * reading and clearing the event log, exporting it to a file, and switching start at login. An
 * export copies the snapshot and takes up to kExportLimit events. It renders them as text with
 * local times and follows any chain of symbolic links at the destination. It then hands the final
 * path to replace_file. Replies are JSON text, where "null" means the command finished with
 * nothing to report.
 */
#include "commands/quick.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/engine.h"
#include "platform/replace_file.h"

namespace tavilon {

namespace {

// Caps how many events the store is asked for when exporting, so an export holds at most this many
// entry lines.
constexpr int64_t kExportLimit = 5000;

// Formats `t` as local wall-clock time. With `with_zone` it appends the UTC offset as +HH:MM or
// -HH:MM, plus :SS only when the offset has leftover seconds. Returns empty text when the
// conversion or formatting fails.
std::string local_time_text(std::time_t t, bool with_zone) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  if (std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm) == 0) return "";
  std::string out = buf;
  if (with_zone) {
    // tm_gmtoff counts seconds east of UTC. For example, -16200 gives a magnitude of 16200, then
    // 16200 / 3600 = 4 hours and 16200 / 60 % 60 = 30 minutes, which prints " -04:30".
    const long offset = tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    out += fmt::format(" {}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                       magnitude / 60 % 60);
    if (magnitude % 60 != 0) out += fmt::format(":{:02}", magnitude % 60);
  }
  return out;
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127, which are negative
  // in a signed char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Seconds of a Unix-milliseconds stamp, floored toward the earlier second.
std::time_t floor_seconds(int64_t ms) {
  int64_t s = ms / 1000;
  // Integer division truncates toward zero, so a negative stamp with a remainder needs one more
  // step down. For example, -1500 gives s = -1 and remainder -500, and s becomes -2.
  if (ms % 1000 < 0) --s;
  return static_cast<std::time_t>(s);
}

// Where a write to `path` lands: the file at the end of its chain of links, which need not
// exist yet. Replacing the link itself would leave the file it names with the old export.
Result<std::filesystem::path> write_target(std::filesystem::path path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  // Allows kMaxLinks + 1 lookups. A longer chain, or a loop of links, ends in the ELOOP error
  // text.
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      // A missing final target is a valid answer, because the write creates it. Any other lstat
      // failure is returned as its errno text.
      if (errno == ENOENT) return path;
      return Error{std::strerror(errno)};
    }
    // Anything that is not a link is returned as it stands, whatever its type.
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return Error{std::strerror(error.value())};
    // A relative link target counts from the link's own directory, not the working directory. For
    // example, /a/b pointing to c resolves to /a/c.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return Error{std::strerror(ELOOP)};
}

}  // namespace

CommandReply cmd_quit(DesktopControls& desktop) {
  desktop.quit();
  return std::string("null");
}

CommandReply cmd_hide_window(DesktopControls& desktop) {
  desktop.hide_main_window();
  return std::string("null");
}

CommandReply cmd_refresh(Engine& engine) {
  wake_monitor(engine);
  return std::string("null");
}

CommandReply cmd_get_snapshot(Engine& engine) { return snapshot_for_page(engine); }

CommandReply cmd_get_events(Engine& engine, int64_t limit) {
  std::string out;
  serialize_log_events(query_events(engine, limit), out);
  return out;
}

std::string build_log_export(const Snapshot& s, const std::vector<LogEvent>& events,
                             std::time_t now) {
  std::string out =
      fmt::format("Tavilon {} on {}\nTailscale {} ({})\nMode: {}\nExported: {}\n\n", s.app_version,
                  s.platform, s.tailscale.version, s.tailscale.backend_state,
                  fmt_mode_debug(s.mode), local_time_text(now, true));
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    // The {:<5} field pads the upper-cased level to at least five characters so messages line up;
    // a longer level pushes its message right.
    out += fmt::format("{}  {:<5}  {}\n", local_time_text(floor_seconds(it->ts), false),
                       upper(it->level), it->message);
  }
  return out;
}

Result<void> write_file_atomically(const std::string& path, const std::string& text) {
  // Resolving first makes replace_file act on the file the link names, so the link itself is left
  // in place. A resolving error is passed on as its text.
  auto resolved = write_target(path);
  if (!resolved.ok()) return Error{resolved.error()};
  return replace_file(*resolved, text);
}

CommandReply cmd_export_logs(Engine& engine, const std::string& path) {
  const Snapshot snapshot = copy_snapshot(engine);
  // The clock is read after the snapshot and events are taken, so the "Exported" time is never
  // earlier than the data it heads.
  const std::string text =
      build_log_export(snapshot, query_events(engine, kExportLimit), std::time(nullptr));
  return null_or_error(write_file_atomically(path, text));
}

CommandReply cmd_clear_events(Engine& engine) {
  (void)clear_events(engine);
  return std::string("null");
}

CommandReply cmd_set_autostart(Engine& engine, DesktopControls& desktop, bool enabled) {
  if (auto set = desktop.set_autostart(enabled); !set.ok()) return Error{set.error()};
  auto read_back = desktop.autostart_enabled();
  // When reading the setting back fails, the requested value is used, so the log line, the
  // snapshot and the reply still agree with each other.
  const bool now_on = read_back.ok() ? *read_back : enabled;
  log_event(engine, "info",
            now_on ? "Tavilon will open when you log in." : "Tavilon won't open at login.");
  publish(engine, [now_on](Snapshot& s) { s.autostart = now_on; });
  // The reply is the state read back as a JSON boolean, which can differ from `enabled` when the
  // desktop did not keep the change.
  return std::string(now_on ? "true" : "false");
}

}  // namespace tavilon
