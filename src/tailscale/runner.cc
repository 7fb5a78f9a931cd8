#include "tailscale/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "json/utf8.h"
#include "json/writer.h"
#include "tailscale/child.h"

namespace tavilon {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// What one run of the tool may say, both outputs together: far above any tailnet's status
// (megabytes for a large one), so only a tool gone wrong reaches it.
constexpr size_t kToolOutputCap = size_t{256} << 20;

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

// One read takes at most this much, into a buffer on the caller's stack that serves every
// read of a run: no memory to clear or to fault in per read, whatever the output's size.
constexpr size_t kReadChunk = 64 * 1024;
// One turn on a pipe reads at most this much (a full stdout pipe) before the clock and the
// other pipe are looked at again: a child that writes without pause keeps every read full.
constexpr size_t kTurnBytes = 1 << 20;

enum class Flow { kOpen, kEnded, kPastCap };

// Appends what is available now to `sink`, at most `room` bytes; kPastCap when there was more.
// A short read means the pipe is empty: reading again at once would only wait on the writer
// refilling it, where poll sleeps.
Result<Flow> drain(UniqueFd& fd, std::string& sink, size_t room, std::span<char> buffer) {
  for (size_t taken = 0; taken < kTurnBytes;) {
    // One byte beyond the room tells a stream that goes on past the cap from one that ends there.
    const size_t left = room - taken;
    const size_t want = left < buffer.size() ? left + 1 : buffer.size();
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      if (got > left) return Flow::kPastCap;
      sink.append(buffer.data(), got);
      taken += got;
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

}  // namespace

ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::optional<std::string_view> input, std::chrono::milliseconds limit,
                   size_t max_output) {
  ChildRun run;
  const auto cut_short = [&run](ChildRun::End end, std::string error = {}) {
    run.end = end;
    run.error = std::move(error);
    return std::move(run);
  };
  Result<ChildProcess> spawned = ChildProcess::spawn(program, args, input);
  if (!spawned) return cut_short(ChildRun::End::kNotStarted, spawned.error());
  ChildProcess child = std::move(spawned).value();
  const Clock::time_point deadline = Clock::now() + limit;

  UniqueFd* const pipes[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  std::string* const raw[2] = {&run.stdout_bytes, &run.stderr_bytes};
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
      // The destructor kills and reaps.
      return cut_short(ChildRun::End::kFailed, system_error_text(errno));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (slot[k] < 0 || fds[k].revents == 0) continue;
      const int i = slot[k];
      const size_t room = max_output - run.stdout_bytes.size() - run.stderr_bytes.size();
      Result<Flow> flow = drain(*pipes[i], *raw[i], room, buffer);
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
  run.exit_code = *code;
  return run;
}

Result<CliOutput> run_tailscale_cli(const std::filesystem::path& tool,
                                    const std::vector<std::string>& args,
                                    std::chrono::seconds limit) {
  ChildRun run = run_child(tool, args, std::nullopt, limit, kToolOutputCap);
  switch (run.end) {
    case ChildRun::End::kExited:
      break;
    case ChildRun::End::kNotStarted:
      return Error{fmt::format("could not start {}", tool.string())};
    case ChildRun::End::kTimedOut:
      return Error{fmt::format("Tailscale did not answer within {}s (tailscale {})", limit.count(),
                               join_args(args))};
    case ChildRun::End::kTooMuchOutput:
      return Error{fmt::format("Tailscale's answer was larger than {} MB (tailscale {})",
                               kToolOutputCap >> 20, join_args(args))};
    case ChildRun::End::kFailed:
      return Error{std::move(run.error)};
  }
  CliOutput out;
  out.exit_code = run.exit_code;
  out.stdout_text = replace_invalid_utf8(std::move(run.stdout_bytes));
  out.stderr_text = replace_invalid_utf8(std::move(run.stderr_bytes));
  return out;
}

std::string extract_cli_error_text(const CliOutput& out) {
  const std::string_view source =
      is_blank(out.stderr_text) ? std::string_view(out.stdout_text) : out.stderr_text;
  std::string result;
  for (std::string_view line : split_lines(source)) {
    // The tool's log lines start with "yyyy/mm/dd hh:mm:ss ".
    if (line.size() >= 21 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
        line[13] == ':' && line[16] == ':') {
      size_t cut = 20;
      // Never leave half a character behind: the cut moves past one it falls inside.
      while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
      line.remove_prefix(cut);
    }
    if (is_blank(line)) continue;
    if (!result.empty()) result += '\n';
    result.append(line);
  }
  return result;
}

}  // namespace tavilon
