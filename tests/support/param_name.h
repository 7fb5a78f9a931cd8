// Names for the cases of parameterised tests, so that test lists, ctest and reports say which
// case ran where GoogleTest would number it and print its bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavilon::test {

// The ASCII letters and digits of `text` in order, each run of anything else one '_', at most
// 40 characters: what GoogleTest accepts in a name.
inline std::string name_part(std::string_view text) {
  constexpr size_t kLongest = 40;
  std::string out;
  bool gap = false;
  for (const char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    if (out.size() + (gap ? 2 : 1) > kLongest) break;
    if (gap && !out.empty()) out += '_';
    out += c;
    gap = false;
  }
  return out;
}

inline std::string case_text(const char* text) { return text != nullptr ? text : ""; }
inline std::string case_text(std::string_view text) { return std::string(text); }
inline std::string case_text(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += word + ' ';
  return out;
}

// Names each case by its position and a field that shows it, such as its input, which may be
// empty, repeat another's or hold any byte.
template <typename Case, typename Field>
auto numbered_by(Field Case::*field) {
  return [field](const ::testing::TestParamInfo<Case>& info) {
    const std::string part = name_part(case_text(info.param.*field));
    return std::to_string(info.index) + (part.empty() ? "" : "_" + part);
  };
}

}  // namespace tavilon::test
