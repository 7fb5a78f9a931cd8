#include "tailscale/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "numbered_lines.h"
#include "tailscale/errors.h"
#include "tailscale/status.h"

// ThreadSanitizer's runtime brings an operator new of its own, which a program cannot replace:
// there the table that counts what a run holds is skipped.
#if defined(__SANITIZE_THREAD__)
#define TV_OWN_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TV_OWN_NEW 0
#endif
#endif
#ifndef TV_OWN_NEW
#define TV_OWN_NEW 1
#endif

// A sanitizer's allocator stands in for the C library's heap: it ends the process where memory
// runs out (and its shadow memory makes the address space's size meaningless), and the heap's
// rules are not the ones in use. There the runs under an address-space limit and the heap's
// rules are skipped.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TV_LIBC_HEAP 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TV_LIBC_HEAP 0
#endif
#endif
#ifndef TV_LIBC_HEAP
#define TV_LIBC_HEAP 1
#endif

namespace {

// The bytes the program holds through `new` now, and the most it held since the last reset:
// what a run and its reading hold at once, where the largest block would miss that the text
// and what was read from it are held together. And the largest block since the reset, which
// tells room set aside before the bytes came.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};
std::atomic<size_t> largest_block{0};

void reset_peak() {
  peak_bytes = live_bytes.load();
  largest_block = 0;
}

}  // namespace

#if TV_OWN_NEW
namespace {

void raise_to(std::atomic<size_t>& most, size_t now) {
  size_t seen = most.load(std::memory_order_relaxed);
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

// Out of line, so the compiler never sees a `new` end in free() and takes it for a mismatch.
// The forms without an exception too (std::stable_sort's buffer takes one), since the deletes
// here free what every one of them gives.
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) return nullptr;
  const size_t usable = malloc_usable_size(block);
  raise_to(peak_bytes, live_bytes += usable);
  raise_to(largest_block, usable);
  return block;
}
[[gnu::noinline]] void* operator new(size_t size) {
  if (void* block = operator new(size, std::nothrow)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  if (block) live_bytes -= malloc_usable_size(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, size_t) noexcept { operator delete(block); }
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}
#endif

namespace tavilon {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kChild = TV_TEST_CHILD;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tv_runner_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static pid_t read_pid(const fs::path& file) {
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
  }

  // Gone, or a zombie nobody has reaped yet: either way it runs no more.
  static bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  }

  fs::path dir_;
};

TEST_F(RunnerTest, ReturnsBothOutputsAndExitCode) {
  const Result<CliOutput> out =
      run_tailscale_cli(kChild, {"out:hello\n", "err:oops", "exit:3"}, seconds(30));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text, "hello\n");
  EXPECT_EQ(out->stderr_text, "oops");
  EXPECT_EQ(out->exit_code, 3u);
}

TEST_F(RunnerTest, ChildEndedBySignalReportsCodeAbove128) {
  const Result<CliOutput> out = run_tailscale_cli(kChild, {"signal:9"}, seconds(30));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 128u + 9u);
}

void note_signal(int) {}

// The tool starts as from a fresh shell whatever the calling thread has set: SIGPIPE at its
// default, no signal blocked; an ignored signal outside that set stays ignored, as exec keeps
// it. The caller's own mask and dispositions are left as they were.
TEST_F(RunnerTest, ChildStartsWithPlainSignalsAndTheCallerKeepsItsOwn) {
  struct sigaction ignore {
  }, handle{}, saved_pipe{}, saved_usr1{}, saved_usr2{};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = note_signal;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &saved_usr2), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &saved_usr1), 0);
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);

  const Result<CliOutput> out = run_tailscale_cli(kChild, {"signals"}, seconds(30));

  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, &after);
  struct sigaction pipe_after {
  }, usr1_after{};
  ::sigaction(SIGPIPE, &saved_pipe, &pipe_after);
  ::sigaction(SIGUSR1, &saved_usr1, &usr1_after);
  ::sigaction(SIGUSR2, &saved_usr2, nullptr);

  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text, "pipe:dfl usr2:ign blocked:0");
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGTERM), 1);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&saved_mask, SIGINT));
  EXPECT_EQ(pipe_after.sa_handler, SIG_IGN);
  EXPECT_EQ(usr1_after.sa_handler, note_signal);
}

TEST_F(RunnerTest, PassesArgumentsVerbatimWithoutShell) {
  const std::vector<std::string> args = {"echo-args", "a b", "$(touch x)", "'q'", "\"d\"", "*", ""};
  const Result<CliOutput> out = run_tailscale_cli(kChild, args, seconds(30));
  ASSERT_TRUE(out.ok()) << out.error();
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(out->stdout_text, expected);
}

TEST_F(RunnerTest, StandardInputIsEmpty) {
  const Result<CliOutput> out = run_tailscale_cli(kChild, {"stdin"}, seconds(30));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text, "stdin:0");
}

// Input is put in a pipe whole before the child starts: a child that reads it gets every byte,
// larger than a pipe's usual 64 KiB too, and one that never reads it neither blocks nor breaks
// the run.
TEST_F(RunnerTest, InputReachesTheChildWholeOrIsLeftUnread) {
  const struct {
    std::vector<std::string> args;
    size_t bytes;
    std::string out;
  } cases[] = {
      {{"stdin"}, 0, "stdin:0"},
      {{"stdin"}, 10, "stdin:10"},
      {{"stdin"}, 200'000, "stdin:200000"},
      {{"out:ignored"}, 200'000, "ignored"},
  };
  for (const auto& c : cases) {
    const std::string input(c.bytes, 'i');
    const ChildRun run = run_child(kChild, c.args, input, seconds(30), SIZE_MAX);
    EXPECT_EQ(run.end, ChildRun::End::kExited) << run.error;
    EXPECT_EQ(run.stdout_bytes, c.out);
  }
}

TEST_F(RunnerTest, OutputPastTheCapEndsTheChild) {
  const fs::path pid_file = dir_ / "pid";
  const ChildRun run = run_child(kChild, {"pid:" + pid_file.string(), "big:1000000", "hang"},
                                 std::nullopt, seconds(30), 100'000);
  EXPECT_EQ(run.end, ChildRun::End::kTooMuchOutput);
  EXPECT_TRUE(process_ended(read_pid(pid_file)));
}

// A child that writes without pause keeps every read full: the cap and the limit hold on each
// one all the same, so the call ends near its limit at the latest and holds no more than its
// cap, and the child is gone. A row cut at the cap has a limit no machine reaches, however busy
// (the child's start counts towards it), so only the cap can end it; the row cut at its limit
// ends so whenever the child gets to write.
TEST_F(RunnerTest, AChildThatFloodsIsCutAtTheCapOrTheLimit) {
  constexpr size_t kCap = 1 << 20;
  constexpr std::chrono::seconds kNeverReached{120};
  constexpr std::chrono::milliseconds kReached{1500};
  // A kill and a reap take moments; this only tells an end near the limit from reading on and
  // on, past it.
  constexpr std::chrono::seconds kMargin{30};
  const struct {
    const char* why;
    std::vector<std::string> args;
    ChildRun::End end;
  } cases[] = {
      {"floods standard output", {"flood:out"}, ChildRun::End::kTooMuchOutput},
      {"floods standard error", {"flood:err"}, ChildRun::End::kTooMuchOutput},
      {"floods both", {"flood:both"}, ChildRun::End::kTooMuchOutput},
      {"floods far past the cap at once, then hangs",
       {"burst:67108864", "hang"},
       ChildRun::End::kTooMuchOutput},
      {"floods to just under the cap, then hangs",
       {"burst:" + std::to_string(kCap - 1), "hang"},
       ChildRun::End::kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path pid_file = dir_ / "pid";
    fs::remove(pid_file);
    std::vector<std::string> args = {"pid:" + pid_file.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::chrono::milliseconds limit =
        c.end == ChildRun::End::kTimedOut ? kReached : kNeverReached;
    const auto start = std::chrono::steady_clock::now();
    const ChildRun run = run_child(kChild, args, std::nullopt, limit, kCap);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.end, c.end);
    if (c.end == ChildRun::End::kTimedOut) {
      EXPECT_LT(took, limit + kMargin);
    }
    EXPECT_LE(run.stdout_bytes.size() + run.stderr_bytes.size(), kCap);
    EXPECT_TRUE(process_ended(read_pid(pid_file)));
  }
}

// The tool's runs have a cap above what any tailnet's status takes, and passing it is said.
TEST_F(RunnerTest, AToolThatNeverStopsTalkingIsCutAtItsCapAndSaysSo) {
  const Result<CliOutput> out = run_tailscale_cli(kChild, {"flood:both"}, seconds(120));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Tailscale's answer was larger than 48 MB (tailscale flood:both)");
}

// What the tool prints up to its cap, whatever its shape, costs the program at most about twice
// the cap at its peak (the text, and the status read from it; a large text is a mapping of its
// own, which `new` does not see, and is counted whole beside it), is let go with the run, and
// ends it on the cap or the tool's exit, never the limit. A row for each shape that once cost many
// times its size: a flood, a text at the cap, many empty entries, one long text, bytes that are not
// UTF-8.
TEST_F(RunnerTest, WhateverItsShapeAnAnswerAtTheCapCostsAtMostTwiceItsSize) {
  if (!TV_OWN_NEW) GTEST_SKIP() << "nothing counts what is held under ThreadSanitizer";
  constexpr size_t kCap = kToolOutputCap;
  constexpr size_t kMostHeld = 2 * kCap + (8 << 20);
  constexpr seconds kNeverReached{120};
  // A file of `size` bytes at most for the stand-in tool to print: `head`, `piece` as often as
  // fits, then `tail`.
  const auto answer = [this](const std::string& name, std::string_view head, std::string_view piece,
                             std::string_view tail, size_t size) {
    const size_t body = (size - head.size() - tail.size()) / piece.size() * piece.size();
    std::string text;
    text.reserve(head.size() + body + tail.size());
    text += head;
    text += piece;
    // Doubled from itself: no reallocation, so the view stays good.
    while (text.size() - head.size() < body) {
      const size_t have = text.size() - head.size();
      text += std::string_view(text).substr(head.size(), std::min(have, body - have));
    }
    text += tail;
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  };
  // Numbered keys, "k0000000" on, each with `value`: as many as fit in `size`.
  const auto keyed = [this](const std::string& name, std::string_view head, std::string_view value,
                            size_t size) {
    std::string text(head);
    text.reserve(size);
    for (size_t i = 0; text.size() + 16 + value.size() < size; ++i) {
      fmt::format_to(std::back_inserter(text), "{}\"k{:07}\":{}", i > 0 ? "," : "", i, value);
    }
    text += "}}";
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  };
  const std::string too_large = "Tailscale's answer was larger than 48 MB";
  const struct {
    const char* why;
    std::vector<std::string> args;
    std::string error;  // the start of the status's error
  } cases[] = {
      {"floods standard output", {"flood:out"}, too_large},
      {"floods standard error", {"flood:err"}, too_large},
      {"writes just under the cap and exits",
       {"file:" + answer("x", "", "x", "", kCap - 1)},
       std::string(kReadableBytes, 'x') + "…"},
      {"writes just under the cap of error text and fails",
       {"errfile:" + answer("err", "", "error line\n", "", kCap - 1), "exit:1"},
       "error line error line"},
      {"writes a brace and empty lines", {"file:" + answer("lines", "{", "\n", "", kCap - 1)}, "{"},
      {"lists empty peers",
       {"file:" + keyed("peers", "{\"Peer\":{", "{}", kCap)},
       std::string(kTooManyPeers)},
      {"lists empty users",
       {"file:" + keyed("users", "{\"User\":{", "{}", kCap)},
       std::string(kTooManyPeers)},
      {"lists empty texts",
       {"file:" + answer("texts", "{\"Health\":[\"\"", ",\"\"", "]}", kCap)},
       std::string(kTooManyTexts)},
      {"holds one text",
       {"file:" + answer("text", "{\"Version\":\"", "v", "\"}", kCap)},
       std::string(kTextTooLong)},
      {"holds one text with escapes",
       {"file:" + answer("escaped", "{\"Version\":\"\\n", "v", "\"}", kCap)},
       std::string(kTextTooLong)},
      {"holds one text of the wrong kind",
       {"file:" + answer("wrong", "{\"TUN\":\"", "v", "\"}", kCap)},
       "{\"TUN\":\"vvv"},
      {"is not UTF-8", {"file:" + answer("bytes", "", "\xFF", "", kCap - 1)}, too_large},
      {"is not UTF-8 in a third",
       {"file:" + answer("third", "", "\xFF", "", kCap / 3)},
       "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path pid_file = dir_ / "pid";
    fs::remove(pid_file);
    std::vector<std::string> args = {"pid:" + pid_file.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const size_t before = live_bytes;
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    size_t mapped_text = 0;
    {
      const Result<Status> status =
          read_tailscale_cli(kChild, args, kNeverReached, [&](const CliOutput& out) {
            if (out.stdout_text.mapped()) mapped_text = out.stdout_text.size();
            return status_from_output(out);
          });
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().substr(0, c.error.size()), c.error);
      EXPECT_LE(status.error().size(), kReadableBytes + 3);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const size_t peak = peak_bytes - before + mapped_text;
    EXPECT_LE(peak, kMostHeld);
    EXPECT_LE(live_bytes, before + 4096) << "what the run held is let go with it";
    EXPECT_LT(took, kNeverReached);
    EXPECT_TRUE(process_ended(read_pid(pid_file)));
    RecordProperty(
        c.why, fmt::format("peak {} MB, {} ms", peak / 1'000'000,
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// Memory is taken as the bytes come, never set aside before for all that may come: the room an
// output holds and the largest block a run takes are about twice the output at most (growth
// that doubles from a small start), whatever the cap.
TEST_F(RunnerTest, AnOutputTakesMemoryAsItComes) {
  if (!TV_OWN_NEW) GTEST_SKIP() << "nothing counts what is held under ThreadSanitizer";
  const struct {
    const char* why;
    std::vector<std::string> args;
    size_t bytes;  // on each output
  } cases[] = {
      {"says nothing", {"exit:0"}, 0},
      {"prints a small status", {"burst:29000"}, 29'000},
      {"prints on both outputs", {"big:29000"}, 29'000},
      {"prints a megabyte", {"lines:1000000"}, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset_peak();
    const Result<CliOutput> out = run_tailscale_cli(kChild, c.args, seconds(60));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->stdout_text.size(), c.bytes);
    EXPECT_LE(largest_block, 2 * c.bytes + 64 * 1024);
    EXPECT_LE(out->stdout_text.capacity(), 2 * c.bytes);
  }
}

// The size of this process's address space now, from /proc.
size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kb) return kb * 1024;
  }
  return 0;
}

// Memory that runs out in a run (here an address space at its limit) is that run's error, its
// child killed and reaped, and the process goes on; a small answer needs no room for all that
// may come. Each row runs in a child process of the test, whose end says whether it went on.
TEST_F(RunnerTest, MemoryThatRunsOutIsTheRunsError) {
  if (!TV_LIBC_HEAP) GTEST_SKIP() << "a sanitizer's allocator ends the process instead";
  // Room for an output's part on the heap and a few growths of its mapping: far below the cap.
  constexpr size_t kLeft = size_t{16} << 20;
  const fs::path large = dir_ / "large";
  std::ofstream(large, std::ios::binary) << std::string(size_t{40} << 20, 'x');
  const fs::path pid_file = dir_ / "pid";
  const std::vector<std::string> large_args = {"pid:" + pid_file.string(),
                                               "file:" + large.string()};
  const struct {
    const char* why;
    std::vector<std::string> args;
    std::string seen;
  } cases[] = {
      {"a small answer", {"pid:" + pid_file.string(), "burst:29000"}, "29000 bytes"},
      {"an answer larger than the memory left", large_args, out_of_memory_text(large_args)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(pid_file);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // An exception that escapes ends the process, as it would end the program.
      [&]() noexcept {
        ::close(report[0]);
        const rlimit limit{address_space_bytes() + kLeft, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        const Result<CliOutput> out = run_tailscale_cli(kChild, c.args, seconds(120));
        const std::string seen =
            out ? std::to_string(out->stdout_text.size()) + " bytes" : out.error();
        (void)!::write(report[1], seen.data(), seen.size());
        ::_exit(0);
      }();
    }
    ::close(report[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0) seen.append(buffer, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit code " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(seen, c.seen);
    EXPECT_TRUE(process_ended(read_pid(pid_file)));
  }
}

TEST_F(RunnerTest, ReplacesInvalidUtf8) {
  // f, a stray 0xFF, g, a cut-off three-byte sequence.
  const Result<CliOutput> out = run_tailscale_cli(kChild, {"outhex:66ff67e282"}, seconds(30));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text, "f\xEF\xBF\xBDg\xEF\xBF\xBD");
}

TEST_F(RunnerTest, ReadsTensOfMegabytesFromBothPipes) {
  // Far beyond a pipe's buffer on both outputs at once: reading one pipe after the other
  // would leave the child blocked on the second. Of standard error, which only makes an error
  // text, the start is kept.
  constexpr size_t kBytes = 20 * 1024 * 1024;
  const Result<CliOutput> out =
      run_tailscale_cli(kChild, {"big:" + std::to_string(kBytes)}, seconds(120));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text.size(), kBytes);
  EXPECT_EQ(out->stderr_text.size(), 64u * 1024);
  EXPECT_EQ(out->stdout_text.view().find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(out->stderr_text.find_first_not_of('x'), std::string::npos);
}

// Of standard error the start is kept, and where it is cut it is cut at a character's start and
// known as cut.
TEST_F(RunnerTest, StandardErrorCutShortIsCutAtACharacterAndSaysSo) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  const struct {
    const char* why;
    std::string err;
    std::string kept;
    bool cut;
  } rows[] = {
      {"shorter than what is kept", "abc" + e, "abc" + e, false},
      {"cut inside a character", std::string(64 * 1024 - 1, 'x') + e + "rest",
       std::string(64 * 1024 - 1, 'x'), true},
      {"cut after a character", std::string(64 * 1024 - 2, 'x') + e + "rest",
       std::string(64 * 1024 - 2, 'x') + e, true},
  };
  for (const auto& row : rows) {
    const Result<CliOutput> out = run_tailscale_cli(kChild, {"err:" + row.err}, seconds(30));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->stderr_text == row.kept) << row.why;
    EXPECT_EQ(out->stderr_cut, row.cut) << row.why;
  }
}

TEST_F(RunnerTest, ReadsOutputWholeAndInOrderWhateverItsPieces) {
  // Pieces from one byte to a megabyte: short reads, reads that fill the reader's buffer
  // exactly, and a pipe that fills up between two reads.
  // Past a few megabytes the output moves from the heap to a mapping, which grows in place.
  for (const size_t bytes : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{5'000'000},
                             size_t{20'000'000}}) {
    const Result<CliOutput> out =
        run_tailscale_cli(kChild, {"lines:" + std::to_string(bytes)}, seconds(120));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->stdout_text == test::numbered_lines(bytes)) << bytes << " bytes";
    EXPECT_EQ(out->stdout_text.size(), bytes);
  }
}

TEST_F(RunnerTest, MissingOrUnrunnableToolCannotStart) {
  const fs::path missing = dir_ / "no such tool";
  Result<CliOutput> out = run_tailscale_cli(missing, {"version"}, seconds(5));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "could not start " + missing.string());

  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "not a program";
  out = run_tailscale_cli(plain, {"version"}, seconds(5));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "could not start " + plain.string());
}

TEST_F(RunnerTest, HangingChildIsKilledAtTheLimit) {
  const fs::path pid_file = dir_ / "pid";
  const Result<CliOutput> out =
      run_tailscale_cli(kChild, {"pid:" + pid_file.string(), "hang"}, seconds(1));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(),
            "Tailscale did not answer within 1s (tailscale pid:" + pid_file.string() + " hang)");
  EXPECT_TRUE(process_ended(read_pid(pid_file)));
}

TEST_F(RunnerTest, ChildThatClosesItsPipesButLingersIsKilled) {
  const Result<CliOutput> out = run_tailscale_cli(kChild, {"close-linger"}, seconds(1));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Tailscale did not answer within 1s (tailscale close-linger)");
}

TEST_F(RunnerTest, GrandchildHoldingThePipesDoesNotOutlastTheLimit) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path pid_file = dir_ / "grandchild";
  const Result<CliOutput> out =
      run_tailscale_cli(kChild, {"grandchild:" + pid_file.string(), "out:done"}, seconds(1));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Tailscale did not answer within 1s (tailscale grandchild:" +
                             pid_file.string() + " out:done)");
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // As the orphan's subreaper this process can wait for it; a grandchild left running would
  // block here until the test's own time-out.
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(RunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      const Result<CliOutput> out =
          run_tailscale_cli(kChild, {"out:" + std::to_string(i), "big:100000"}, seconds(60));
      seen[i] = out.ok() ? std::string(out->stdout_text.view().substr(0, 1)) : out.error();
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

CliOutput output(std::string out, std::string err) {
  CliOutput o;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  return o;
}

// Standard error as the runner keeps it when it stopped keeping it.
CliOutput cut_error(std::string err) {
  CliOutput o = output("", std::move(err));
  o.stderr_cut = true;
  return o;
}

TEST(ExtractCliErrorTextTest, PrefersStandardErrorUnlessBlank) {
  EXPECT_EQ(extract_cli_error_text(output("boom\n", "   \n")), "boom");
  EXPECT_EQ(extract_cli_error_text(output("ignored", "real\n")), "real");
  EXPECT_EQ(extract_cli_error_text(output(" \n", "\t")), "");
  EXPECT_EQ(extract_cli_error_text(output("", "")), "");
}

TEST(ExtractCliErrorTextTest, CutsLogStampsAndDropsBlankLines) {
  EXPECT_EQ(extract_cli_error_text(
                output("",
                       "2024/05/01 12:34:56 failed to connect to local tailscaled\n\n  \n"
                       "is Tailscale running?\n")),
            "failed to connect to local tailscaled is Tailscale running?");
  // The lines stand on one line, as a sentence shows them.
  EXPECT_EQ(extract_cli_error_text(output("", "  indented \r\nnext\r\n")), "indented next");
  // A stamp and nothing else leaves a blank line, which is dropped.
  EXPECT_EQ(extract_cli_error_text(output("", "2024/05/01 12:34:56  \nx")), "x");
}

// However long the tool's error text, what is shown of it is a line or two, cut where a
// character starts and marked as cut; what is short stays whole.
TEST(ExtractCliErrorTextTest, ALongTextIsCutToAReadableLength) {
  const std::string e400(kReadableBytes, 'e');
  std::string accents;
  for (size_t i = 0; i < kReadableBytes; ++i) accents += "\xC3\xA9";  // é, two bytes
  const struct {
    const char* why;
    CliOutput out;
    std::string text;
  } rows[] = {
      {"just short enough", output("", e400 + "\n"), e400},
      {"one byte over", output("", e400 + "e\n"), e400 + "…"},
      {"over, on standard output", output(e400 + "e", " \n"), e400 + "…"},
      {"over in its second line", output("", e400.substr(10) + "\n" + e400),
       e400.substr(10) + " " + e400.substr(0, 9) + "…"},
      {"a megabyte of it", output("", std::string(1 << 20, 'e')), e400 + "…"},
      {"many lines of it",
       output("", std::string(1 << 20, '\n') + "e\n" + std::string(1 << 20, 'f')),
       "e " + std::string(kReadableBytes - 2, 'f') + "…"},
      {"cut between two characters", output("", accents), accents.substr(0, kReadableBytes) + "…"},
      {"cut inside a character", output("", "x" + accents),
       "x" + accents.substr(0, kReadableBytes - 2) + "…"},
      {"control characters and escape sequences go, white space folds",
       output("", "\x1b[1mno\x01 \t\x7froute\xC2\x9B\r\x0b\xC2\x85to\x02 host\n"),
       "no route to host"},
      {"cut where the runner stopped keeping it", cut_error("first\nsecond, cut"),
       "first second, cut…"},
      {"blanks fold before the text is cut", output("", "e" + std::string(5000, ' ') + "\n\tx"),
       "e x"},
  };
  for (const auto& row : rows) EXPECT_EQ(extract_cli_error_text(row.out), row.text) << row.why;
}

// Every road that shows, logs or sends the tool's words takes them here: a sign-in address
// among them, whole or cut short, is never one of them.
TEST(ExtractCliErrorTextTest, ASignInAddressIsNeverShown) {
  constexpr char kAddress[] = "https://login.tailscale.com/a/3f9c0ffee1234abcd";
  const std::string upped = fmt::format(
      "To authenticate, visit:\n\n\t{}\n\ntimeout waiting for Tailscale service to enter a "
      "Running state\n",
      kAddress);
  // Where the cut falls inside the key.
  const std::string key_cut = std::string(kReadableBytes - 40, 'e') + "\n" + kAddress;
  // Where it falls before the address's path: nothing of the key shows.
  const std::string host_cut = std::string(kReadableBytes - 20, 'e') + "\n" + kAddress;
  const struct {
    const char* why;
    CliOutput out;
    std::string text;
  } rows[] = {
      {"up, when Tailscale wants a new sign-in", output("", upped), kSignInAgain},
      {"on standard output", output(upped, ""), kSignInAgain},
      {"the key cut short", output("", key_cut), kSignInAgain},
      {"cut before the key", output("", host_cut),
       std::string(kReadableBytes - 20, 'e') + " https://login.tails…"},
      {"no address", output("", "2024/05/01 12:34:56 boom\n"), "boom"},
  };
  for (const auto& row : rows) EXPECT_EQ(extract_cli_error_text(row.out), row.text) << row.why;
}

// A line cut short, after the bytes asked for or where the runner stopped keeping standard
// error, is cut at a character's start and known as cut, so a reader of whole lines never
// takes it for one.
TEST(CliErrorLinesTest, ALineCutShortIsKnownAsCut) {
  CliOutput blank_error = cut_error(" \n");
  blank_error.stdout_text = "on standard output";
  const struct {
    const char* why;
    CliOutput out;
    size_t most;
    std::string text;
    bool last_cut;
    std::string whole;
  } rows[] = {
      {"whole lines", output("", "a\n\nb\n"), 16, "a\nb", false, "a\nb"},
      {"past the bytes asked for", output("", "a\n" + std::string(10, 'e')), 4, "a\neeeeee", true,
       "a"},
      {"past them inside a character", output("", "ab\xC3\xA9\xC3\xA9"), 1, "ab\xC3\xA9", true, ""},
      {"where the runner stopped", cut_error("first\nsecond, cut"), 100, "first\nsecond, cut", true,
       "first"},
      {"where the runner stopped, after a line", cut_error("first\nsecond\n"), 100, "first\nsecond",
       false, "first\nsecond"},
      {"standard output, which the runner keeps whole", blank_error, 100, "on standard output",
       false, "on standard output"},
  };
  for (const auto& row : rows) {
    const ErrorLines lines = cli_error_lines(row.out, row.most);
    EXPECT_EQ(lines.text, row.text) << row.why;
    EXPECT_EQ(lines.last_cut, row.last_cut) << row.why;
    EXPECT_EQ(lines.whole(), row.whole) << row.why;
  }
}

TEST(ExtractCliErrorTextTest, StampTestLooksOnlyAtSeparatorsAndLength) {
  EXPECT_EQ(extract_cli_error_text(output("", "2024/05/01 12:34:56 ")), "2024/05/01 12:34:56");
  EXPECT_EQ(extract_cli_error_text(output("", "abcd/ef/gh ij:kl:mn X")), "X");
  EXPECT_EQ(extract_cli_error_text(output("", "2024-05-01 12:34:56 X")), "2024-05-01 12:34:56 X");
  // A cut inside a character moves past it instead of splitting it.
  EXPECT_EQ(extract_cli_error_text(output("", "2024/05/01 12:34:56\xC3\xA9rest")), "rest");
}

// This process's anonymous memory in use, from /proc.
size_t anonymous_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stoul(line.substr(8)) * 1024;
  }
  return 0;
}

// The heap's rules hold for a whole process, set before anything else as the program sets them;
// and what earlier tests left in a heap hides what a check looks for (free room at its end
// covered by a block still held). So each check runs in a process of its own, started afresh,
// and returns what went wrong, or nothing.
void expect_in_a_fresh_process(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_heap_rules();
        const std::string wrong = check();
        std::fputs(wrong.c_str(), stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The heap's free memory goes back as an output leaves the heap for a mapping, before the rest
// of a large answer comes: a pass of a large tailnet leaves its status free there, below the
// lists it keeps, and would otherwise hold it beside the next answer whole.
TEST(HeapRulesTest, AnOutputLeavingTheHeapGivesBackItsFreeMemoryFirst) {
  if (!TV_LIBC_HEAP) GTEST_SKIP() << "a sanitizer's allocator stands in for the heap";
  expect_in_a_fresh_process([]() -> std::string {
    constexpr size_t kStatus = size_t{32} << 20;
    std::vector<std::unique_ptr<char[]>> status;
    for (size_t made = 0; made < kStatus; made += 200) {
      status.emplace_back(new char[200]);
      std::memset(status.back().get(), 1, 200);
    }
    std::vector<std::unique_ptr<char[]>> lists;  // above the status, kept
    for (int i = 0; i < 1000; ++i) lists.emplace_back(new char[200]);
    std::vector<std::unique_ptr<char[]>>().swap(status);
    const size_t before = anonymous_bytes();
    OutputBytes answer;
    const std::string piece(65536, 'x');
    while (!answer.mapped()) answer.append(piece);
    const size_t after = anonymous_bytes();
    if (after + kStatus / 2 <= before) return "";
    return fmt::format("{} MB before, {} MB after", before >> 20, after >> 20);
  });
}

// A large tailnet's lists and texts are blocks of several megabytes: each must be a mapping of
// its own, given back when let go, the second time too (the heap's own rule raises its bound to
// the largest block let go, and the next ones stay in the heap, which keeps their room). A block
// within the heap's share, an ordinary status's, stays in the heap, whose room the next one
// reuses without faulting in fresh pages.
TEST(HeapRulesTest, ABlockIsAMappingOfItsOwnOnlyPastTheHeapsShare) {
  if (!TV_LIBC_HEAP) GTEST_SKIP() << "a sanitizer's allocator stands in for the heap";
  const struct {
    const char* why;
    size_t bytes;
    bool mapped;
  } cases[] = {
      {"a status of two thousand peers", kHeapOutputBytes - (size_t{1} << 20), false},
      {"a list past the heap's share", kHeapOutputBytes + (size_t{1} << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expect_in_a_fresh_process([&]() -> std::string {
      for (int round = 0; round < 3; ++round) {
        const size_t mapped = mallinfo2().hblkhd;
        auto block = std::make_unique<char[]>(c.bytes);
        const bool is_mapped = mallinfo2().hblkhd >= mapped + c.bytes;
        if (is_mapped != c.mapped) {
          return fmt::format("round {}: the block is {}", round,
                             is_mapped ? "a mapping" : "in the heap");
        }
        block.reset();
        if (mallinfo2().hblkhd != mapped) return fmt::format("round {}: a mapping stayed", round);
      }
      return "";
    });
  }
}

// Every thread allocates from the one heap: what another thread let go of goes back to the
// system with the rest, where a thread's own heap would keep the free room at its end.
TEST(HeapRulesTest, WhatAnotherThreadLetGoOfIsGivenBack) {
  if (!TV_LIBC_HEAP) GTEST_SKIP() << "a sanitizer's allocator stands in for the heap";
  expect_in_a_fresh_process([]() -> std::string {
    const size_t before = mallinfo2().arena;
    // A large tailnet's peers: many small blocks, 6 MB in all.
    std::thread([] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 96; ++i) {
        blocks.push_back(std::make_unique<char[]>(64 * 1024));
        std::fill_n(blocks.back().get(), 64 * 1024, 'p');
      }
    }).join();
    give_back_free_memory();
    const size_t after = mallinfo2().arena;
    if (after < before + (size_t{1} << 20)) return "";
    return fmt::format("the heaps hold {} bytes, {} before", after, before);
  });
}

// An output past the heap's share moves to a mapping of its own, leaving the room it had in the
// heap free: given back once the run is over, not kept at the heap's end. An ordinary status's
// room is kept there, where the next run reuses it.
TEST(HeapRulesTest, AnOutputThatOutgrewTheHeapLeavesNoFreeRoomThere) {
  if (!TV_LIBC_HEAP) GTEST_SKIP() << "a sanitizer's allocator stands in for the heap";
  const struct {
    const char* why;
    const char* args;
    size_t bytes;
    bool given_back;
  } cases[] = {
      {"a status of a thousand peers", "lines:1500000", 1'500'000, false},
      {"an output past the heap's share", "lines:6000000", 6'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expect_in_a_fresh_process([&]() -> std::string {
      {
        const Result<CliOutput> out = run_tailscale_cli(kChild, {c.args}, seconds(60));
        if (!out) return out.error();
        if (out->stdout_text.size() != c.bytes) {
          return fmt::format("{} bytes read", out->stdout_text.size());
        }
      }
      const size_t kept = mallinfo2().keepcost;
      if ((kept < (size_t{1} << 20)) == c.given_back) return "";
      return fmt::format("{} bytes kept free at the heap's end", kept);
    });
  }
}

}  // namespace
}  // namespace tavilon
