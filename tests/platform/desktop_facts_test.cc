#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/runtime_dir.h"
#include "platform/single_instance.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tavilon-platform-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AutostartTest, WritesReadsBackAndRemovesTheEntry) {
  TempDir home;
  Autostart a(home.path(), "/opt/Tavilon App/tavilon");
  EXPECT_FALSE(*a.is_enabled());
  ASSERT_TRUE(a.set_enabled(true).ok());
  EXPECT_TRUE(*a.is_enabled());
  const std::string path = home.path() + "/autostart/io.tavilon.Tavilon.desktop";
  const std::string entry = read(path);
  EXPECT_NE(entry.find("Exec=\"/opt/Tavilon App/tavilon\" --hidden\n"), std::string::npos);
  // The desktop's list of programs started at login shows the app's icon.
  EXPECT_NE(entry.find("\nIcon=io.tavilon.Tavilon\n"), std::string::npos);
  if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    EXPECT_EQ(std::system(("/usr/bin/desktop-file-validate " + path).c_str()), 0) << entry;
  }
  ASSERT_TRUE(a.set_enabled(false).ok());
  EXPECT_FALSE(*a.is_enabled());
  // Removing what is not there is no failure.
  EXPECT_TRUE(a.set_enabled(false).ok());
}

TEST(AutostartTest, EntrySwitchedOffByTheDesktopCountsAsOff) {
  TempDir home;
  Autostart a(home.path(), "/usr/bin/tavilon");
  ASSERT_TRUE(a.set_enabled(true).ok());
  std::ofstream(a.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(*a.is_enabled());
}

TEST(AutostartTest, UnwritableFolderIsAnError) {
  TempDir home;
  std::ofstream(home.path() + "/autostart") << "a file where the folder should be";
  Autostart a(home.path(), "/usr/bin/tavilon");
  EXPECT_FALSE(a.set_enabled(true).ok());
}

TEST(AutostartTest, ExecQuoting) {
  EXPECT_EQ(desktop_exec_quote("/usr/bin/tavilon"), "\"/usr/bin/tavilon\"");
  EXPECT_EQ(desktop_exec_quote("/a b/$x`y\"z"), "\"/a b/\\\\$x\\\\`y\\\\\"z\"");
  EXPECT_EQ(desktop_exec_quote("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(desktop_exec_quote("/100%/t"), "\"/100%%/t\"");
}

TEST(AutostartTest, ThisProgramsEntryStartsTheRunningExecutable) {
  TempDir home;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string restore = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  Autostart a = Autostart::for_this_program();
  const Result<void> set = a.set_enabled(true);
  saved ? setenv("XDG_CONFIG_HOME", restore.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(a.entry_path(), home.path() + "/autostart/io.tavilon.Tavilon.desktop");
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read(a.entry_path()).find("Exec=" + desktop_exec_quote(exe) + " --hidden\n"),
            std::string::npos);
}

// The program moved (installed after running from its build folder, or another prefix) since
// it wrote its entry: reading the entry points it at the program as it is now.
TEST(AutostartTest, RefreshFollowsTheProgramToItsNewPlace) {
  TempDir home;
  const std::string now = home.path() + "/new place/tavilon";
  fs::create_directories(home.path() + "/new place");
  std::ofstream(now) << "";
  fs::permissions(now, fs::perms::owner_all);
  const std::string gone = home.path() + "/gone/tavilon";
  const std::string entry = home.path() + "/autostart/io.tavilon.Tavilon.desktop";
  const std::string old_exec = "Exec=\"/build/src/tavilon\" --hidden";
  const std::string new_exec = "Exec=" + desktop_exec_quote(now) + " --hidden";

  struct Case {
    const char* name;
    std::string exe;           // where this program runs from
    std::string written_exec;  // the entry's Exec line; empty: no entry
    std::string extra;         // lines the desktop added
    bool on;
    std::string want_exec;  // empty: no entry afterwards
  } cases[] = {
      {"moved", now, old_exec, "", true, new_exec},
      {"moved, switched off by the desktop", now, old_exec, "Hidden=true\n", false, new_exec},
      {"same place", now, new_exec, "", true, new_exec},
      {"no entry", now, "", "", false, ""},
      {"this program's path is gone", gone, old_exec, "", true, old_exec},
      {"not an absolute path", "tavilon", old_exec, "", true, old_exec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() + "/autostart");
    const std::string before = "[Desktop Entry]\nType=Application\nName=Tavilon\n" +
                               c.written_exec + "\nTerminal=false\n" + c.extra;
    if (!c.written_exec.empty()) {
      fs::create_directories(home.path() + "/autostart");
      std::ofstream(entry) << before;
    }
    Autostart a(home.path(), c.exe);
    const Result<bool> on = a.refresh();
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(*on, c.on);
    if (c.want_exec.empty()) {
      EXPECT_FALSE(fs::exists(entry));
      continue;
    }
    std::string after = before;
    after.replace(after.find(c.written_exec), c.written_exec.size(), c.want_exec);
    EXPECT_EQ(read(entry), after);
  }
}

TEST(AutostartTest, ProgramPathFromTheLink) {
  TempDir dir;
  const std::string odd = dir.path() + "/odd (deleted)";
  std::ofstream(odd) << "";
  struct Case {
    std::string link, want;
  } cases[] = {
      {"/usr/bin/tavilon", "/usr/bin/tavilon"},
      // Replaced by an upgrade while running.
      {dir.path() + "/tavilon (deleted)", dir.path() + "/tavilon"},
      // A file that is really named so.
      {odd, odd},
  };
  for (const Case& c : cases) EXPECT_EQ(program_path_from_link(c.link), c.want) << c.link;
}

TEST(OpenableAddressTest, OnlyHttpsAndTheCaptiveProbe) {
  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"https://login.tailscale.com/admin/machines", true},
      {"http://neverssl.com/", true},
      {"http://neverssl.com/other", false},
      {"http://example.com/", false},
      {"https://", false},
      {"HTTPS://x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_openable_address(c.uri), c.ok) << c.uri;
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    saved_ = old ? old : "";
    had_ = old != nullptr;
    setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  TempDir tmp_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(RuntimeDirTest, CreatesPrivateFoldersAndRefusesOpenOnes) {
  auto dir = runtime_dir("icons");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tmp_.path() + "/io.tavilon.Tavilon/icons");
  struct stat st;
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  chmod((tmp_.path() + "/io.tavilon.Tavilon").c_str(), 0777);
  EXPECT_FALSE(runtime_dir().ok());
}

TEST_F(RuntimeDirTest, RefusesALinkInPlaceOfTheFolder) {
  fs::create_directory(tmp_.path() + "/elsewhere");
  fs::create_directory_symlink(tmp_.path() + "/elsewhere", tmp_.path() + "/io.tavilon.Tavilon");
  EXPECT_FALSE(runtime_dir().ok());
}

TEST(SingleInstanceTest, SecondLaunchHandsItsArgumentsOver) {
  TempDir dir;
  auto first = claim_single_instance(dir.path(), {"tavilon"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->primary);

  GMainContext* context = g_main_context_default();
  std::vector<std::string> got;
  std::atomic<bool> received = false;
  first->primary->listen([&](std::vector<std::string> args, std::string cwd) {
    got = std::move(args);
    EXPECT_FALSE(cwd.empty());
    received = true;
  });

  std::atomic<bool> handed = false;
  std::atomic<bool> finished = false;
  std::thread second([&] {
    auto claim = claim_single_instance(dir.path(), {"tavilon", "--hidden"});
    handed = claim.ok() && claim->handed_over && !claim->primary;
    finished = true;
    g_main_context_wakeup(context);
  });
  // The launch gives up by itself if the hand-over never comes through.
  while (!finished) g_main_context_iteration(context, TRUE);
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(got, (std::vector<std::string>{"tavilon", "--hidden"}));

  // Once the first instance is gone, the next launch becomes the running instance.
  first->primary.reset();
  auto third = claim_single_instance(dir.path(), {"tavilon"});
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->primary);
}

// What a launch finds when an instance holds the lock but does not take the hand-over.
enum class Unanswering { kNoSocket, kNeverAccepts, kClosesWithoutAnswer };

class UnansweringInstanceTest : public ::testing::TestWithParam<Unanswering> {};

TEST_P(UnansweringInstanceTest, ALaterLaunchGivesUpAndNeverRuns) {
  TempDir dir;
  // The running instance: its lock, held here.
  const int lock = open((dir.path() + "/instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = -1;
  std::atomic<bool> stop = false;
  std::thread answerer;
  if (GetParam() != Unanswering::kNoSocket) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/instance.sock", dir.path().c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
  }
  if (GetParam() == Unanswering::kClosesWithoutAnswer) {
    answerer = std::thread([&] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) close(accept(listener, nullptr, nullptr));
      }
    });
  }

  auto claim = claim_single_instance(dir.path(), {"tavilon"}, std::chrono::milliseconds(300));
  stop = true;
  if (answerer.joinable()) answerer.join();
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error(),
            "Tavilon is already running but did not answer; try again, or end it first.");
  if (listener >= 0) close(listener);
  close(lock);
}

std::string unanswering_name(const ::testing::TestParamInfo<Unanswering>& info) {
  switch (info.param) {
    case Unanswering::kNoSocket:
      return "no_socket";
    case Unanswering::kNeverAccepts:
      return "never_accepts";
    case Unanswering::kClosesWithoutAnswer:
      return "closes_without_answer";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweringInstanceTest,
                         ::testing::Values(Unanswering::kNoSocket, Unanswering::kNeverAccepts,
                                           Unanswering::kClosesWithoutAnswer),
                         unanswering_name);

TEST(SingleInstanceDeathTest, ALaunchGoneBeforeTheAnswerDoesNotEndTheRunningInstance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // As the program has it before GTK would ignore SIGPIPE.
        std::signal(SIGPIPE, SIG_DFL);
        {
          TempDir dir;
          auto first = claim_single_instance(dir.path(), {"tavilon"});
          if (!first.ok() || !first->primary) _exit(2);
          bool received = false;
          first->primary->listen([&](std::vector<std::string>, std::string) { received = true; });
          // A launch that sends its arguments and is gone before the answer comes.
          const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/instance.sock",
                        dir.path().c_str());
          if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
          const char message[] = "/\0tavilon\0";
          if (write(fd, message, sizeof message - 1) != sizeof message - 1) _exit(4);
          close(fd);
          while (!received) g_main_context_iteration(nullptr, TRUE);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavilon
