// Small text helpers of the engine.
#pragma once

#include <string>
#include <string_view>

namespace tavilon {

// Lower case for the scripts device names use (Latin, Greek, Cyrillic); other characters and
// invalid bytes pass unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace tavilon
