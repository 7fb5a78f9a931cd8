/*
 * Tests how diagnostic check rows are built, ordered and written as JSON, along with a whole
 * report. make_check, make_check_owned and with_fix build the rows. push_check and insert_check
 * order them. The expected strings fix the member order, the "fix":null of a row without a fix,
 * and how quotes, backslashes and newlines are escaped.
 */
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "records/version.h"

namespace tavilon {
namespace {

TEST(CheckBuilders, RowWithoutFixIsWrittenWithNullFix) {
  std::string out;
  JsonWriter w(out);
  serialize_check(w, make_check("internet", "Network", "Internet", CheckStatus::kPass, "Works."));
  EXPECT_EQ(out, R"({"id":"internet","group":"Network","title":"Internet","status":"pass",)"
                 R"("detail":"Works.","fix":null})");
}

// A later with_fix replaces the earlier fix rather than adding a second one, so only the second
// label appears in the written row.
TEST(CheckBuilders, SecondFixReplacesTheFirst) {
  Check row = make_check("key", "Tailscale", "Key", CheckStatus::kFail, "Expired.");
  row = with_fix(std::move(row), "Sign in", "sign-in");
  row = with_fix(std::move(row), "Sign in again", "sign-in");
  ASSERT_TRUE(row.fix.has_value());
  EXPECT_EQ(*row.fix, (Fix{"Sign in again", "sign-in"}));
  std::string out;
  JsonWriter w(out);
  serialize_check(w, row);
  EXPECT_NE(out.find(R"("fix":{"label":"Sign in again","action":"sign-in"}})"), std::string::npos);
}

// An empty owned detail stays an empty string, and make_check_owned leaves the fix unset.
TEST(CheckBuilders, OwnedDetailIsKept) {
  const Check row =
      make_check_owned("health-0", "Tailscale", "Health", CheckStatus::kWarn, std::string(""));
  EXPECT_EQ(row.detail, "");
  EXPECT_FALSE(row.fix.has_value());
}

// Trace: three pushes give internet, dns, control; inserting at 0 puts installed first, then
// inserting at 1 lands between installed and internet, so each index counts rows already inserted.
TEST(CheckBuilders, InsertPlacesRowsAheadOfLaterOnes) {
  std::vector<Check> rows;
  for (const char* id : {"internet", "dns", "control"}) {
    push_check(rows, make_check(id, "Network", id, CheckStatus::kPass, ""));
  }
  insert_check(rows, 0, make_check("installed", "Tailscale", "", CheckStatus::kPass, ""));
  insert_check(rows, 1, make_check("running", "Tailscale", "", CheckStatus::kFail, ""));
  std::vector<std::string> ids;
  for (const Check& row : rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"installed", "running", "internet", "dns", "control"}));
}

TEST(CheckStatusText, FourTexts) {
  EXPECT_STREQ(check_status_text(CheckStatus::kPass), "pass");
  EXPECT_STREQ(check_status_text(CheckStatus::kWarn), "warn");
  EXPECT_STREQ(check_status_text(CheckStatus::kFail), "fail");
  EXPECT_STREQ(check_status_text(CheckStatus::kInfo), "info");
}

// ran_at is written as a bare number and an unset public IP as null; the title's quote and
// backslash and the detail's newline come out escaped.
TEST(ReportJson, MembersInOrderWithNullPublicIp) {
  DiagnosticsReport report;
  report.ran_at = 1700000000123;
  push_check(report.checks,
             make_check("vpn", "Network", R"(Say "hi" \ bye)", CheckStatus::kInfo, "line\nnext"));
  EXPECT_EQ(report_json(report),
            R"({"ranAt":1700000000123,"platform":"linux","appVersion":")" +
                std::string(kAppVersion) +
                R"(","checks":[)"
                R"({"id":"vpn","group":"Network","title":"Say \"hi\" \\ bye","status":"info",)"
                R"("detail":"line\nnext","fix":null}],"publicIp":null})");
}

// A negative ran_at keeps its sign, no checks give [], and empty place fields stay "" while an
// unset through is written as null.
TEST(ReportJson, PublicIpAndEmptyChecks) {
  DiagnosticsReport report;
  report.ran_at = -5;
  report.public_ip = PublicIp{"203.0.113.7", "", "", "NL", "", 42, std::nullopt};
  EXPECT_EQ(report_json(report),
            R"({"ranAt":-5,"platform":"linux","appVersion":")" + std::string(kAppVersion) +
                R"(","checks":[],)"
                R"("publicIp":{"ip":"203.0.113.7","city":"","region":"","country":"NL","org":"",)"
                R"("checkedAt":42,"through":null}})");
}

}  // namespace
}  // namespace tavilon
