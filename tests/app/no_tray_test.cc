#include "app/no_tray.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavilon {
namespace {

// One session: the desktop's answers ("shown"/"none"), the closes ("close") and the answer of
// the notification server to the notice sent last ("sent", under id 7), in order.
struct NoticeCase {
  const char* name;
  bool hidden_start;
  std::vector<std::string> events;
  // What each event says ("running", "keeps", "take back 7"), "" for nothing.
  std::vector<std::string> said;
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

std::string said_by(const std::optional<NoTrayNotice>& notice) {
  if (!notice) return "";
  if (*notice == kRunningHiddenNotice) return "running";
  if (*notice == kKeepsRunningNotice) return "keeps";
  return "?";
}

std::string said_by(const std::optional<NotificationId>& withdraw) {
  return withdraw ? "take back " + std::to_string(*withdraw) : "";
}

std::string said_by(const NoTrayStep& step) {
  if (step.show && step.withdraw) return "?";
  return step.show ? said_by(step.show) : said_by(step.withdraw);
}

class NoTrayNoticesTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(NoTrayNoticesTest, SaysEachOnceAndOnlyWithoutATray) {
  NoTrayNotices notices(GetParam().hidden_start);
  std::vector<std::string> said;
  std::optional<NoTrayNotice> last;
  for (const std::string& event : GetParam().events) {
    if (event == "close") {
      last = notices.window_closed();
      said.push_back(said_by(last));
    } else if (event == "sent") {
      said.push_back(said_by(notices.notice_shown(last.value(), 7)));
    } else if (event == "shown" || event == "none") {
      const NoTrayStep step = notices.tray_shown(event == "shown");
      if (step.show) last = step.show;
      said.push_back(said_by(step));
    } else {
      FAIL() << event;
    }
  }
  EXPECT_EQ(said, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, NoTrayNoticesTest,
    ::testing::Values(
        NoticeCase{"HiddenWithoutTray", true, {"none", "close", "close"}, {"running", "keeps", ""}},
        NoticeCase{"HiddenWithTray", true, {"shown", "close"}, {"", ""}},
        NoticeCase{"ShownWithoutTray", false, {"none", "close", "close"}, {"", "keeps", ""}},
        // A tray that comes later: the start has passed, and a close says nothing.
        NoticeCase{"TrayComesLater", true, {"none", "shown", "close"}, {"running", "", ""}},
        // A tray that goes later: the start said nothing, the first close then does.
        NoticeCase{
            "TrayGoesLater", true, {"shown", "none", "close", "close"}, {"", "", "keeps", ""}},
        // A close before the desktop has answered is no close without a tray.
        NoticeCase{
            "CloseBeforeTheAnswer", true, {"close", "none", "close"}, {"", "running", "keeps"}},
        NoticeCase{"CloseWithTrayThenWithout",
                   false,
                   {"shown", "close", "none", "close"},
                   {"", "", "", "keeps"}},
        NoticeCase{
            "HostFlapping", true, {"none", "shown", "none", "shown"}, {"running", "", "", ""}},
        // A tray host that comes after all: the notice that there is none is taken back, once.
        NoticeCase{"TrayComesAfterTheNotice",
                   true,
                   {"none", "sent", "shown", "none", "shown"},
                   {"running", "", "take back 7", "", ""}},
        NoticeCase{"TrayComesBeforeTheServerAnswers",
                   true,
                   {"none", "shown", "sent"},
                   {"running", "", "take back 7"}},
        // What a close says stays: it names no tray.
        NoticeCase{"TrayComesAfterTheClose",
                   false,
                   {"none", "close", "sent", "shown"},
                   {"", "keeps", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoTrayNotice, Texts) {
  EXPECT_STREQ(kRunningHiddenNotice.title, "Tavilon");
  EXPECT_STREQ(kRunningHiddenNotice.body,
               "Tavilon is running. This desktop shows no tray icons, so open Tavilon from the "
               "application menu.");
  EXPECT_TRUE(kRunningHiddenNotice.opens_window);
  EXPECT_STREQ(kKeepsRunningNotice.title, "Tavilon");
  EXPECT_STREQ(kKeepsRunningNotice.body,
               "Tavilon keeps running in the background. Open it again from the application "
               "menu.");
  EXPECT_FALSE(kKeepsRunningNotice.opens_window);
}

}  // namespace
}  // namespace tavilon
