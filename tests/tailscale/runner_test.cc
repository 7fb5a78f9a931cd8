#include "tailscale/runner.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "numbered_lines.h"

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
// cap, and the child is gone.
TEST_F(RunnerTest, AChildThatFloodsIsCutAtTheCapOrTheLimit) {
  constexpr size_t kCap = 1 << 20;
  constexpr std::chrono::milliseconds kLimit{1500};
  // Far above a start and a kill on a loaded machine; far below what reading on and on takes.
  constexpr std::chrono::seconds kMargin{4};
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
    const auto start = std::chrono::steady_clock::now();
    const ChildRun run = run_child(kChild, args, std::nullopt, kLimit, kCap);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.end, c.end);
    EXPECT_LT(took, kLimit + kMargin);
    EXPECT_LE(run.stdout_bytes.size() + run.stderr_bytes.size(), kCap);
    EXPECT_TRUE(process_ended(read_pid(pid_file)));
  }
}

// The tool's runs have a cap far above what any tailnet's status takes, and passing it is said.
TEST_F(RunnerTest, AToolThatNeverStopsTalkingIsCutAtItsCapAndSaysSo) {
  const Result<CliOutput> out = run_tailscale_cli(kChild, {"flood:both"}, seconds(120));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Tailscale's answer was larger than 256 MB (tailscale flood:both)");
}

TEST_F(RunnerTest, ReplacesInvalidUtf8) {
  // f, a stray 0xFF, g, a cut-off three-byte sequence.
  const Result<CliOutput> out = run_tailscale_cli(kChild, {"outhex:66ff67e282"}, seconds(30));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text, "f\xEF\xBF\xBDg\xEF\xBF\xBD");
}

TEST_F(RunnerTest, ReadsTensOfMegabytesFromBothPipes) {
  // Far beyond a pipe's buffer on both outputs at once: reading one pipe after the other
  // would leave the child blocked on the second.
  constexpr size_t kBytes = 24 * 1024 * 1024;
  const Result<CliOutput> out =
      run_tailscale_cli(kChild, {"big:" + std::to_string(kBytes)}, seconds(120));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text.size(), kBytes);
  EXPECT_EQ(out->stderr_text.size(), kBytes);
  EXPECT_EQ(out->stdout_text.find_first_not_of('x'), std::string::npos);
}

TEST_F(RunnerTest, ReadsOutputWholeAndInOrderWhateverItsPieces) {
  // Pieces from one byte to a megabyte: short reads, reads that fill the reader's buffer
  // exactly, and a pipe that fills up between two reads.
  for (const size_t bytes :
       {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{5'000'000}}) {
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
      seen[i] = out.ok() ? out->stdout_text.substr(0, 1) : out.error();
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
            "failed to connect to local tailscaled\nis Tailscale running?");
  // Kept lines are not trimmed; CRLF line ends are removed.
  EXPECT_EQ(extract_cli_error_text(output("", "  indented \r\nnext\r\n")), "  indented \nnext");
  // A stamp and nothing else leaves a blank line, which is dropped.
  EXPECT_EQ(extract_cli_error_text(output("", "2024/05/01 12:34:56  \nx")), "x");
}

TEST(ExtractCliErrorTextTest, StampTestLooksOnlyAtSeparatorsAndLength) {
  EXPECT_EQ(extract_cli_error_text(output("", "2024/05/01 12:34:56 ")), "2024/05/01 12:34:56 ");
  EXPECT_EQ(extract_cli_error_text(output("", "abcd/ef/gh ij:kl:mn X")), "X");
  EXPECT_EQ(extract_cli_error_text(output("", "2024-05-01 12:34:56 X")), "2024-05-01 12:34:56 X");
  // A cut inside a character moves past it instead of splitting it.
  EXPECT_EQ(extract_cli_error_text(output("", "2024/05/01 12:34:56\xC3\xA9rest")), "rest");
}

}  // namespace
}  // namespace tavilon
