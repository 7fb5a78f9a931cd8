#include "tailscale/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "json/utf8.h"
#include "json/writer.h"
#include "tailscale/child.h"
#include "tailscale/errors.h"

namespace tavilon {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// How often to look for the child's exit when the system gives no exit descriptor.
constexpr std::chrono::milliseconds kExitPollSlice{10};

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Standard error only ever becomes an error text, cut far shorter: this much of its start is
// kept, and the rest is read and dropped (it counts towards the cap all the same).
constexpr size_t kKeptErrorBytes = 64 * 1024;
// One read takes at most this much, into a buffer on the caller's stack that serves every read
// of a run: no memory to clear or to fault in per read, whatever the output's size.
constexpr size_t kReadChunk = 64 * 1024;
// One turn on a pipe reads at most this much (a full stdout pipe) before the clock and the
// other pipe are looked at again: a child that writes without pause keeps every read full.
constexpr size_t kTurnBytes = 1 << 20;

// What is kept of one pipe's output: its first `keep` bytes, held as they come.
class KeptOutput {
 public:
  explicit KeptOutput(size_t keep) : keep_(keep) {}

  void append(std::span<const char> bytes) {
    bytes_.append({bytes.data(), std::min(bytes.size(), keep_ - bytes_.size())});
  }

  OutputBytes take() && { return std::move(bytes_); }

 private:
  size_t keep_;
  OutputBytes bytes_;
};

enum class Flow { kOpen, kEnded, kPastCap };

// Reads what is available now into `sink`, at most `room` bytes, adding what it read to
// `total`; kPastCap when there was more. A short read means the pipe is empty: reading again at
// once would only wait on the writer refilling it, where poll sleeps.
Result<Flow> drain(UniqueFd& fd, KeptOutput& sink, size_t room, std::span<char> buffer,
                   size_t& total) {
  for (size_t taken = 0; taken < kTurnBytes;) {
    // One byte beyond the room tells a stream that goes on past the cap from one that ends there.
    const size_t left = room - taken;
    const size_t want = left < buffer.size() ? left + 1 : buffer.size();
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      if (got > left) return Flow::kPastCap;
      sink.append(buffer.first(got));
      taken += got;
      total += got;
      if (got < want) return Flow::kOpen;
      continue;
    }
    if (n == 0) return Flow::kEnded;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Flow::kOpen;
    return Error{system_error_text(errno)};
  }
  return Flow::kOpen;
}

int poll_timeout_ms(Clock::duration remaining, bool capped) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining);
  if (capped && ms > kExitPollSlice) ms = kExitPollSlice;
  return static_cast<int>(ms.count());
}

ChildRun cut_short(ChildRun::End end, std::string error = {}) {
  ChildRun run;
  run.end = end;
  run.error = std::move(error);
  return run;
}

// The run of a started child, reading both of its outputs; `total` counts every byte read.
ChildRun read_child(ChildProcess& child, Clock::time_point deadline, size_t max_output,
                    size_t& total) {
  UniqueFd* const pipes[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  KeptOutput kept[2] = {KeptOutput(SIZE_MAX), KeptOutput(kKeptErrorBytes)};
  std::array<char, kReadChunk> buffer;  // not cleared: every read overwrites what it returns
  for (UniqueFd* p : pipes) ::fcntl(p->get(), F_SETFL, ::fcntl(p->get(), F_GETFL) | O_NONBLOCK);

  // Finished once the child has exited and both pipes have ended; a grandchild that keeps a
  // pipe open holds the call only until the deadline, when the whole group is killed.
  bool exited = false;
  for (;;) {
    if (!exited) exited = child.has_exited();
    if (exited && !pipes[0]->valid() && !pipes[1]->valid()) break;

    const Clock::duration remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      child.kill();
      return cut_short(ChildRun::End::kTimedOut);
    }

    std::array<pollfd, 3> fds{};
    int slot[3] = {-1, -1, -1};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i]->valid()) continue;
      fds[n] = {pipes[i]->get(), POLLIN, 0};
      slot[n++] = i;
    }
    const bool watch_exit = !exited && child.exit_fd() >= 0;
    if (watch_exit) fds[n++] = {child.exit_fd(), POLLIN, 0};
    const bool capped = !exited && child.exit_fd() < 0;

    const int ready = ::poll(fds.data(), n, poll_timeout_ms(remaining, capped));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // The caller's release of the child kills and reaps it.
      return cut_short(ChildRun::End::kFailed, system_error_text(errno));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (slot[k] < 0 || fds[k].revents == 0) continue;
      const int i = slot[k];
      Result<Flow> flow = drain(*pipes[i], kept[i], max_output - total, buffer, total);
      if (!flow) return cut_short(ChildRun::End::kFailed, flow.error());
      if (*flow == Flow::kPastCap) {
        child.kill();
        return cut_short(ChildRun::End::kTooMuchOutput);
      }
      if (*flow == Flow::kEnded) pipes[i]->reset();
    }
  }

  Result<uint32_t> code = child.wait();
  if (!code) return cut_short(ChildRun::End::kFailed, code.error());
  ChildRun run;
  run.exit_code = *code;
  run.stdout_bytes = std::move(kept[0]).take();
  run.stderr_bytes = std::move(kept[1]).take().take_string();
  return run;
}

// `bytes` as UTF-8 text, each invalid stretch replaced by U+FFFD; none when the text would be
// longer than `most`. Valid bytes are handed back as they are; others are mended a piece at a
// time, once to measure (as far as `most`) and once to write. A piece ends before a byte that
// is no continuation byte, so no stretch is split between two.
std::optional<OutputBytes> text_within(OutputBytes bytes, size_t most) {
  if (is_valid_utf8(bytes.view())) return bytes;
  constexpr size_t kPieceBytes = 64 * 1024;
  const std::string_view all = bytes.view();
  const auto piece_at = [&all](size_t at) {
    size_t end = std::min(at + kPieceBytes, all.size());
    while (end < all.size() && is_continuation_byte(all[end])) ++end;
    return all.substr(at, end - at);
  };
  size_t size = 0;
  for (size_t at = 0; at < all.size();) {
    const std::string_view piece = piece_at(at);
    size += replace_invalid_utf8(piece).size();
    if (size > most) return std::nullopt;
    at += piece.size();
  }
  // Made as the output was, so a large one is a mapping of its own too.
  OutputBytes text;
  for (size_t at = 0; at < all.size();) {
    const std::string_view piece = piece_at(at);
    text.append(replace_invalid_utf8(piece));
    at += piece.size();
  }
  return text;
}

}  // namespace

std::string readable_excerpt(std::string_view text) { return readable_text(text, kReadableBytes); }

void give_back_free_memory() { ::malloc_trim(0); }

void set_heap_rules() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapOutputBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapOutputBytes));
}

std::string out_of_memory_text(const std::vector<std::string>& args) {
  return fmt::format("{} (tailscale {})", kOutOfMemory, join_args(args));
}

ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::optional<std::string_view> input, std::chrono::milliseconds limit,
                   size_t max_output) {
  size_t total = 0;
  ChildRun run;
  try {
    Result<ChildProcess> spawned = ChildProcess::spawn(program, args, input);
    if (!spawned) return cut_short(ChildRun::End::kNotStarted, spawned.error());
    run = read_child(*spawned, Clock::now() + limit, max_output, total);
  } catch (const std::bad_alloc&) {
    // What the run read, and its child, killed and reaped, were let go on the way here.
    run = cut_short(ChildRun::End::kOutOfMemory);
  }
  // What a run cut short had read is let go already. (An output that outgrew the heap gave
  // back the heap's free memory as it left it.)
  if (run.end != ChildRun::End::kExited && total >= kLargeRun) give_back_free_memory();
  return run;
}

Result<CliOutput> run_tailscale_cli(const std::filesystem::path& tool,
                                    const std::vector<std::string>& args,
                                    std::chrono::seconds limit) {
  ChildRun run = run_child(tool, args, std::nullopt, limit, kToolOutputCap);
  const auto too_large = [&] {
    return Error{fmt::format("{} (tailscale {})", kAnswerTooLarge, join_args(args))};
  };
  switch (run.end) {
    case ChildRun::End::kExited:
      break;
    case ChildRun::End::kNotStarted:
      return Error{fmt::format("could not start {}", tool.string())};
    case ChildRun::End::kTimedOut:
      return Error{
          fmt::format("{}{}s (tailscale {})", kDidNotAnswer, limit.count(), join_args(args))};
    case ChildRun::End::kTooMuchOutput:
      return too_large();
    case ChildRun::End::kOutOfMemory:
      return Error{out_of_memory_text(args)};
    case ChildRun::End::kFailed:
      return Error{std::move(run.error)};
  }
  try {
    std::optional<OutputBytes> text = text_within(std::move(run.stdout_bytes), kToolOutputCap);
    if (!text) return too_large();
    CliOutput out;
    out.exit_code = run.exit_code;
    out.stdout_text = std::move(*text);
    // Standard error that fills all that is kept may have gone on; its last line is then taken
    // as cut short, and cut where a character starts.
    out.stderr_cut = run.stderr_bytes.size() >= kKeptErrorBytes;
    if (out.stderr_cut) run.stderr_bytes.resize(whole_characters_end(run.stderr_bytes));
    out.stderr_text = replace_invalid_utf8(std::move(run.stderr_bytes));
    return out;
  } catch (const std::bad_alloc&) {
    return Error{out_of_memory_text(args)};
  }
}

std::string_view ErrorLines::whole() const {
  if (!last_cut) return text;
  const size_t end = text.rfind('\n');
  return std::string_view(text).substr(0, end == std::string::npos ? 0 : end);
}

namespace {

// Hands each line of a failed invocation's error text to `take(line, whole)` until it returns
// false: stderr unless blank, else stdout; log time stamps cut, blank lines dropped. A last line
// that the runner cut short is not `whole`.
template <typename Take>
void walk_error_lines(const CliOutput& out, Take&& take) {
  const bool on_stderr = !is_blank(out.stderr_text);
  const std::string_view source = on_stderr ? out.stderr_text : std::string_view(out.stdout_text);
  for (size_t at = 0; at < source.size();) {
    size_t end = source.find('\n', at);
    // Where the runner stopped keeping standard error, its last line was cut short.
    const bool ended = end != std::string_view::npos || !(on_stderr && out.stderr_cut);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The tool's log lines start with "yyyy/mm/dd hh:mm:ss ".
    if (line.size() >= 21 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
        line[13] == ':' && line[16] == ':') {
      size_t cut = 20;
      // Never leave half a character behind: the cut moves past one it falls inside.
      while (cut < line.size() && is_continuation_byte(line[cut])) ++cut;
      line.remove_prefix(cut);
    }
    if (is_blank(line)) continue;
    if (!take(line, ended)) return;
  }
}

}  // namespace

ErrorLines cli_error_lines(const CliOutput& out, size_t most) {
  ErrorLines lines;
  std::string& text = lines.text;
  // Lines are taken only until the text passes `most`: what would follow is cut off anyway,
  // however much of it there is.
  walk_error_lines(out, [&](std::string_view line, bool whole) {
    if (!text.empty()) text += '\n';
    // Enough of the line to pass `most` by a whole character (one is at most 4 bytes).
    const std::string_view taken = utf8_prefix(line, most + 4 - std::min(text.size(), most));
    text += taken;
    lines.last_cut = taken.size() < line.size() || !whole;
    return text.size() <= most;
  });
  return lines;
}

std::string extract_cli_error_text(const CliOutput& out) {
  ReadableText text(kReadableBytes);
  // Lines are read only until the text is full, however many follow.
  walk_error_lines(out, [&](std::string_view line, bool whole) {
    text.add(line);
    text.add("\n");
    if (!whole) text.mark_cut();
    return !text.full();
  });
  std::string shown = std::move(text).take();
  // Every road that shows, logs or sends the tool's words takes them here.
  if (holds_signin_address(shown)) return kSignInAgain;
  return shown;
}

}  // namespace tavilon
