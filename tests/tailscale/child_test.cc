// Letting go of a child that runs as root: the password prompt's sign-in does that once the
// password is accepted, and an account that is not root can no longer kill it.
#include "tailscale/child.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_tool.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;

// An account nobody else uses: the copy below is reachable only by its group.
constexpr uid_t kUser = 61234;
constexpr gid_t kGroup = 61234;

// As an account that is not root: starts a child that makes itself root, waits until it has,
// and lets go of it. Ends with 0 once let go; SIGALRM ends it when letting go waits.
[[noreturn]] void let_go_of_a_root_child(const fs::path& program, const fs::path& pid_file) {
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
  EXPECT_EXIT(let_go_of_a_root_child(program, pid_file), ::testing::ExitedWithCode(0), "");

  pid_t pid = -1;
  std::ifstream(pid_file) >> pid;
  EXPECT_GT(pid, 0);
  if (pid > 0) ::kill(pid, SIGKILL);  // as root, here
}

}  // namespace
}  // namespace tavilon
