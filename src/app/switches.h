// The two command-line switches. A switch is an argument equal to it byte for byte; every
// other argument is ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavilon {

inline constexpr const char* kSelfTestSwitch = "--self-test";
inline constexpr const char* kHiddenSwitch = "--hidden";

struct Switches {
  bool self_test = false;
  // The argument right after the first "--self-test"; the report goes to standard output
  // without it.
  std::optional<std::string> report_path;
  // Start with the window hidden; only read when there is no self-test.
  bool start_hidden = false;

  bool operator==(const Switches&) const = default;
};

// `args` is the whole command line, the program's own path first.
Switches read_switches(const std::vector<std::string>& args);

}  // namespace tavilon
