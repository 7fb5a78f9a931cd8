// The HTTP helper that tests hand to the code under test: the one built beside the program.
// (The program finds it from its own path; a test program lives elsewhere.)
#pragma once

#include <filesystem>

namespace tavilon::testing {

inline const std::filesystem::path kTestFetchHelper = TAVILON_TEST_FETCH_HELPER;

}  // namespace tavilon::testing
