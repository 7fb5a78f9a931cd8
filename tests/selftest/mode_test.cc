/*
 * Tests run_self_test_mode, which runs the self-test through mode.run. It writes self_test_json of
 * the result to mode.out with one line feed, or to the given path with none. It returns 0 on
 * success, 2 when no thread can be started for the run, and 3 when the file cannot be written,
 * putting a message on mode.err in the failing cases.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "selftest/selftest.h"
#include "support/fake_tool.h"

namespace tavilon {
namespace {

using test::read_file;
using test::TempDir;

// Everything written to a FILE* stand-in for stdout or stderr.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  // text flushes and rewinds first, so each call returns everything written so far, not just what
  // was written since the last call.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class SelfTestModeTest : public ::testing::Test {
 protected:
  // The fixture's run counts its calls and returns result unchanged, and out and err write into
  // the two captures.
  SelfTestModeTest() {
    result.backend_state = "Running";
    result.report.ran_at = 42;
    mode.run = [this] {
      ++runs;
      return result;
    };
    mode.out = out.file();
    mode.err = err.file();
  }

  SelfTestResult result;
  SelfTestMode mode;
  Capture out;
  Capture err;
  TempDir dir;
  int runs = 0;
};

TEST_F(SelfTestModeTest, StandardOutputGetsTheTextAndOneLineFeed) {
  EXPECT_EQ(run_self_test_mode(std::nullopt, mode), 0);
  EXPECT_EQ(out.text(), self_test_json(result) + "\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(runs, 1);
}

TEST_F(SelfTestModeTest, FileGetsTheTextAloneReplacingWhatWasThere) {
  // The existing file of 100,000 'x' is far longer than the report, so an exact match proves the
  // file was truncated rather than overwritten in place.
  const auto path = dir.write("report.json", std::string(100'000, 'x'));
  EXPECT_EQ(run_self_test_mode(path.string(), mode), 0);
  EXPECT_EQ(read_file(path), self_test_json(result));
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");

  // A path beginning with "--" that does not exist yet is created and written as well.
  const auto fresh = dir.file("--hidden");
  EXPECT_EQ(run_self_test_mode(fresh.string(), mode), 0);
  EXPECT_EQ(read_file(fresh), self_test_json(result));
}

TEST_F(SelfTestModeTest, UnwritableFileEndsWithThree) {
  const std::string path = dir.file("missing-folder/report.json").string();
  EXPECT_EQ(run_self_test_mode(path, mode), 3);
  EXPECT_EQ(err.text(), "self-test: couldn't write " + path + ": No such file or directory\n");
  EXPECT_EQ(out.text(), "");

  // err still holds the first message, so only the ending of the second one is searched for.
  EXPECT_EQ(run_self_test_mode(dir.path().string(), mode), 3);  // a folder
  EXPECT_NE(err.text().find(": Is a directory\n"), std::string::npos);
}

TEST_F(SelfTestModeTest, NoThreadForTheRunEndsWithTwo) {
  // The replaced run_on_thread fails without calling its function, so runs stays 0.
  mode.run_on_thread = [](const std::function<void()>&) -> Result<void> {
    return Error{"Resource temporarily unavailable"};
  };
  EXPECT_EQ(run_self_test_mode(std::nullopt, mode), 2);
  EXPECT_EQ(err.text(), "self-test: Resource temporarily unavailable\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tavilon
