// Text whose every byte says where it belongs: line k is k in nine digits and a newline, cut
// at `size` bytes. A piece lost, doubled or swapped anywhere shows.
#pragma once

#include <cstdio>
#include <string>

namespace tavilon::test {

inline std::string numbered_lines(size_t size) {
  std::string text;
  text.reserve(size + 10);
  char line[16];
  for (size_t k = 0; text.size() < size; ++k) {
    std::snprintf(line, sizeof line, "%09zu\n", k);
    text += line;
  }
  text.resize(size);
  return text;
}

}  // namespace tavilon::test
