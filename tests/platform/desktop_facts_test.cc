/*
 * Tests the helpers the program uses to fit into a Linux desktop: the autostart entry that
 * Autostart writes, reads back, rewrites and removes under a given folder; the rule for finding
 * the home folder and the folders derived from it; quoting a program path for an Exec line;
 * recovering the program's path from its /proc link; and which addresses may be opened. Tests that
 * write an entry hand Autostart a TempDir as the folder that holds "autostart". The tests that
 * change HOME or the XDG variables put them back as they found them.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/runtime_dir.h"
#include "support/test.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

TEST(AutostartTest, WritesReadsBackAndRemovesTheEntry) {
  TempDir home;
  // The space in the program path means the Exec line has to quote it, as the check below expects.
  Autostart a(home.path(), "/opt/Tavilon App/tavilon");
  // Nothing has been written yet, so there is no entry and the answer is off rather than an error.
  EXPECT_FALSE(*a.is_enabled());
  ASSERT_TRUE(a.set_enabled(true).ok());
  EXPECT_TRUE(*a.is_enabled());
  const std::string path = home.path().string() + "/autostart/io.tavilon.Tavilon.desktop";
  const std::string entry = read_file(path).value_or("");
  EXPECT_NE(entry.find("Exec=\"/opt/Tavilon App/tavilon\" --hidden\n"), std::string::npos);
  // The desktop's list of programs started at login shows the app's icon.
  EXPECT_NE(entry.find("\nIcon=io.tavilon.Tavilon\n"), std::string::npos);
  // The validator runs only where it is installed, so the test also passes without it; a non-zero
  // exit fails the test and prints the entry.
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
  // Appending Hidden=true marks the entry as switched off while the file itself stays, and
  // is_enabled must then read it as off.
  std::ofstream(a.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(*a.is_enabled());
}

TEST(AutostartTest, UnwritableFolderIsAnError) {
  TempDir home;
  // A plain file named autostart stops the folder from being created, so set_enabled must report
  // an error instead of ok.
  std::ofstream(home.path().string() + "/autostart") << "a file where the folder should be";
  Autostart a(home.path(), "/usr/bin/tavilon");
  EXPECT_FALSE(a.set_enabled(true).ok());
}

// The entry is written through a temporary file of its own: a user's file of any name beside it
// stays as it was, and nothing is left behind.
TEST(AutostartTest, WritingTheEntryLeavesTheUsersFilesAlone) {
  TempDir home;
  fs::create_directories(home.path() / "autostart");
  // This file is named like the entry with .tmp added, and writing and rewriting the entry must
  // neither replace nor remove it.
  const fs::path mine = home.path() / "autostart" / "io.tavilon.Tavilon.desktop.tmp";
  std::ofstream(mine) << "the user's own";
  Autostart a(home.path(), "/usr/bin/tavilon");
  ASSERT_TRUE(a.set_enabled(true).ok());
  Autostart moved(home.path(), "/bin/sh");  // a program that is there, so the entry is rewritten
  // refresh answers true because the entry is on, and it rewrites the Exec line to the new
  // program.
  EXPECT_TRUE(*moved.refresh());
  EXPECT_NE(read_file(a.entry_path()).value_or("").find("Exec=\"/bin/sh\" --hidden\n"),
            std::string::npos);
  EXPECT_EQ(read_file(mine), "the user's own");
  // Exactly these two names means the write left no temporary file of its own behind.
  EXPECT_EQ(
      test::names_in(home.path() / "autostart"),
      (std::vector<std::string>{"io.tavilon.Tavilon.desktop", "io.tavilon.Tavilon.desktop.tmp"}));
}

// One rule for the home: HOME, else the account's home in the password database. Each folder
// found from it follows the rule.
TEST(HomeFolderTest, EveryFolderFromTheHomeTakesTheAccountsHomeWhenHomeIsUnset) {
  // The account's home from the password database is what an unset or relative HOME must fall back
  // to, so it has to be absolute.
  struct passwd* entry = getpwuid(getuid());
  ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0] == '/');
  const std::string account_home = entry->pw_dir;
  TempDir set_home;
  // Each folder is expected at its home plus `below`; for example, with HOME set to /tmp/h the
  // data folder is /tmp/h/.local/share/io.tavilon.Tavilon.
  const struct {
    const char* name;
    std::function<std::string()> found;
    std::string below;
  } folders[] = {
      {"home", [] { return home_folder().value_or("none"); }, ""},
      {"data", [] { return app_data_dir().ok() ? *app_data_dir() : "none"; },
       "/.local/share/io.tavilon.Tavilon"},
      {"autostart", [] { return Autostart::for_this_program().entry_path(); },
       "/.config/autostart/io.tavilon.Tavilon.desktop"},
  };
  // A relative HOME is expected to be treated like an unset one and fall back to the account's
  // home.
  const struct {
    const char* name;
    std::optional<std::string> home;
    std::string expected;
  } homes[] = {
      {"set", set_home.path().string(), set_home.path().string()},
      {"unset", std::nullopt, account_home},
      {"relative", "relative/home", account_home},
  };
  // These values are saved so the environment can be restored after every case has run.
  const char* const names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& home : homes) {
    // The XDG variables are cleared in each round so every folder is derived from the home and not
    // from them.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    if (home.home) {
      setenv("HOME", home.home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    for (const auto& folder : folders) {
      EXPECT_EQ(folder.found(), home.expected + folder.below) << home.name << ", " << folder.name;
    }
  }
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

// In the result, each of $, ` and " gets two backslashes in front, a backslash becomes four, % is
// doubled and the whole path is wrapped in double quotes; for example, the path /a\b comes out as
// "/a\\\\b".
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
  // The variable is restored before the first ASSERT, because a failing ASSERT returns early and
  // would otherwise leave it pointing at the deleted temp folder.
  saved ? setenv("XDG_CONFIG_HOME", restore.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(a.entry_path(), home.path().string() + "/autostart/io.tavilon.Tavilon.desktop");
  // /proc/self/exe names the running test binary, and the entry must start exactly that path,
  // quoted.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_file(a.entry_path())
                .value_or("")
                .find("Exec=" + desktop_exec_quote(exe) + " --hidden\n"),
            std::string::npos);
}

// The program moved (installed after running from its build folder, or another prefix) since
// it wrote its entry: reading the entry points it at the program as it is now.
TEST(AutostartTest, RefreshFollowsTheProgramToItsNewPlace) {
  TempDir home;
  const std::string now = home.path().string() + "/new place/tavilon";
  fs::create_directories(home.path().string() + "/new place");
  std::ofstream(now) << "";
  // The file is created and made executable so that it counts as a program that exists; nothing is
  // created at the "gone" path.
  fs::permissions(now, fs::perms::owner_all);
  const std::string gone = home.path().string() + "/gone/tavilon";
  const std::string entry = home.path().string() + "/autostart/io.tavilon.Tavilon.desktop";
  const std::string old_exec = "Exec=\"/build/src/tavilon\" --hidden";
  const std::string new_exec = "Exec=" + desktop_exec_quote(now) + " --hidden";

  // When want_exec equals written_exec, refresh is expected to leave the entry exactly as it was
  // written.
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
    // Removing the folder gives each case a fresh start, so no entry from an earlier case carries
    // over.
    fs::remove_all(home.path().string() + "/autostart");
    const std::string before = "[Desktop Entry]\nType=Application\nName=Tavilon\n" +
                               c.written_exec + "\nTerminal=false\n" + c.extra;
    if (!c.written_exec.empty()) {
      fs::create_directories(home.path().string() + "/autostart");
      std::ofstream(entry) << before;
    }
    Autostart a(home.path(), c.exe);
    // The answer follows the entry and not the rewrite: the case with Hidden=true is rewritten yet
    // reads as off, and with no entry the answer is off and no entry is created.
    const Result<bool> on = a.refresh();
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(*on, c.on);
    if (c.want_exec.empty()) {
      EXPECT_FALSE(fs::exists(entry));
      continue;
    }
    std::string after = before;
    // The expected text is the original with only the Exec line swapped, so the lines the desktop
    // added, such as Hidden=true, must survive unchanged.
    after.replace(after.find(c.written_exec), c.written_exec.size(), c.want_exec);
    EXPECT_EQ(read_file(entry).value_or(""), after);
  }
}

TEST(AutostartTest, ProgramPathFromTheLink) {
  TempDir dir;
  // A file with this literal name exists, so its " (deleted)" suffix is expected to stay; for a
  // name with no such file, the suffix is dropped.
  const std::string odd = dir.path().string() + "/odd (deleted)";
  std::ofstream(odd) << "";
  struct Case {
    std::string link, want;
  } cases[] = {
      {"/usr/bin/tavilon", "/usr/bin/tavilon"},
      // Replaced by an upgrade while running.
      {dir.path().string() + "/tavilon (deleted)", dir.path().string() + "/tavilon"},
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

}  // namespace
}  // namespace tavilon
