// The organization's system policies as the tool reports them.
#pragma once

#include <filesystem>
#include <string_view>

#include "records/result.h"
#include "records/snapshot.h"

namespace tavilon {

// Policies from the standard output of `syspolicy list --json`, read from its first "{":
// "no policy output" when there is none, the JSON reader's message when it is not JSON, the
// default Policies when it has no "Settings" object.
Result<Policies> policies_from_output(std::string_view stdout_text);

// Runs `tailscale syspolicy list --json` (8 s). A non-zero exit code fails with the
// extracted error text.
Result<Policies> cli_syspolicy(const std::filesystem::path& tool);

}  // namespace tavilon
