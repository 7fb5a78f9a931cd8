// The runtime folder, and one running instance per user: the hand-over of a later launch.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime_dir.h"
#include "support/test.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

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
  EXPECT_EQ(*dir, tmp_.path().string() + "/io.tavilon.Tavilon/icons");
  struct stat st;
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  chmod((tmp_.path().string() + "/io.tavilon.Tavilon").c_str(), 0777);
  EXPECT_FALSE(runtime_dir().ok());
}

TEST_F(RuntimeDirTest, RefusesALinkInPlaceOfTheFolder) {
  fs::create_directory(tmp_.path().string() + "/elsewhere");
  fs::create_directory_symlink(tmp_.path().string() + "/elsewhere",
                               tmp_.path().string() + "/io.tavilon.Tavilon");
  EXPECT_FALSE(runtime_dir().ok());
}

// Environment variables set for one test and put back after it.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  // Unsets `name` when `value` is null.
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Where the runtime folder is. A value that starts with "/" is taken below a temporary folder;
// null is unset; anything else is taken as it stands.
struct PlaceCase {
  const char* name;
  const char* runtime;
  const char* cache;
  const char* home;
  const char* expected;  // below the temporary folder
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class RuntimeDirPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(RuntimeDirPlaceTest, APrivateFolderNoOtherAccountCanMakeFirst) {
  const PlaceCase& c = GetParam();
  TempDir tmp;
  fs::create_directory(tmp.path().string() + "/run-user");
  fs::create_directory(tmp.path().string() + "/home");
  const auto value = [&](const char* v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return v[0] == '/' ? tmp.path().string() + v : std::string(v);
  };
  ScopedEnv env;
  for (const auto& [name, v] : {std::pair{"XDG_RUNTIME_DIR", c.runtime},
                                std::pair{"XDG_CACHE_HOME", c.cache}, std::pair{"HOME", c.home}}) {
    const std::optional<std::string> text = value(v);
    env.set(name, text ? text->c_str() : nullptr);
  }

  auto dir = runtime_dir();

  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tmp.path().string() + c.expected);
  struct stat st {};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  // The second start finds it and takes it.
  auto again = runtime_dir();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *dir);
}

INSTANTIATE_TEST_SUITE_P(
    Places, RuntimeDirPlaceTest,
    ::testing::Values(PlaceCase{"session_runtime_folder", "/run-user", "/cache", "/home",
                                "/run-user/io.tavilon.Tavilon"},
                      PlaceCase{"no_runtime_folder_uses_the_cache", nullptr, "/cache", "/home",
                                "/cache/io.tavilon.Tavilon/run"},
                      PlaceCase{"no_cache_set_uses_the_home_cache", nullptr, nullptr, "/home",
                                "/home/.cache/io.tavilon.Tavilon/run"},
                      PlaceCase{"relative_folders_are_not_taken", "run-user", "cache", "/home",
                                "/home/.cache/io.tavilon.Tavilon/run"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection to the running instance in `folder`, or -1.
int connect_to_instance(const std::string& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/instance.sock", folder.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What reaches the running instance before the launch.
enum class Ahead {
  kNothing,
  kSilentConnections,  // connect and send nothing, the connection left open
  kEmptyMessages,      // connect and end the message with nothing in it
};

// Runtime folders of every length (a socket address holds 107 bytes of path at most), and
// connections that carry no launch ahead of the real one.
struct HandOverCase {
  const char* name;
  size_t extra;  // characters added below the temporary folder
  Ahead ahead = Ahead::kNothing;
  int count = 0;  // how many connections ahead
  // How many of them the instance lets go to make room before the launch comes: the oldest.
  size_t pushed_out = 0;
};

// Waits until the running instance has closed `count` of the connections (none of which sends
// anything); whether those are the oldest. A connection it refused at once, the newest, would
// be closed long before the oldest, whose wait for a message has not run out yet.
bool oldest_closed_first(const std::vector<int>& fds, size_t count) {
  std::vector<pollfd> open;
  for (const int fd : fds) open.push_back(pollfd{fd, POLLIN, 0});
  std::vector<bool> closed(fds.size());
  size_t seen = 0;
  while (seen < count) {
    if (poll(open.data(), open.size(), 30000) <= 0) return false;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd >= 0 && open[i].revents != 0) {
        closed[i] = true;
        open[i].fd = -1;
        ++seen;
      }
    }
  }
  return std::all_of(closed.begin(), closed.begin() + static_cast<ptrdiff_t>(count),
                     [](bool c) { return c; });
}

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class HandOverTest : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(HandOverTest, SecondLaunchHandsItsArgumentsAndActivationOver) {
  const HandOverCase& c = GetParam();
  TempDir tmp;
  std::string folder = tmp.path();
  for (size_t left = c.extra; left > 0;) {
    const size_t part = std::min<size_t>(left, 100);
    folder += "/" + std::string(part, 'f');
    left -= part;
  }
  fs::create_directories(folder);
  auto first = claim_single_instance(folder, {"tavilon"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->primary);

  GMainContext* context = g_main_context_default();
  std::vector<SecondLaunch> got;
  first->primary->listen([&](SecondLaunch launch) { got.push_back(std::move(launch)); });

  const Activation activation{"launcher-7_TIME4242", "wayland-token-7"};
  std::atomic<bool> handed = false;
  std::string answered;  // what the running instance answered on the connections ahead
  bool oldest_pushed_out = true;
  std::atomic<bool> finished = false;
  std::thread second([&] {
    std::vector<int> ahead;
    for (int i = 0; i < c.count; ++i) {
      ahead.push_back(connect_to_instance(folder));
      if (c.ahead == Ahead::kEmptyMessages) shutdown(ahead.back(), SHUT_WR);
    }
    if (c.pushed_out > 0) oldest_pushed_out = oldest_closed_first(ahead, c.pushed_out);
    auto claim = claim_single_instance(folder, {"tavilon", "--hidden"}, activation);
    handed = claim.ok() && claim->handed_over && !claim->primary;
    // Until the running instance has closed each of them.
    for (const int fd : ahead) {
      char buf[16];
      pollfd p{fd, POLLIN, 0};
      for (ssize_t n; fd >= 0 && poll(&p, 1, 30000) > 0 && (n = read(fd, buf, sizeof buf)) > 0;) {
        answered.append(buf, static_cast<size_t>(n));
      }
      if (fd < 0) answered += "(no connection)";
      close(fd);
    }
    finished = true;
    g_main_context_wakeup(context);
  });
  // The launch gives up by itself if the hand-over never comes through.
  while (!finished) g_main_context_iteration(context, TRUE);
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_TRUE(oldest_pushed_out) << "the newest connections were refused, not the oldest dropped";
  EXPECT_EQ(answered, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"tavilon", "--hidden"}));
  EXPECT_EQ(got[0].cwd, fs::current_path().string());
  EXPECT_EQ(got[0].activation, activation);

  // Once the first instance is gone, the next launch becomes the running instance.
  first->primary.reset();
  auto third = claim_single_instance(folder, {"tavilon"});
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->primary);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, HandOverTest,
    ::testing::Values(HandOverCase{"short", 0}, HandOverCase{"longer_than_a_socket_address", 180},
                      HandOverCase{"longer_still", 3000},
                      // More of them than the launch's wait covers at the running
                      // instance's wait for a message each.
                      HandOverCase{"behind_silent_connections", 0, Ahead::kSilentConnections, 6},
                      HandOverCase{"behind_empty_messages", 0, Ahead::kEmptyMessages, 6},
                      // More than it reads at once (32): the oldest make room.
                      HandOverCase{"behind_a_flood_of_silent_connections", 0,
                                   Ahead::kSilentConnections, 40, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SingleInstanceTest, ARequestItsLaunchGaveUpOnIsDropped) {
  TempDir dir;
  auto first = claim_single_instance(dir.path(), {"tavilon"});
  ASSERT_TRUE(first.ok()) << first.error();
  GMainContext* context = g_main_context_default();
  std::vector<SecondLaunch> got;
  first->primary->listen([&](SecondLaunch launch) { got.push_back(std::move(launch)); });

  // The running instance is stopped: nothing serves its loop while a launch waits, and the
  // launch says so and ends.
  auto gave_up = claim_single_instance(dir.path(), {"tavilon", "--gave-up"}, {},
                                       std::chrono::milliseconds(200));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error(),
            "Tavilon is already running but did not answer; try again, or end it first.");

  // Continued, it finds that request first and a launch that still waits after it: only the
  // waiting one is acted on.
  std::atomic<bool> handed = false;
  std::atomic<bool> finished = false;
  std::thread later([&] {
    auto claim = claim_single_instance(dir.path(), {"tavilon", "--waits"});
    handed = claim.ok() && claim->handed_over;
    finished = true;
    g_main_context_wakeup(context);
  });
  while (!finished) g_main_context_iteration(context, TRUE);
  later.join();
  EXPECT_TRUE(handed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"tavilon", "--waits"}));
}

// What a launch finds when an instance holds the lock but does not take the hand-over.
enum class Unanswering { kNoSocket, kNeverAccepts, kClosesWithoutAnswer };

class UnansweringInstanceTest : public ::testing::TestWithParam<Unanswering> {};

TEST_P(UnansweringInstanceTest, ALaterLaunchGivesUpAndNeverRuns) {
  TempDir dir;
  // The running instance: its lock, held here.
  const int lock = open((dir.path().string() + "/instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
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

  auto claim = claim_single_instance(dir.path(), {"tavilon"}, {}, std::chrono::milliseconds(300));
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
          std::optional<SecondLaunch> received;
          first->primary->listen([&](SecondLaunch launch) { received = std::move(launch); });
          // A launch of an older version (working folder, then arguments; no activation, no
          // expiry) that sends its arguments and is gone before the answer comes.
          const int fd = connect_to_instance(dir.path());
          if (fd < 0) _exit(3);
          const char message[] = "/\0tavilon\0";
          if (write(fd, message, sizeof message - 1) != sizeof message - 1) _exit(4);
          close(fd);
          while (!received) g_main_context_iteration(nullptr, TRUE);
          if (received->cwd != "/" || received->args != std::vector<std::string>{"tavilon"} ||
              !received->activation.empty()) {
            _exit(5);
          }
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavilon
