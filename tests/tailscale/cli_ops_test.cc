#include "tailscale/cli_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavilon {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* line;
  std::optional<Words> words;
};

class SplitShellWordsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitShellWordsTest, FollowsShellQuoting) {
  EXPECT_EQ(split_shell_words(GetParam().line), GetParam().words) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitShellWordsTest,
    ::testing::Values(
        SplitCase{"tailscale up --a", Words{"tailscale", "up", "--a"}},
        SplitCase{"  a \t b\nc  ", Words{"a", "b", "c"}}, SplitCase{"", Words{}},
        SplitCase{"   ", Words{}}, SplitCase{"--hostname='my box'", Words{"--hostname=my box"}},
        SplitCase{"'a\\b\"c'", Words{"a\\b\"c"}},
        SplitCase{"\"a b\" \"\" ''", Words{"a b", "", ""}}, SplitCase{"a'b'\"c\"d", Words{"abcd"}},
        // Backslash outside quotes takes the next character; before a newline both vanish.
        SplitCase{"a\\ b \\'x", Words{"a b", "'x"}}, SplitCase{"a\\\nb", Words{"ab"}},
        SplitCase{"a\\", Words{"a\\"}}, SplitCase{"\\", Words{"\\"}},
        SplitCase{"\\\na", Words{"a"}}, SplitCase{"\\ a", Words{" a"}},
        SplitCase{"\\#x", Words{"#x"}},
        // Inside double quotes only $ ` " \ and newline are escaped.
        SplitCase{"\"\\$ \\` \\\" \\\\ \\n \\' \\# \\ \"", Words{"$ ` \" \\ \\n \\' \\# \\ "}},
        SplitCase{"\"a\\\nb\"", Words{"ab"}},
        // A number sign starts a comment only at the start of a word.
        SplitCase{"a#b # c d\ne", Words{"a#b", "e"}}, SplitCase{"#all", Words{}},
        SplitCase{"a\rb", Words{"a\rb"}}, SplitCase{"'open", std::nullopt},
        SplitCase{"\"open", std::nullopt}, SplitCase{"\"open\\", std::nullopt},
        SplitCase{"x 'a'\"b", std::nullopt}));

TEST(SuggestedUpFlagsTest, TakesFlagsOfTheFirstSuggestedLine) {
  const std::string text =
      "Error: changing settings via 'tailscale up' requires mentioning all\n"
      "non-default flags. To proceed, either re-run your command with --reset or\n"
      "use the command below to explicitly mention the current value of\n"
      "all non-default settings:\n"
      "\n"
      "\t  tailscale up --advertise-exit-node --unattended --timeout=5s \r\n"
      "tailscale up --second";
  EXPECT_EQ(suggested_up_flags(text), Words{"--advertise-exit-node"});
}

TEST(SuggestedUpFlagsTest, KeepsQuotedValuesAndDropsTimeoutAndUnattendedWords) {
  EXPECT_EQ(suggested_up_flags("tailscale up --hostname='my box' --timeout 3s --timeouts "
                               "--unattended=true --exit-node=100.64.0.7"),
            (Words{"--hostname=my box", "3s", "--exit-node=100.64.0.7"}));
  // The first two words go whatever they are.
  EXPECT_EQ(suggested_up_flags("tailscale upx --a"), (Words{"--a"}));
}

TEST(SuggestedUpFlagsTest, NoFlagsWhenNothingUsableIsSuggested) {
  for (const char* text :
       {"requires mentioning all", "requires mentioning all\ntailscale up",
        "requires mentioning all\n  tailscale up  \n", "tailscale up --timeout=3s",
        "tailscale up --unattended", "tailscale up --hostname='open", "run tailscale up --a",
        "tailscale up # --a"}) {
    EXPECT_EQ(suggested_up_flags(text), std::nullopt) << text;
  }
}

CliOutput output(std::string out, std::string err = "", uint32_t code = 0) {
  CliOutput o;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  o.exit_code = code;
  return o;
}

struct PingCase {
  const char* stdout_text;
  const char* via;
  double latency_ms;
  bool direct;
};

class ReadPingOutputTest : public ::testing::TestWithParam<PingCase> {};

TEST_P(ReadPingOutputTest, ReadsPathAndTime) {
  const Result<PingResult> r = read_ping_output(output(GetParam().stdout_text));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->via, GetParam().via);
  EXPECT_DOUBLE_EQ(r->latency_ms, GetParam().latency_ms);
  EXPECT_EQ(r->direct, GetParam().direct);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPingOutputTest,
    ::testing::Values(
        PingCase{"pong from gw (100.64.0.7) via DERP(fra) in 34ms\n", "DERP(fra)", 34, false},
        PingCase{"pong from gw (100.64.0.7) via 192.168.1.20:41641 in 1.5ms", "192.168.1.20:41641",
                 1.5, true},
        PingCase{"pong from gw (100.64.0.7) via 10.0.0.2:41641 in 850\xC2\xB5s", "10.0.0.2:41641",
                 0.85, true},
        PingCase{"pong from gw (100.64.0.7) via DERP(nyc) in 1.2s", "DERP(nyc)", 1200, false},
        PingCase{"pong from gw (100.64.0.7) via peer-relay(1.2.3.4:5) in 7ms",
                 "peer-relay(1.2.3.4:5)", 7, false},
        // Noise, indentation and CRLF around the line; exponent and sign forms.
        PingCase{"ping...\r\n   pong from gw via x in  2e1 ms \r\n", "x", 20, true},
        PingCase{"pong from gw via x in +.5ms", "x", 0.5, true},
        // The first good line wins.
        PingCase{"pong from gw via y in 9ms\npong from gw via z in 1ms", "y", 9, true},
        // " in " before " via " skips that line only.
        PingCase{"pong from a in b via c\npong from gw via d in 4ms", "d", 4, true},
        // A line without a unit, or whose " in " sits inside " via ", is skipped.
        PingCase{"pong from a via b in 5\npong from gw via e in 6ms", "e", 6, true},
        PingCase{"pong from a via in 5ms\npong from gw via f in 8ms", "f", 8, true}));

TEST(ReadPingOutputTest, ReadsInfinityAndNanAsNumbers) {
  Result<PingResult> r = read_ping_output(output("pong from a via b in INF ms"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isinf(r->latency_ms));
  r = read_ping_output(output("pong from a via b in nan s"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r->latency_ms));
  r = read_ping_output(output("pong from a via b in 1e999ms"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isinf(r->latency_ms));
  r = read_ping_output(output("pong from a via b in 0.0001e-400ms"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->latency_ms, 0);
}

TEST(ReadPingOutputTest, SucceedsWhateverTheExitCode) {
  EXPECT_TRUE(read_ping_output(output("pong from a via b in 1ms", "timeout", 1)).ok());
}

TEST(ReadPingOutputTest, FailsWithToolTextOrNoReply) {
  struct Case {
    CliOutput out;
    const char* error;
  };
  const std::vector<Case> cases = {
      {output("", " \n"), "no reply"},
      {output("ping \"gw\" timed out\n", "", 1), "ping \"gw\" timed out"},
      {output("noise", "2024/05/01 12:34:56 no matching peer\n", 1), "no matching peer"},
      // The first "pong from" line without " via " fails at once.
      {output("pong from gw in 3ms\npong from gw via x in 4ms"),
       "pong from gw in 3ms\npong from gw via x in 4ms"},
      {output("pong from a via b in 1.2.3ms"), "pong from a via b in 1.2.3ms"},
      {output("pong from a via b in 1m2s"), "pong from a via b in 1m2s"},
      {output("pong from a via b in 0x10ms"), "pong from a via b in 0x10ms"},
      {output("pong from a via b in .ms"), "pong from a via b in .ms"},
      {output("pong from a via b in -ms", "failed"), "failed"},
  };
  for (const Case& c : cases) {
    const Result<PingResult> r = read_ping_output(c.out);
    ASSERT_FALSE(r.ok()) << c.out.stdout_text;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tavilon
