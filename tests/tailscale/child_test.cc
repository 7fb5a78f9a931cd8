// Starting a child each way the system offers, and letting go of a child that runs as root:
// the password prompt's sign-in does that once the password is accepted, and an account that
// is not root can no longer kill it.
#include "tailscale/child.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_tool.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;

// ---- Each way of starting ------------------------------------------------------------------

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

class ChildStartTest : public ::testing::TestWithParam<ChildStart> {
 protected:
  // An older kernel or a seccomp filter refuses clone3; the program then takes vfork.
  static bool refused(const Result<ChildProcess>& child) {
    if (child || GetParam() != ChildStart::kCleared) return false;
    for (const int refusal : {ENOSYS, EPERM, EINVAL}) {
      if (child.error() == system_error_text(refusal)) return true;
    }
    return false;
  }
};

void note_signal(int) {}

// Whatever we ignore or handle, the tool meets the usual signals as on a fresh start, with
// none blocked; a signal outside them that we ignore stays ignored, as exec keeps it. Ours
// are left as they were.
TEST_P(ChildStartTest, ToolStartsWithFreshSignalsAndWeKeepOurs) {
  const std::vector<int> ignored = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR2};
  const std::vector<int> handled = {SIGCHLD, SIGUSR1};  // an ignored SIGCHLD would reap it
  std::vector<std::pair<int, struct sigaction>> saved;
  for (const int sig : ignored) {
    struct sigaction action {
    }, old{};
    action.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(sig, &action, &old), 0);
    saved.emplace_back(sig, old);
  }
  for (const int sig : handled) {
    struct sigaction action {
    }, old{};
    action.sa_handler = note_signal;
    ASSERT_EQ(::sigaction(sig, &action, &old), 0);
    saved.emplace_back(sig, old);
  }
  sigset_t blocked, saved_mask, mask_after;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);

  Result<ChildProcess> child =
      ChildProcess::spawn(TV_TEST_CHILD, {"dispositions", "signals"}, std::nullopt, GetParam());
  std::string said;
  if (child) said = read_to_end(child->stdout_pipe().get());

  ::pthread_sigmask(SIG_SETMASK, &saved_mask, &mask_after);
  std::vector<void (*)(int)> ours_after;
  for (const auto& [sig, old] : saved) {
    struct sigaction now {};
    ::sigaction(sig, &old, &now);
    ours_after.push_back(now.sa_handler);
  }

  if (refused(child)) GTEST_SKIP() << "clone3 refused: " << child.error();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(said,
            "dfl dfl dfl dfl dfl dfl dfl ign"
            "pipe:dfl usr2:ign blocked:0");
  const Result<uint32_t> code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0u);
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(ours_after[i], i < ignored.size() ? SIG_IGN : note_signal) << saved[i].first;
  }
  EXPECT_EQ(sigismember(&mask_after, SIGTERM), 1);
  EXPECT_EQ(sigismember(&mask_after, SIGUSR1), 1);
}

// The child leads a group of its own, gets its outputs and exit code through, and says when it
// has exited; a program that cannot start is the system's reason.
TEST_P(ChildStartTest, ChildRunsInItsOwnGroupAndReportsItsEnd) {
  Result<ChildProcess> child = ChildProcess::spawn(
      TV_TEST_CHILD, {"out:said", "err:oops", "exit:7"}, std::nullopt, GetParam());
  if (refused(child)) GTEST_SKIP() << "clone3 refused: " << child.error();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(read_to_end(child->stdout_pipe().get()), "said");
  EXPECT_EQ(read_to_end(child->stderr_pipe().get()), "oops");
  ASSERT_GE(child->exit_fd(), 0);
  pollfd exited{child->exit_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&exited, 1, -1), 1);
  EXPECT_TRUE(child->has_exited());
  const Result<uint32_t> code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 7u);

  test::TempDir dir;
  const Result<ChildProcess> missing =
      ChildProcess::spawn(dir.file("no such program"), {}, std::nullopt, GetParam());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), system_error_text(ENOENT));
}

// A child a signal ended says which, beside the exit code a shell would give it.
TEST(ChildProcessTest, AnEndBySignalSaysWhichSignal) {
  for (const auto& [signal, name] : {std::pair{SIGKILL, "SIGKILL"}, std::pair{SIGTERM, "SIGTERM"},
                                     std::pair{SIGSEGV, "SIGSEGV"}}) {
    SCOPED_TRACE(name);
    Result<ChildProcess> child = ChildProcess::spawn(TV_TEST_CHILD, {"hang"});
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_EQ(::kill(child->pid(), signal), 0);
    const Result<ExitStatus> end = child->wait_status();
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_EQ(end->signal, signal);
    EXPECT_EQ(end->code, 128u + static_cast<uint32_t>(signal));
    EXPECT_EQ(signal_name(signal), name);
  }
  EXPECT_EQ(signal_name(0), "");
}

// Libraries open files without close-on-exec (GTK and WebKit do); none of them reaches the
// tool, nor does anything the program was started with.
TEST_P(ChildStartTest, ChildHoldsOnlyItsThreeStandardStreams) {
  const UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  Result<ChildProcess> child =
      ChildProcess::spawn(TV_TEST_CHILD, {"fds"}, std::nullopt, GetParam());
  if (refused(child)) GTEST_SKIP() << "clone3 refused: " << child.error();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(read_to_end(child->stdout_pipe().get()), "0 1 2");
  const Result<uint32_t> code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0u);
  EXPECT_GE(::fcntl(inheritable.get(), F_GETFD), 0) << "ours stays open";
}

// With clone3 answered by `error` (a seccomp filter, as containers use, stands in for an older
// kernel), starts the tool each way. Ends with 0 when the program's way starts it exactly when
// `falls_back`, and clone3 alone never does; other codes say which step went wrong.
[[noreturn]] void start_with_clone3_failing(int error, bool falls_back) {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nor may it hold the death test's pipe open
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    ::_exit(2);
  }
  const Result<ChildProcess> cleared =
      ChildProcess::spawn(TV_TEST_CHILD, {"signals"}, std::nullopt, ChildStart::kCleared);
  if (cleared || cleared.error() != system_error_text(error)) ::_exit(3);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  Result<ChildProcess> child = ChildProcess::spawn(TV_TEST_CHILD, {"signals"});
  if (!falls_back) ::_exit(child || child.error() != system_error_text(error) ? 4 : 0);
  if (!child) ::_exit(5);
  if (read_to_end(child->stdout_pipe().get()) != "pipe:dfl usr2:dfl blocked:0") ::_exit(6);
  const Result<uint32_t> code = child->wait();
  ::_exit(code && *code == 0 ? 0 : 7);
}

// A system that refuses clone3 gets vfork; any other failure is the start's error.
TEST(ChildStartDeathTest, RefusedClone3FallsBackToVfork) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    int error;
    bool falls_back;
  } rows[] = {{ENOSYS, true}, {EPERM, true}, {EINVAL, true}, {EAGAIN, false}};
  for (const auto& row : rows) {
    EXPECT_EXIT(start_with_clone3_failing(row.error, row.falls_back), ::testing::ExitedWithCode(0),
                "")
        << system_error_text(row.error);
  }
}

// Where the kernel has no close_range (before 5.9), or none that marks close-on-exec (before
// 5.11), or gives no /proc to list, the child still starts with its three streams alone, and
// a program that cannot start is still reported. Ends with 0 when so for both ways.
[[noreturn]] void start_without(const std::vector<std::pair<long, int>>& denied) {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nor may it hold the death test's pipe open
  if (::open("/dev/null", O_RDONLY) < 0) ::_exit(2);
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const auto& [call, error] : denied) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    ::_exit(3);
  }
  for (const ChildStart start : {ChildStart::kCleared, ChildStart::kVfork}) {
    Result<ChildProcess> child = ChildProcess::spawn(TV_TEST_CHILD, {"fds"}, std::nullopt, start);
    if (!child && start == ChildStart::kCleared) continue;  // clone3 refused here
    if (!child) ::_exit(4);
    if (read_to_end(child->stdout_pipe().get()) != "0 1 2") ::_exit(5);
    const Result<uint32_t> code = child->wait();
    if (!code || *code != 0) ::_exit(6);
    const Result<ChildProcess> missing =
        ChildProcess::spawn("/nonexistent/program", {}, std::nullopt, start);
    if (missing || missing.error() != system_error_text(ENOENT)) ::_exit(7);
  }
  ::_exit(0);
}

TEST(ChildStartDeathTest, OlderKernelsStartTheChildWithItsThreeStreamsAlone) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* why;
    std::vector<std::pair<long, int>> denied;
  } rows[] = {
      {"no close_range", {{SYS_close_range, ENOSYS}}},
      {"close_range without close-on-exec", {{SYS_close_range, EINVAL}}},
      {"neither close_range nor a listing of /proc",
       {{SYS_close_range, ENOSYS}, {SYS_getdents64, ENOSYS}}},
  };
  for (const auto& row : rows) {
    EXPECT_EXIT(start_without(row.denied), ::testing::ExitedWithCode(0), "") << row.why;
  }
}

const char* name_of(ChildStart start) {
  switch (start) {
    case ChildStart::kFastest:
      return "Fastest";
    case ChildStart::kCleared:
      return "Cleared";
    case ChildStart::kVfork:
      return "Vfork";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildStartTest,
                         ::testing::Values(ChildStart::kFastest, ChildStart::kCleared,
                                           ChildStart::kVfork),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// ---- A child that became root --------------------------------------------------------------

// An account nobody else uses: the copy below is reachable only by its group.
constexpr uid_t kUser = 61234;
constexpr gid_t kGroup = 61234;

// As an account that is not root: starts a child that makes itself root, waits until it has,
// and lets go of it, or quits with it running (`quit`). Ends with 0 once let go or quit;
// SIGALRM ends it when either waits.
[[noreturn]] void let_go_of_a_root_child(const fs::path& program, const fs::path& pid_file,
                                         bool quit) {
  ::alarm(60);  // letting go must not wait for the child, which never ends by itself
  // The child must not hold the death test's own pipe open.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
      ::setresuid(kUser, kUser, kUser) != 0) {
    ::_exit(2);
  }
  {
    Result<ChildProcess> child = ChildProcess::spawn(
        program, {"pid:" + pid_file.string(), "become-root", "out:root\n", "hang"});
    if (!child) ::_exit(3);
    char said[5] = {};
    size_t got = 0;
    while (got < 5) {
      const ssize_t n = ::read(child->stdout_pipe().get(), said + got, 5 - got);
      if (n <= 0) ::_exit(4);  // it could not become root
      got += static_cast<size_t>(n);
    }
    if (std::string(said, 5) != "root\n") ::_exit(5);
    // The quit cannot end it, and must not wait for it to end by itself. The process ends
    // right after, as the program's does: letting go of the child now would wait for good.
    if (quit) {
      end_all_children(std::chrono::minutes(5));
      ::_exit(0);
    }
  }
  ::_exit(0);
}

TEST(ChildProcessDeathTest, LettingGoOfAChildThatBecameRootDoesNotWaitForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID copy";
  test::TempDir dir;
  struct statvfs mount {};
  if (::statvfs(dir.path().c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << "the temporary folder ignores set-user-ID bits";
  }
  ASSERT_EQ(::chown(dir.path().c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
  const fs::path program = dir.file("become-root");
  fs::copy_file(TV_TEST_CHILD, program);
  ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
  const fs::path pid_file = dir.file("pid");

  // Forked without exec, so the folder made here is the one the child uses.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "the quit" : "letting go");
    fs::remove(pid_file);
    EXPECT_EXIT(let_go_of_a_root_child(program, pid_file, quit), ::testing::ExitedWithCode(0), "");

    pid_t pid = -1;
    std::ifstream(pid_file) >> pid;
    EXPECT_GT(pid, 0);
    if (pid > 0) ::kill(pid, SIGKILL);  // as root, here
  }
}

// ---- The quit -------------------------------------------------------------------------------

// No process of that id, not even a zombie.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The id `file` holds once it is written; -1 when it is not within a minute.
pid_t pid_when_written(const fs::path& file) {
  for (int tries = 0; tries < 6000; ++tries) {
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    if (pid > 0) return pid;
    ::usleep(10'000);
  }
  return -1;
}

// Starts a child that a thread waits on, as a tool's run that hangs, and one held with no
// thread, as the sign-in child, each with a grandchild in its group; then ends them as the quit
// does. Ends with 0 when both children are gone (reaped: no zombie left) and both grandchildren
// were killed; other codes say which step went wrong.
[[noreturn]] void quit_with_children_running(const fs::path& dir) {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nor may they hold the death test's pipe open
  // Orphaned grandchildren come here, so their end is seen here too.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(2);
  const auto args = [&dir](const std::string& name) {
    return std::vector<std::string>{"pid:" + (dir / name).string(),
                                    "grandchild:" + (dir / (name + "-grandchild")).string(),
                                    "hang"};
  };
  std::thread([&args] {
    Result<ChildProcess> child = ChildProcess::spawn(TV_TEST_CHILD, args("waited"));
    if (child) (void)child->wait();
  }).detach();
  Result<ChildProcess> held = ChildProcess::spawn(TV_TEST_CHILD, args("held"));
  if (!held) ::_exit(3);
  const pid_t children[] = {pid_when_written(dir / "waited"), pid_when_written(dir / "held")};
  const pid_t grandchildren[] = {pid_when_written(dir / "waited-grandchild"),
                                 pid_when_written(dir / "held-grandchild")};
  for (const pid_t pid : {children[0], children[1], grandchildren[0], grandchildren[1]}) {
    if (pid < 0) ::_exit(4);
  }

  end_all_children(std::chrono::seconds(30));

  for (const pid_t pid : children) {
    if (!gone(pid)) ::_exit(5);
  }
  for (const pid_t pid : grandchildren) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ::_exit(6);
    }
  }
  ::_exit(0);
}

TEST(ChildProcessDeathTest, TheQuitEndsAndReapsEveryChild) {
  test::TempDir dir;
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(quit_with_children_running(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Failures name the way, not its bytes.
void PrintTo(ChildStart start, std::ostream* out) { *out << name_of(start); }

}  // namespace tavilon
