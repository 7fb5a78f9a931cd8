// The commands answered at once on the main loop: they read or write local state only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "commands/desktop_controls.h"
#include "commands/dispatcher.h"
#include "records/snapshot.h"
#include "store/store.h"

namespace tavilon {

CommandReply cmd_quit(DesktopControls& desktop);
CommandReply cmd_hide_window(DesktopControls& desktop);
CommandReply cmd_refresh(Engine& engine);
CommandReply cmd_get_snapshot(Engine& engine);
CommandReply cmd_get_events(Engine& engine, int64_t limit);
CommandReply cmd_export_logs(Engine& engine, const std::string& path);
CommandReply cmd_clear_events(Engine& engine);
CommandReply cmd_set_autostart(Engine& engine, DesktopControls& desktop, bool enabled);

// The export's text: a header of four lines and a blank line, then one line per entry, oldest
// first. `events` come newest first, as the store gives them; times are shown in local time.
std::string build_log_export(const Snapshot& snapshot, const std::vector<LogEvent>& events,
                             std::time_t now);

// Writes `text` to `path` whole or not at all: a fresh temporary file beside the file it names,
// then a rename. A link at `path` is followed and stays; the file replaced keeps its permissions.
Result<void> write_file_atomically(const std::string& path, const std::string& text);

}  // namespace tavilon
