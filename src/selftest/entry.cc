#include "selftest/entry.h"

#include "selftest/selftest.h"

namespace tavilon {

int self_test_main(const std::optional<std::string>& report_path) {
  return run_self_test_mode(report_path, SelfTestMode{});
}

}  // namespace tavilon
