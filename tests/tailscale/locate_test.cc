/*
 * Tests how the tailscale tool is found on Linux and on Windows. The candidate functions take an
 * injected environment lookup and list the TAVILON_TAILSCALE path first, then fixed install
 * locations, then PATH entries. find_tailscale_exe and resolve_tailscale_path read the real
 * process environment and check each candidate with is_runnable_file. ToolPathCache keeps a found
 * path until that file disappears. The ToolSearchTest fixture gives each test its own temporary
 * folder and restores TAVILON_TAILSCALE and PATH afterwards. The Windows helpers split a PATH list
 * on semicolons outside quotes and join a folder to a file name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tailscale/runner.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;

// An absent key gives nullopt, which the candidate functions treat differently from a present but
// empty value.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// "/b/" yields no doubled slash, and the repeated "/a" entry appears twice, since duplicates are
// kept; the empty, "bin" and "./x" entries are dropped.
TEST(LinuxToolCandidatesTest, OwnVariableThenFixedPathsThenAbsolutePathEntries) {
  const std::vector<fs::path> got = linux_tool_candidates(
      env_of({{"TAVILON_TAILSCALE", "/opt/ts/tailscale"}, {"PATH", "/a::bin:./x:/b/:/a"}}));
  const std::vector<fs::path> want = {
      "/opt/ts/tailscale", "/usr/bin/tailscale", "/usr/local/bin/tailscale",
      "/a/tailscale",      "/b/tailscale",       "/a/tailscale"};
  EXPECT_EQ(got, want);
}

// An empty value still counts and adds an empty path as the first candidate; unset or non-UTF-8
// values add nothing.
TEST(LinuxToolCandidatesTest, SkipsUnsetOrNonUtf8OwnVariableKeepsEmptyOne) {
  const std::vector<fs::path> fixed = {"/usr/bin/tailscale", "/usr/local/bin/tailscale"};
  EXPECT_EQ(linux_tool_candidates(env_of({})), fixed);
  EXPECT_EQ(linux_tool_candidates(env_of({{"TAVILON_TAILSCALE", "/x\xFF"}})), fixed);
  const std::vector<fs::path> got = linux_tool_candidates(env_of({{"TAVILON_TAILSCALE", ""}}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], fs::path());
}

// Each of these PATH values holds only empty or relative entries, so only the two fixed paths
// remain.
TEST(LinuxToolCandidatesTest, EmptyOrRelativePathEntriesNeverNameTheCurrentFolder) {
  for (const char* path : {"", ":", "bin", ".:..", "tailscale"}) {
    EXPECT_EQ(linux_tool_candidates(env_of({{"PATH", path}})).size(), 2u) << path;
  }
}

class ToolSearchTest : public ::testing::Test {
 protected:
  // The folder name joins the process ID and the test name, so concurrent runs and separate tests
  // never share files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tv_locate_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    saved_own_ = process_env("TAVILON_TAILSCALE");
    saved_path_ = process_env("PATH");
  }
  void TearDown() override {
    restore("TAVILON_TAILSCALE", saved_own_);
    restore("PATH", saved_path_);
    fs::remove_all(dir_);
  }
  // An absent saved value is unset rather than set empty, because the search treats the two cases
  // differently.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Parent folders are created so names such as "own/tool" work, and the mode sets the execute
  // bits that the runnable check reads.
  fs::path make_file(const std::string& name, mode_t mode) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/true\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The search sees only this folder's tools; the machine's own /usr/bin stays out of it
  // as long as no tool is installed there.
  void search_only(const std::optional<fs::path>& own, const std::string& path) {
    restore("TAVILON_TAILSCALE", own ? std::optional<std::string>(own->string()) : std::nullopt);
    ::setenv("PATH", path.c_str(), 1);
  }
  // The fixed locations are searched before PATH, so a real installation would be found first;
  // tests that depend on the search skip in that case.
  static bool tool_installed() {
    return is_runnable_file("/usr/bin/tailscale") || is_runnable_file("/usr/local/bin/tailscale");
  }

  fs::path dir_;
  std::optional<std::string> saved_own_, saved_path_;
};

// Any execute bit is enough (0700 passes); folders, missing files and the empty path fail, and a
// symlink is judged by its target.
TEST_F(ToolSearchTest, RunnableFileTest) {
  EXPECT_TRUE(is_runnable_file(make_file("x", 0755)));
  EXPECT_TRUE(is_runnable_file(make_file("owner_only", 0700)));
  EXPECT_FALSE(is_runnable_file(make_file("plain", 0644)));
  EXPECT_FALSE(is_runnable_file(dir_));
  EXPECT_FALSE(is_runnable_file(dir_ / "missing"));
  EXPECT_FALSE(is_runnable_file(""));
  const fs::path link = dir_ / "link";
  fs::create_symlink(dir_ / "x", link);
  EXPECT_TRUE(is_runnable_file(link));
}

TEST_F(ToolSearchTest, OwnVariableWinsOverPath) {
  if (tool_installed()) GTEST_SKIP() << "a tailscale tool is installed on this machine";
  const fs::path own = make_file("own/tool", 0755);
  make_file("bin/tailscale", 0755);
  search_only(own, (dir_ / "bin").string());
  EXPECT_EQ(find_tailscale_exe(), own);
}

// A folder, a missing file or an empty path in the own variable is passed over. On PATH the "rel"
// and empty entries are ignored and the non-runnable file in noexec is skipped, so bin/tailscale
// is found.
TEST_F(ToolSearchTest, OwnVariableNamingFolderOrMissingFileIsPassedOver) {
  if (tool_installed()) GTEST_SKIP() << "a tailscale tool is installed on this machine";
  const fs::path on_path = make_file("bin/tailscale", 0755);
  make_file("noexec/tailscale", 0644);
  const std::string path = "rel:" + (dir_ / "noexec").string() + "::" + (dir_ / "bin").string();
  for (const fs::path& own : {dir_, dir_ / "missing", fs::path()}) {
    search_only(own, path);
    EXPECT_EQ(find_tailscale_exe(), on_path) << own;
  }
}

// The working folder is restored before the expectation, so a failure cannot leave later tests
// running in the removed folder.
TEST_F(ToolSearchTest, RelativePathEntryIsNotSearched) {
  if (tool_installed()) GTEST_SKIP() << "a tailscale tool is installed on this machine";
  make_file("tailscale", 0755);
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  search_only(std::nullopt, ":.:");
  const std::optional<fs::path> found = find_tailscale_exe();
  fs::current_path(previous);
  EXPECT_EQ(found, std::nullopt);
}

// A miss is not cached, so a tool installed later is found. A hit is reused while its file exists,
// even after the own variable names another tool. Once the file is gone, a fresh search runs, and
// when that finds nothing the cached path is cleared.
TEST_F(ToolSearchTest, ResolveCachesAndSearchesAgainWhenTheFileGoes) {
  if (tool_installed()) GTEST_SKIP() << "a tailscale tool is installed on this machine";
  ToolPathCache cache;
  search_only(std::nullopt, "/nonexistent");
  EXPECT_EQ(resolve_tailscale_path(cache), std::nullopt);

  // Installed after start-up: the next call finds it.
  const fs::path first = make_file("one/tailscale", 0755);
  search_only(std::nullopt, (dir_ / "one").string());
  EXPECT_EQ(resolve_tailscale_path(cache), first);

  // The cached path is used while it lasts, even when the search would now say otherwise.
  const fs::path second = make_file("two/tailscale", 0755);
  search_only(second, "");
  EXPECT_EQ(resolve_tailscale_path(cache), first);

  fs::remove(first);
  EXPECT_EQ(resolve_tailscale_path(cache), second);

  fs::remove(second);
  EXPECT_EQ(resolve_tailscale_path(cache), std::nullopt);
  MutexLock lock(cache.mutex);
  EXPECT_EQ(cache.path, std::nullopt);
}

// Quotes group semicolons and are removed wherever they appear inside an entry; an unclosed quote
// runs to the end; an empty string or a trailing semicolon yields an empty entry.
TEST(WindowsPathListTest, SplitsOnSemicolonsOutsideQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_windows_path_list("C:\\a;\"C:\\b;c\";"), (V{"C:\\a", "C:\\b;c", ""}));
  EXPECT_EQ(split_windows_path_list(""), (V{""}));
  EXPECT_EQ(split_windows_path_list(";;"), (V{"", "", ""}));
  EXPECT_EQ(split_windows_path_list("C:\\Pro\"gram Fi\"les;x"), (V{"C:\\Program Files", "x"}));
  EXPECT_EQ(split_windows_path_list("\"unclosed;still"), (V{"unclosed;still"}));
}

// A backslash is added only when the folder is non-empty and does not already end in a slash, a
// backslash or a bare drive colon.
TEST(WindowsPathListTest, JoinsWithBackslashUnlessNotNeeded) {
  EXPECT_EQ(join_windows_path("C:\\a", "t.exe"), "C:\\a\\t.exe");
  EXPECT_EQ(join_windows_path("C:\\a\\", "t.exe"), "C:\\a\\t.exe");
  EXPECT_EQ(join_windows_path("C:/a/", "t.exe"), "C:/a/t.exe");
  EXPECT_EQ(join_windows_path("C:", "t.exe"), "C:t.exe");
  EXPECT_EQ(join_windows_path("", "t.exe"), "t.exe");
  EXPECT_EQ(join_windows_path("rel", "t.exe"), "rel\\t.exe");
}

// No candidate is removed as a duplicate: the fixed Program Files path repeats the ProgramFiles
// one, and the empty entry after PATH's trailing semicolon yields a bare "tailscale.exe".
TEST(WindowsToolCandidatesTest, ListsEveryCandidateInOrder) {
  const std::vector<std::string> got =
      windows_tool_candidates(env_of({{"TAVILON_TAILSCALE", "D:\\ts.exe"},
                                      {"ProgramFiles", "C:\\Program Files"},
                                      {"ProgramFiles(x86)", "C:\\Program Files (x86)\\"},
                                      {"PATH", "C:\\a;\"C:\\b;c\";"}}));
  const std::vector<std::string> want = {
      "D:\\ts.exe",
      "C:\\Program Files\\Tailscale\\tailscale.exe",
      "C:\\Program Files (x86)\\Tailscale\\tailscale.exe",
      "C:\\Program Files\\Tailscale\\tailscale.exe",
      "C:\\a\\tailscale.exe",
      "C:\\b;c\\tailscale.exe",
      "tailscale.exe",
  };
  EXPECT_EQ(got, want);
}

// With nothing set, only the fixed default remains; an empty own variable adds an empty candidate,
// and an empty ProgramW6432 adds a relative "Tailscale\tailscale.exe".
TEST(WindowsToolCandidatesTest, UnsetVariablesAddNothingEmptyOnesStillCount) {
  EXPECT_EQ(windows_tool_candidates(env_of({})),
            std::vector<std::string>{"C:\\Program Files\\Tailscale\\tailscale.exe"});
  const std::vector<std::string> got =
      windows_tool_candidates(env_of({{"TAVILON_TAILSCALE", ""}, {"ProgramW6432", ""}}));
  const std::vector<std::string> want = {"", "Tailscale\\tailscale.exe",
                                         "C:\\Program Files\\Tailscale\\tailscale.exe"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tavilon
