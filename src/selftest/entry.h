// "--self-test": writes the report and gives the process's exit code.
#pragma once

#include <optional>
#include <string>

namespace tavilon {

int self_test_main(const std::optional<std::string>& report_path);

}  // namespace tavilon
