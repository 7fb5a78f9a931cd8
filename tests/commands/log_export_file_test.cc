// Writing the activity-log export: whole or not at all, beside the user's own files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/quick.h"
#include "support/fake_tool.h"

namespace tavilon::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LogExportFileTest, AFileNamedLikeATemporaryOneIsLeftAlone) {
  TempDir dir;
  const fs::path target = dir.file("Tavilon-log.txt");
  dir.write("Tavilon-log.txt.tavilon-tmp", "the user's own notes");

  ASSERT_TRUE(write_file_atomically(target, "the log\n").ok());

  EXPECT_EQ(read_file(target), "the log\n");
  EXPECT_EQ(read_file(dir.file("Tavilon-log.txt.tavilon-tmp")), "the user's own notes");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"Tavilon-log.txt", "Tavilon-log.txt.tavilon-tmp"}));
}

struct ModeCase {
  const char* name;
  std::optional<unsigned> before;  // none: no file there yet
  mode_t umask;
  unsigned after;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class LogExportModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LogExportModeTest, ReplacingKeepsTheModeAndANewFileFollowsTheUmask) {
  const ModeCase& c = GetParam();
  TempDir dir;
  const fs::path target = dir.file("log.txt");
  if (c.before) {
    dir.write("log.txt", "older export");
    ASSERT_EQ(chmod(target.c_str(), *c.before), 0);
  }
  const mode_t saved = umask(c.umask);
  const Result<void> written = write_file_atomically(target, "newer export\n");
  umask(saved);

  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(target), "newer export\n");
  EXPECT_EQ(mode_of(target), c.after);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"log.txt"});
}

INSTANTIATE_TEST_SUITE_P(Cases, LogExportModeTest,
                         ::testing::Values(ModeCase{"private_file_stays_private", 0600, 022, 0600},
                                           ModeCase{"group_readable_stays_so", 0640, 077, 0640},
                                           ModeCase{"new_file", std::nullopt, 022, 0644},
                                           ModeCase{"new_file_private_umask", std::nullopt, 077,
                                                    0600}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogExportFileTest, AMissingFolderIsTheReplyAndLeavesNothing) {
  TempDir dir;
  const Result<void> written = write_file_atomically(dir.file("gone/log.txt"), "text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace tavilon::test
