// Replacing a file's contents in one step.
#pragma once

#include <filesystem>
#include <string_view>

#include "records/result.h"

namespace tavilon {

// Replaces the file at `target` (or makes it) with `text`, so a reader sees the old file or the
// new one whole: written and synced to a new file beside it under a name of its own, never a
// fixed one (a file of that name may be the user's), then renamed over it. A file replaced keeps
// its permissions; a new one gets 0644. The error is the system's reason; on failure the new file
// is gone and the old one stands.
Result<void> replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace tavilon
