// Finding the Tailscale command-line tool and running one invocation of it as a child
// process under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/result.h"

namespace tavilon {

// What one finished invocation produced. The runner never judges the exit code.
struct CliOutput {
  uint32_t exit_code = 0;
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD; not trimmed
  std::string stderr_text;
};

// The last tool path found, shared by everything that runs the tool (the Engine owns one).
struct ToolPathCache {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

std::optional<std::filesystem::path> find_tailscale_exe();

// The cached path while it still names a file, else a fresh search (cached, found or not).
std::optional<std::filesystem::path> resolve_tailscale_path(ToolPathCache& cache);

// Blocks the calling thread until the child exits or `limit` passes (then it is killed).
Result<CliOutput> run_tailscale_cli(const std::filesystem::path& tool,
                                    const std::vector<std::string>& args,
                                    std::chrono::seconds limit);

// One clean error text from a failed invocation's output.
std::string extract_cli_error_text(const CliOutput& out);

}  // namespace tavilon
