#include "selftest/entry.h"

#include <chrono>

#include "platform/desktop.h"
#include "selftest/selftest.h"

namespace tavilon {
namespace {

// How long the session bus may take to say whether a tray host is there: it answers at once
// unless it is stuck, and the report should not wait on it.
constexpr std::chrono::seconds kTrayAnswerLimit{2};

}  // namespace

int self_test_main(const std::optional<std::string>& report_path) {
  SelfTestMode mode;
  // The tray row as the Diagnostics view has it; the desktop is asked at once, without the
  // running program's wait for a tray that starts after it.
  mode.run = [] { return run_self_test({}, tray_host_present(kTrayAnswerLimit).value_or(true)); };
  return run_self_test_mode(report_path, mode);
}

}  // namespace tavilon
