// The plain sentences the user sees when the Tailscale tool refuses something.
#pragma once

#include <string>
#include <string_view>

namespace tavilon {

// Maps the tool's failure text to one sentence by a short table of patterns; text that
// matches none comes back trimmed. Never fails; blank input gives "".
std::string describe_cli_error(std::string_view tool_text);

}  // namespace tavilon
