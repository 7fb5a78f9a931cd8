/*
 * Scans the arguments after the program's path for the two switches. A self-test switch anywhere
 * ends the scan, so "--hidden --self-test out.txt" gives a self-test that reports to out.txt, with
 * start_hidden false.
 */
#include "app/switches.h"

#include <algorithm>

namespace tavilon {

Switches read_switches(const std::vector<std::string>& args) {
  Switches switches;
  if (args.size() <= 1) return switches;
  const auto first = args.begin() + 1;
  const auto self_test = std::find(first, args.end(), kSelfTestSwitch);
  if (self_test != args.end()) {
    switches.self_test = true;
    // The next argument is taken as the path whatever it is, even another switch.
    if (self_test + 1 != args.end()) switches.report_path = *(self_test + 1);
    return switches;
  }
  switches.start_hidden = std::find(first, args.end(), kHiddenSwitch) != args.end();
  return switches;
}

}  // namespace tavilon
