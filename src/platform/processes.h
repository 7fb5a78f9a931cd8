// The programs running on this computer.
#pragma once

#include <string>
#include <vector>

namespace tavilon {

// For every running process its command name and its executable's file name (where the
// system lets us read it), sorted, without duplicates. Empty when nothing can be read.
std::vector<std::string> read_process_names();

}  // namespace tavilon
