#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  const std::string entry = read(home.path() + "/autostart/io.tavilon.Tavilon.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/Tavilon App/tavilon\" --hidden\n"), std::string::npos);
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
  std::thread second([&] {
    auto claim = claim_single_instance(dir.path(), {"tavilon", "--hidden"});
    handed = claim.ok() && claim->handed_over && !claim->primary;
  });
  for (int i = 0; i < 500 && !received; ++i) g_main_context_iteration(context, FALSE), usleep(2000);
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(got, (std::vector<std::string>{"tavilon", "--hidden"}));

  // Once the first instance is gone, the next launch becomes the running instance.
  first->primary.reset();
  auto third = claim_single_instance(dir.path(), {"tavilon"});
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->primary);
}

}  // namespace
}  // namespace tavilon
