/*
 * Tests the tailscale command-line operations at two levels. The parsers split_shell_words,
 * suggested_up_flags and read_ping_output are fed literal text, mostly through parameterised
 * cases. cli_up, cli_set and cli_ping run against a test::FakeTool whose knobs script exit codes,
 * standard error and hangs, and which records every call. That record lets the tests check exact
 * argument lists, how often up was retried and which sentence each failure becomes.
 */
#include "tailscale/cli_ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/fake_tool.h"
#include "support/param_name.h"

namespace tavilon {
namespace {

using Words = std::vector<std::string>;

// words is nullopt when the line cannot be split at all, as with an unclosed quote.
struct SplitCase {
  const char* line;
  std::optional<Words> words;
};

class SplitShellWordsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitShellWordsTest, FollowsShellQuoting) {
  // The raw line is streamed on failure because the case name keeps only its letters and digits.
  EXPECT_EQ(split_shell_words(GetParam().line), GetParam().words) << GetParam().line;
}

// Single quotes keep everything literally, and adjacent quoted and bare pieces join into one word.
// A lone trailing backslash stays as itself, and a carriage return is an ordinary character. An
// unclosed single or double quote makes the whole line nullopt, even after complete words, as in x
// 'a'"b.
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
        SplitCase{"x 'a'\"b", std::nullopt}),
    test::numbered_by(&SplitCase::line));

// Only the first line that starts with tailscale up counts, after its leading tabs and spaces and
// trailing \r are stripped. The two tool words are dropped, as are --unattended and --timeout=5s,
// which leaves one flag. The later tailscale up --second is ignored.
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

// Dropping goes by how a word begins: --timeouts and --unattended=true go too. The 3s that
// followed a bare --timeout stays as a word of its own, and the quoted hostname becomes one word
// without quotes.
TEST(SuggestedUpFlagsTest, KeepsQuotedValuesAndDropsTimeoutAndUnattendedWords) {
  EXPECT_EQ(suggested_up_flags("tailscale up --hostname='my box' --timeout 3s --timeouts "
                               "--unattended=true --exit-node=100.64.0.7"),
            (Words{"--hostname=my box", "3s", "--exit-node=100.64.0.7"}));
  // The first two words go whatever they are.
  EXPECT_EQ(suggested_up_flags("tailscale upx --a"), (Words{"--a"}));
}

// Each text gives nullopt: there is no suggested line, or no flag is left after the drops, or a
// quote is unclosed, or the line does not start with tailscale up, or the flags sit in a comment.
TEST(SuggestedUpFlagsTest, NoFlagsWhenNothingUsableIsSuggested) {
  for (const char* text :
       {"requires mentioning all", "requires mentioning all\ntailscale up",
        "requires mentioning all\n  tailscale up  \n", "tailscale up --timeout=3s",
        "tailscale up --unattended", "tailscale up --hostname='open", "run tailscale up --a",
        "tailscale up # --a"}) {
    EXPECT_EQ(suggested_up_flags(text), std::nullopt) << text;
  }
}

// Builds the CliOutput a run of the tool would leave. The exit code defaults to 0, a successful
// run.
CliOutput output(std::string out, std::string err = "", uint32_t code = 0) {
  CliOutput o;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  o.exit_code = code;
  return o;
}

// latency_ms is the reported time in milliseconds. In these cases direct is false only for
// DERP(...) and peer-relay(...) paths.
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

// Units convert to milliseconds: 850 with the micro unit gives 0.85, and 1.2s gives 1200. A space
// may sit before the unit, 2e1 reads as 20 and +.5 as 0.5. A pong line is skipped when " in "
// comes before " via ", when it has no unit, or when " in " overlaps " via ", as in "via in 5ms".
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
        PingCase{"pong from a via in 5ms\npong from gw via f in 8ms", "f", 8, true}),
    test::numbered_by(&PingCase::stdout_text));

// Infinity and nan spellings parse as numbers. An exponent out of range becomes infinity (1e999)
// or zero (0.0001e-400) rather than failing.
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

// Once standard output holds a good pong line, standard error and a non-zero exit code no longer
// matter.
TEST(ReadPingOutputTest, SucceedsWhateverTheExitCode) {
  EXPECT_TRUE(read_ping_output(output("pong from a via b in 1ms", "timeout", 1)).ok());
}

TEST(ReadPingOutputTest, FailsWithToolTextOrNoReply) {
  struct Case {
    CliOutput out;
    const char* error;
  };
  // Non-empty standard error wins over standard output, with its leading log timestamp removed.
  // Otherwise the error is standard output trimmed, with its lines joined by one space. When both
  // are blank it is "no reply". A malformed number such as 1.2.3, 1m2s, 0x10, "." or "-" fails the
  // line.
  const std::vector<Case> cases = {
      {output("", " \n"), "no reply"},
      {output("ping \"gw\" timed out\n", "", 1), "ping \"gw\" timed out"},
      {output("noise", "2024/05/01 12:34:56 no matching peer\n", 1), "no matching peer"},
      // The first "pong from" line without " via " fails at once.
      {output("pong from gw in 3ms\npong from gw via x in 4ms"),
       "pong from gw in 3ms pong from gw via x in 4ms"},
      {output("pong from a via b in 1.2.3ms"), "pong from a via b in 1.2.3ms"},
      {output("pong from a via b in 1m2s"), "pong from a via b in 1m2s"},
      {output("pong from a via b in 0x10ms"), "pong from a via b in 0x10ms"},
      {output("pong from a via b in .ms"), "pong from a via b in .ms"},
      {output("pong from a via b in -ms", "failed"), "failed"},
  };
  // ASSERT stops at a case that wrongly succeeds, because reading error() from a success would be
  // meaningless.
  for (const Case& c : cases) {
    const Result<PingResult> r = read_ping_output(c.out);
    ASSERT_FALSE(r.ok()) << c.out.stdout_text;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The operations against the fake tool: exact argument lists, retries and sentences.
class CliOpsFakeTest : public ::testing::Test {
 protected:
  // The fixture, and with it this FakeTool object, is built anew for each test.
  test::FakeTool fake_;
  const std::filesystem::path& tool() const { return fake_.tool(); }
};

// The sentence used when a gateway is chosen while the computer already advertises itself as an
// exit node.
constexpr char kBothRoles[] =
    "This computer can't share its connection and use a gateway at the same time. Stop one "
    "first.";

// cli_up always passes --timeout=25s, and a run that succeeds is not repeated.
TEST_F(CliOpsFakeTest, UpRunsOnceWhenTheToolAgrees) {
  const Result<void> r = cli_up(tool());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake_.calls(), (std::vector<test::Call>{{"up", "--timeout=25s"}}));
}

// The set call gives the fake a non-default setting, and the knob makes up demand it. clear_calls
// drops the set call, so only the two up runs are compared. The retry places the suggested flag
// before cli_up's own --timeout=25s.
TEST_F(CliOpsFakeTest, UpRetriesOnceWithTheSuggestedFlags) {
  ASSERT_TRUE(cli_set(tool(), {"--advertise-exit-node=true"}).ok());
  fake_.knob("up", {{"require_all_flags", true}});
  fake_.clear_calls();
  const Result<void> r = cli_up(tool());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake_.calls(),
            (std::vector<test::Call>{{"up", "--timeout=25s"},
                                     {"up", "--advertise-exit-node", "--timeout=25s"}}));
}

// With times 1 the scripted failure happens once, so the retry succeeds. The suggestion's
// --unattended and --timeout=5s do not reach the retry, while the quoted hostname arrives as a
// single word.
TEST_F(CliOpsFakeTest, UpPassesQuotedSuggestedValueAsOneWord) {
  fake_.knob("up", {{"exit_code", 1},
                    {"times", 1},
                    {"stderr",
                     "Error: changing settings via 'tailscale up' requires mentioning all\n\n"
                     "  tailscale up --hostname='my box' --unattended --timeout=5s\n"}});
  const Result<void> r = cli_up(tool());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake_.calls("up"),
            (std::vector<test::Call>{{"up", "--timeout=25s"},
                                     {"up", "--hostname=my box", "--timeout=25s"}}));
}

// The failure is scripted for every run, so cli_up stops after one retry. The error is the tool's
// standard error, trimmed, with its lines joined by spaces.
TEST_F(CliOpsFakeTest, UpNeverRunsAThirdTime) {
  const std::string text = "requires mentioning all\n\ttailscale up --ssh\n";
  fake_.knob("up", {{"exit_code", 1}, {"stderr", text}});
  const Result<void> r = cli_up(tool());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "requires mentioning all tailscale up --ssh");
  EXPECT_EQ(fake_.calls("up").size(), 2u);
}

// A suggested command line cut short, where the search for it stops (16 KB) or where the runner
// stops keeping standard error (64 KiB), is no suggestion: run, it would leave flags out.
std::string suggestion_cut_by_the_search() {
  std::string routes;
  for (int i = 0; routes.size() < 17'000; ++i) {
    routes += fmt::format("{}10.{}.{}.0/24", routes.empty() ? "" : ",", i / 256, i % 256);
  }
  return "Error: changing settings via 'tailscale up' requires mentioning all\n\n"
         "\ttailscale up --advertise-routes=" +
         routes + " --accept-routes\n";
}
std::string suggestion_cut_by_the_runner() {
  const std::string first = "Error: changing settings via 'tailscale up' requires mentioning all\n";
  const std::string kept = "\ttailscale up --ssh";
  // The newline padding makes the first line, the padding and "\ttailscale up --ssh" fill exactly
  // 64 KiB. The kept standard error therefore ends at --ssh, and --accept-routes is lost.
  return first + std::string(64 * 1024 - first.size() - kept.size(), '\n') + kept +
         " --accept-routes\n";
}

// Each text fails up once, with no retry. The cases are: a suggestion whose only flag is dropped,
// the phrase in other letter case (so matching is case-sensitive), both cut suggestions, and an
// unrelated error.
TEST_F(CliOpsFakeTest, UpWithoutUsableSuggestionGivesTheFirstRunsSentence) {
  for (const std::string& text :
       {std::string("requires mentioning all\ntailscale up --timeout=3s\n"),
        std::string("Requires Mentioning All\ntailscale up --ssh\n"),
        suggestion_cut_by_the_search(), suggestion_cut_by_the_runner(),
        std::string("failed to connect to local tailscaled\n")}) {
    // Clearing per text makes the count of 1 apply to this text's runs alone.
    fake_.clear_calls();
    fake_.knob("up", {{"exit_code", 1}, {"stderr", text}});
    const Result<void> r = cli_up(tool());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fake_.calls("up").size(), 1u) << text.substr(0, 80);
  }
  // The knob from the loop's last text, the unreachable service, still holds, so this run checks
  // the sentence that text becomes.
  const Result<void> r = cli_up(tool());
  EXPECT_EQ(r.error(),
            "Tailscale's service isn't running on this computer. Start it with: sudo systemctl "
            "enable --now tailscaled");
}

// A program that cannot be started gives the runner's own text with the path, not a translated
// sentence.
TEST_F(CliOpsFakeTest, UpThatCannotStartPassesTheRunnersText) {
  const Result<void> r = cli_up(fake_.dir().file("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not start " + fake_.dir().file("missing").string());
}

// The options reach set unchanged and in order. read_state shows the fake selected the gateway by
// its id, even though the option named its address.
TEST_F(CliOpsFakeTest, SetPassesOptionsUnchanged) {
  const std::string gateway = test::kOnlineGateway.ip;
  const Result<void> r =
      cli_set(tool(), {"--exit-node=" + gateway, "--exit-node-allow-lan-access=true"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake_.calls(), (std::vector<test::Call>{{"set", "--exit-node=" + gateway,
                                                     "--exit-node-allow-lan-access=true"}}));
  EXPECT_EQ(fake_.read_state()["exit_node"], test::kOnlineGateway.id);
}

// Setting --advertise-exit-node first is what makes the second call fail with kBothRoles.
TEST_F(CliOpsFakeTest, SetFailuresBecomeSentences) {
  Result<void> r = cli_set(tool(), {"--exit-node=no-such-node"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "That gateway isn't available to this device. Check that it's online and approved "
            "in the admin console.");

  ASSERT_TRUE(cli_set(tool(), {"--advertise-exit-node=true"}).ok());
  r = cli_set(tool(), {std::string("--exit-node=") + test::kOnlineGateway.ip});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kBothRoles);
}

// --unattended options are removed whatever their value. A set left with no options runs nothing,
// while an empty --exit-node= still goes through.
TEST_F(CliOpsFakeTest, SetNeverPassesUnattended) {
  ASSERT_TRUE(cli_set(tool(), {"--unattended=true"}).ok());
  EXPECT_TRUE(fake_.calls().empty());
  ASSERT_TRUE(cli_set(tool(), {"--unattended=false", "--exit-node="}).ok());
  EXPECT_EQ(fake_.calls(), (std::vector<test::Call>{{"set", "--exit-node="}}));
}

// cli_ping passes one probe, no waiting for a direct path and a 3s tool timeout, with the address
// last. A relay path gives direct false and an address path gives true.
TEST_F(CliOpsFakeTest, PingReadsTheReply) {
  Result<PingResult> r = cli_ping(tool(), test::kOnlineGateway.ip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->via, "DERP(fra)");
  EXPECT_DOUBLE_EQ(r->latency_ms, 34);
  EXPECT_FALSE(r->direct);
  EXPECT_EQ(fake_.calls(), (std::vector<test::Call>{{"ping", "--c", "1", "--until-direct=false",
                                                     "--timeout", "3s", "100.64.0.7"}}));

  r = cli_ping(tool(), test::kDirectGateway.ip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->via, "192.168.1.30:41641");
  EXPECT_DOUBLE_EQ(r->latency_ms, 1.5);
  EXPECT_TRUE(r->direct);
}

// The offline peer gives no usable reply, so the error is "no reply" rather than a translated
// sentence.
TEST_F(CliOpsFakeTest, PingOfOfflinePeerFailsWithTheToolsText) {
  const Result<PingResult> r = cli_ping(tool(), test::kOfflineGateway.ip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no reply");
}

// Matches SucceedsWhateverTheExitCode at the operation level: the reply on standard output
// outweighs the failure code.
TEST_F(CliOpsFakeTest, PingWithNonZeroExitButAReplySucceeds) {
  fake_.knob("ping", {{"exit_code", 1}, {"stderr", "direct connection not established\n"}});
  const Result<PingResult> r = cli_ping(tool(), test::kOnlineGateway.ip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->via, "DERP(fra)");
}

// The hanging fake is cut off at 8s, longer than the 3s the tool is asked to wait. The error names
// that limit and the full command line.
TEST_F(CliOpsFakeTest, PingThatNeverAnswersIsCutAtItsLimit) {
  fake_.knob("ping", {{"hang", true}});
  const Result<PingResult> r = cli_ping(tool(), test::kOnlineGateway.ip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Tailscale did not answer within 8s (tailscale ping --c 1 --until-direct=false "
            "--timeout 3s 100.64.0.7)");
}

}  // namespace
}  // namespace tavilon
