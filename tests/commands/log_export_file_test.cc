// Writing the activity-log export: whole or not at all, beside the user's own files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/quick.h"
#include "support/fake_tool.h"

namespace tavilon::test {
namespace {

namespace fs = std::filesystem;

// A file already holding the ".tavilon-tmp" name beside the target is neither overwritten nor
// removed, so the writer's temporary must use some other name.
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

// One mode case: the existing file's mode (none if the file is absent), the umask in force during
// the write, and the mode expected afterwards.
struct ModeCase {
  const char* name;
  std::optional<unsigned> before;  // none: no file there yet
  mode_t umask;
  unsigned after;
};

// Lets gtest print a case by its name rather than its raw bytes.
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
  // umask is process-wide, so it is changed only around the write and restored right after.
  const mode_t saved = umask(c.umask);
  const Result<void> written = write_file_atomically(target, "newer export\n");
  umask(saved);

  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(target), "newer export\n");
  EXPECT_EQ(mode_of(target), c.after);
  // Only the target remains, so no temporary file is left beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"log.txt"});
}

// Replacing a file keeps its old mode whatever the umask, so 0640 survives umask 077. A new file
// gets 0666 minus the umask: 0666 & ~022 = 0644 and 0666 & ~077 = 0600.
INSTANTIATE_TEST_SUITE_P(Cases, LogExportModeTest,
                         ::testing::Values(ModeCase{"private_file_stays_private", 0600, 022, 0600},
                                           ModeCase{"group_readable_stays_so", 0640, 077, 0640},
                                           ModeCase{"new_file", std::nullopt, 022, 0644},
                                           ModeCase{"new_file_private_umask", std::nullopt, 077,
                                                    0600}),
                         [](const auto& info) { return std::string(info.param.name); });

// A path that is a link: the export goes to the file at the end of the links, and the links
// stay as they are.
struct LinkCase {
  const char* name;
  // Makes the links (and any file they name) under `root`; returns the path the user chose.
  std::function<fs::path(const fs::path& root)> make;
  const char* lands_in;                  // relative to root
  std::vector<std::string> files_after;  // every path under root, links included, sorted
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Lists every entry below root, relative and sorted, so it can be compared with files_after.
// Directory links are not descended into, since the iterator does not follow them by default.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class LogExportLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LogExportLinkTest, WritesWhereTheLinkPointsAndKeepsTheLink) {
  const LinkCase& c = GetParam();
  TempDir dir;
  const fs::path chosen = c.make(dir.path());
  // Records each link and its stored target before the write, so afterwards the test can check
  // that none was replaced or retargeted.
  std::vector<std::pair<fs::path, fs::path>> links;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_symlink()) links.emplace_back(entry.path(), fs::read_symlink(entry.path()));
  }
  const fs::path lands = dir.file(c.lands_in);
  // A file made new follows the umask.
  const unsigned mode_after = fs::exists(lands) ? mode_of(lands) : 0644;

  // The umask is 022 here, so a newly made file's expected mode is the 0644 assumed above.
  const mode_t saved = umask(022);
  const Result<void> written = write_file_atomically(chosen, "newer export\n");
  umask(saved);

  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(lands), "newer export\n");
  EXPECT_EQ(mode_of(lands), mode_after);
  for (const auto& [link, points_to] : links) {
    std::error_code not_a_link;
    // The error_code overload sets not_a_link instead of throwing when the path is no longer a
    // link.
    EXPECT_EQ(fs::read_symlink(link, not_a_link), points_to) << link;
    EXPECT_FALSE(not_a_link) << link << " is no longer a link";
  }
  EXPECT_EQ(tree_of(dir.path()), c.files_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogExportLinkTest,
    ::testing::Values(LinkCase{"link_beside_its_file",
                               [](const fs::path& root) {
                                 std::ofstream(root / "kept.txt") << "older export";
                                 fs::permissions(root / "kept.txt", fs::perms(0600));
                                 // A relative target, resolved from the link's own folder.
                                 fs::create_symlink("kept.txt", root / "log.txt");
                                 return root / "log.txt";
                               },
                               "kept.txt",
                               {"kept.txt", "log.txt"}},
                      LinkCase{"link_into_another_folder",
                               [](const fs::path& root) {
                                 fs::create_directories(root / "desktop");
                                 fs::create_directories(root / "logs");
                                 std::ofstream(root / "logs/kept.txt") << "older export";
                                 // Resolved from desktop/, so "../logs/kept.txt" reaches
                                 // root/logs/kept.txt.
                                 fs::create_symlink("../logs/kept.txt", root / "desktop/log.txt");
                                 return root / "desktop/log.txt";
                               },
                               "logs/kept.txt",
                               {"desktop", "desktop/log.txt", "logs", "logs/kept.txt"}},
                      LinkCase{"chain_of_links",
                               [](const fs::path& root) {
                                 std::ofstream(root / "kept.txt") << "older export";
                                 fs::permissions(root / "kept.txt", fs::perms(0640));
                                 // An absolute link followed by a relative one, so both kinds must
                                 // be followed to the end of the chain.
                                 fs::create_symlink(root / "kept.txt", root / "middle.txt");
                                 fs::create_symlink("middle.txt", root / "log.txt");
                                 return root / "log.txt";
                               },
                               "kept.txt",
                               {"kept.txt", "log.txt", "middle.txt"}},
                      LinkCase{"link_to_a_file_not_made_yet",
                               [](const fs::path& root) {
                                 // A dangling link: the write creates new.txt where the link
                                 // points, and the file gets mode 0644 from the 022 umask.
                                 fs::create_symlink("new.txt", root / "log.txt");
                                 return root / "log.txt";
                               },
                               "new.txt",
                               {"log.txt", "new.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two links that name each other. The write fails with the system's loop text, and both links stay
// as they were.
TEST(LogExportFileTest, ALoopOfLinksIsTheReplyAndLeavesThemAlone) {
  TempDir dir;
  fs::create_symlink("b.txt", dir.file("a.txt"));
  fs::create_symlink("a.txt", dir.file("b.txt"));
  const Result<void> written = write_file_atomically(dir.file("a.txt"), "text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Too many levels of symbolic links");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(fs::read_symlink(dir.file("a.txt")), "b.txt");
}

TEST(LogExportFileTest, TheLongestLegalNameIsWritten) {
  TempDir dir;
  // 251 x's plus ".txt" make 255 bytes. A temporary named by adding a suffix to this name would be
  // too long to create, yet the write must still succeed.
  const std::string name = std::string(251, 'x') + ".txt";  // 255 bytes, the most a name may be
  dir.write(name, "older export");

  const Result<void> written = write_file_atomically(dir.file(name), "newer export\n");

  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(dir.file(name)), "newer export\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

TEST(LogExportFileTest, AMissingFolderIsTheReplyAndLeavesNothing) {
  TempDir dir;
  // The parent folder is missing. The write fails with the system's text and creates neither the
  // folder nor a temporary file.
  const Result<void> written = write_file_atomically(dir.file("gone/log.txt"), "text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace tavilon::test
