// Finding the Tailscale command-line tool and running one invocation of it as a child
// process under a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locks/thread_safety.h"
#include "records/result.h"

namespace tavilon {

// What one finished invocation produced. The runner never judges the exit code.
struct CliOutput {
  uint32_t exit_code = 0;   // 128 + signal number when the child was ended by a signal
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD; not trimmed
  std::string stderr_text;
};

// The last tool path found, shared by everything that runs the tool (the Engine owns one).
struct ToolPathCache {
  Mutex mutex;  // taken alone, around one search
  std::optional<std::filesystem::path> path TV_GUARDED_BY(mutex);
};

// Reads one environment variable; no value when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_env(std::string_view name);

// Linux search order: TAVILON_TAILSCALE (when set and valid UTF-8), /usr/bin/tailscale,
// /usr/local/bin/tailscale, then "<dir>/tailscale" for each absolute PATH entry.
std::vector<std::filesystem::path> linux_tool_candidates(const EnvLookup& env);

// A regular file (links followed) with an execute bit set.
bool is_runnable_file(const std::filesystem::path& path);

// The first runnable candidate of the process's environment.
std::optional<std::filesystem::path> find_tailscale_exe();

// The cached path while it still names a runnable file, else a fresh search (cached, found or
// not). Holds the cache's mutex throughout.
std::optional<std::filesystem::path> resolve_tailscale_path(ToolPathCache& cache);

// How one run of a child process went: its outputs as bytes, or where it was cut short.
struct ChildRun {
  enum class End { kExited, kNotStarted, kTimedOut, kTooMuchOutput, kFailed };
  End end = End::kExited;
  std::string error;       // the system's reason, for kNotStarted and kFailed
  uint32_t exit_code = 0;  // kExited: 128 + signal number when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `program` with `args` (see ChildProcess::spawn for `input`) and blocks the calling
// thread until the child exits and both of its pipes end. The child and its process group are
// killed and reaped when `limit` passes or the two outputs together would pass `max_output`
// bytes, however fast the child writes: the call ends soon after the limit at the latest, and
// never holds more than `max_output` bytes.
ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::optional<std::string_view> input, std::chrono::milliseconds limit,
                   size_t max_output);

// The tool's run: run_child without input, both outputs together capped at 256 MB. Errors:
// "could not start {}", "Tailscale did not answer within {}s (tailscale {})", "Tailscale's
// answer was larger than 256 MB (tailscale {})", or the system's error text.
Result<CliOutput> run_tailscale_cli(const std::filesystem::path& tool,
                                    const std::vector<std::string>& args,
                                    std::chrono::seconds limit);

// One clean error text from a failed invocation's output: stderr unless blank, else stdout;
// log time stamps cut, blank lines dropped. May be empty.
std::string extract_cli_error_text(const CliOutput& out);

// The Windows tool search, kept as pure text rules. Only Windows searches this way; in this
// Linux program only the tests reach it, so the rules stay written and tested beside the
// Linux search above.
// Splits PATH at ';' outside double quotes; quotes toggle and are removed; empties kept.
std::vector<std::string> split_windows_path_list(std::string_view path_list);
// Joins with '\' unless `dir` is empty, a bare drive ("C:"), or ends with '\' or '/'.
std::string join_windows_path(std::string_view dir, std::string_view name);
// TAVILON_TAILSCALE, ProgramFiles / ProgramW6432 / ProgramFiles(x86) + Tailscale\tailscale.exe,
// C:\Program Files\Tailscale\tailscale.exe, then each PATH entry + tailscale.exe.
std::vector<std::string> windows_tool_candidates(const EnvLookup& env);

}  // namespace tavilon
