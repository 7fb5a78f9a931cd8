// Finding the Tailscale command-line tool and running one invocation of it as a child
// process under a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "locks/thread_safety.h"
#include "records/result.h"
#include "tailscale/output_bytes.h"

namespace tavilon {

// What one finished invocation produced. The runner never judges the exit code.
struct CliOutput {
  uint32_t exit_code = 0;   // 128 + signal number when the child was ended by a signal
  OutputBytes stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD; not trimmed
  std::string stderr_text;
  // Standard error went on past what the runner keeps of it: what follows the last line end of
  // stderr_text is a line cut short (at a character's start).
  bool stderr_cut = false;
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
  // kOutOfMemory: the memory for the outputs could not be had.
  enum class End { kExited, kNotStarted, kTimedOut, kTooMuchOutput, kOutOfMemory, kFailed };
  End end = End::kExited;
  std::string error;       // the system's reason, for kNotStarted and kFailed
  uint32_t exit_code = 0;  // kExited: 128 + signal number when a signal ended it
  OutputBytes stdout_bytes;
  std::string stderr_bytes;  // its first 64 KiB: it only ever makes an error text
};

// Runs `program` with `args` (see ChildProcess::spawn for `input`) and blocks the calling
// thread until the child exits and both of its pipes end. The child and its process group are
// killed and reaped when `limit` passes or the two outputs together would pass `max_output`
// bytes, however fast the child writes: the call ends soon after the limit at the latest, and
// never holds more than `max_output` bytes. A run cut short keeps nothing of what it read; one
// whose memory runs out ends as kOutOfMemory, its child killed and reaped all the same.
ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::optional<std::string_view> input, std::chrono::milliseconds limit,
                   size_t max_output);

// What one run of the tool may say, both outputs together. The largest answer is a status, at
// about 2 KB a peer: the most peers a status may list (kMostPeers, 20,000) print about 40 MB,
// and 48 MB leaves a fifth more for peers that say more. Past it the tool has gone wrong. Held
// as it is read, and given back as the status is read from it, a run at the cap costs about
// 50 MB beside the status.
inline constexpr size_t kToolOutputCap = size_t{48} << 20;

// How run_tailscale_cli's error starts when the answer passed kToolOutputCap.
inline constexpr std::string_view kAnswerTooLarge = "Tailscale's answer was larger than 48 MB";
static_assert(kToolOutputCap == size_t{48} << 20, "kAnswerTooLarge names the cap");

// How run_tailscale_cli's error starts when the limit passed before the tool ended.
inline constexpr std::string_view kDidNotAnswer = "Tailscale did not answer within ";

// The tool's run: run_child without input, both outputs together capped at kToolOutputCap, and
// standard output's text no longer than it either (invalid UTF-8 grows as it is mended). Errors:
// "could not start {}", kDidNotAnswer and "{}s (tailscale {})", kAnswerTooLarge and
// " (tailscale {})", out_of_memory_text(args), or the system's error text.
Result<CliOutput> run_tailscale_cli(const std::filesystem::path& tool,
                                    const std::vector<std::string>& args,
                                    std::chrono::seconds limit);

// How an error starts when the memory for an answer or its reading could not be had.
inline constexpr std::string_view kOutOfMemory =
    "There was not enough memory for Tailscale's answer";

// kOutOfMemory and " (tailscale {args})".
std::string out_of_memory_text(const std::vector<std::string>& args);

// Gives what the heap keeps free back to the system (which it does not do by itself while the
// free memory lies between blocks in use). Worth it only where much was let go.
void give_back_free_memory();

// How the heap is run, set first thing at start, before any thread. Every thread allocates
// from the one heap: a thread's own heap never gives back the free memory at its end. A block
// past kHeapOutputBytes is a mapping of its own, given back when let go: a large tailnet's
// lists and texts, left in the heap, leave room there that it keeps. The heap keeps up to twice
// that free at its end, so an ordinary pass reuses the pages the last one left rather than
// giving them back and faulting them in again.
void set_heap_rules();

// A run or reading that held this much gives the heap's free memory back once it lets go of
// it, unless what it made is kept.
inline constexpr size_t kLargeRun = size_t{1} << 20;

// run_tailscale_cli, then what `read` makes of the output (a Result); the reading may give
// back the memory of the bytes it is done with (OutputBytes::give_back). A reading that fails
// gives back what it and a large output took before it returns; what a reading makes is kept
// by its caller, who gives it back when it lets go of it. `answer_bytes`, where given, is set
// to the size of both outputs (0 without them). Memory that runs out in the reading is its
// error too (out_of_memory_text).
template <typename Read>
auto read_tailscale_cli(const std::filesystem::path& tool, const std::vector<std::string>& args,
                        std::chrono::seconds limit, Read&& read, size_t* answer_bytes = nullptr)
    -> std::invoke_result_t<Read, CliOutput&> {
  using Answer = std::invoke_result_t<Read, CliOutput&>;
  size_t held = 0;
  Answer answer = [&]() -> Answer {
    Result<CliOutput> out = run_tailscale_cli(tool, args, limit);
    if (!out) return Error{out.error()};
    held = out->stdout_text.size() + out->stderr_text.size();
    try {
      return read(*out);
    } catch (const std::bad_alloc&) {
      return Error{out_of_memory_text(args)};
    }
  }();
  if (!answer && held >= kLargeRun) give_back_free_memory();
  if (answer_bytes) *answer_bytes = held;
  return answer;
}

// The most of a text taken from a child's output that is shown, logged or sent: a line or two.
inline constexpr size_t kReadableBytes = 400;

// `text` as it is shown, logged or sent: on one line, control characters gone, cut to
// kReadableBytes (readable_text, json/utf8.h).
std::string readable_excerpt(std::string_view text);

// One clean error text from a failed invocation's output: stderr unless blank, else stdout;
// log time stamps cut, blank lines dropped, the lines joined as readable_excerpt shows a text,
// and ended with "…" where it was cut. A text that holds a sign-in address is kSignInAgain
// (tailscale/errors.h) instead. May be empty.
std::string extract_cli_error_text(const CliOutput& out);

// The lines of a failed invocation's error text as extract_cli_error_text takes them, uncut,
// for a reader that looks for one line among them: only as many as it takes to pass `most`
// bytes. The last one may be cut short, after `most` or where the runner stopped keeping
// standard error, always where a character starts; then `last_cut` says so.
struct ErrorLines {
  std::string text;
  bool last_cut = false;

  // The text without a last line cut short: a reader that takes a line as whole looks here.
  std::string_view whole() const;
};
ErrorLines cli_error_lines(const CliOutput& out, size_t most);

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
