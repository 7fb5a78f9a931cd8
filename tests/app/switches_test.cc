/*
 * Table-driven tests for read_switches, which turns an argument list into a Switches value made of
 * a self-test flag, an optional self-test output path and a hidden flag. Each SwitchCase pairs an
 * argument vector with the Switches it must yield. The cases pin down the rules: the first
 * argument is never a switch, and matching is exact and case-sensitive. The first --self-test wins
 * and takes the very next argument as its path, whatever that argument says.
 */
#include "app/switches.h"

#include <gtest/gtest.h>

#include "support/param_name.h"

namespace tavilon {
namespace {

struct SwitchCase {
  std::vector<std::string> args;
  Switches expected;
};

class ReadSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ReadSwitches, Reads) {
  const Switches got = read_switches(GetParam().args);
  EXPECT_EQ(got, GetParam().expected);
}

// Builds the value expected whenever --self-test is found; hidden is false even when --hidden also
// appears, as the case with --hidden before --self-test shows.
Switches self_test(std::optional<std::string> path) { return {true, std::move(path), false}; }
constexpr Switches kNormal{false, std::nullopt, false};
const Switches kHidden{false, std::nullopt, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSwitches,
    ::testing::Values(
        SwitchCase{{}, kNormal}, SwitchCase{{"tavilon"}, kNormal},
        SwitchCase{{"tavilon", "--self-test"}, self_test(std::nullopt)},
        SwitchCase{{"tavilon", "--self-test", "out.json"}, self_test("out.json")},
        SwitchCase{{"tavilon", "x", "--self-test", "--hidden"}, self_test("--hidden")},
        SwitchCase{{"tavilon", "--hidden", "--self-test"}, self_test(std::nullopt)},
        SwitchCase{{"tavilon", "--self-test", "--self-test"}, self_test("--self-test")},
        SwitchCase{{"tavilon", "--self-test", "a", "--self-test", "b"}, self_test("a")},
        SwitchCase{{"tavilon", "--self-test", ""}, self_test("")},
        SwitchCase{{"tavilon", "--hidden"}, kHidden},
        SwitchCase{{"tavilon", "a", "--hidden", "b"}, kHidden},
        SwitchCase{{"tavilon", "--Hidden"}, kNormal},
        SwitchCase{{"tavilon", "--hidden=1"}, kNormal},
        SwitchCase{{"tavilon", " --hidden"}, kNormal},
        SwitchCase{{"tavilon", "--SELF-TEST", "--hidden"}, kHidden},
        // The program's own path is never a switch.
        SwitchCase{{"--hidden"}, kNormal}, SwitchCase{{"--self-test", "x"}, kNormal}),
    test::numbered_by(&SwitchCase::args));

}  // namespace
}  // namespace tavilon
