// Timing Python's C-accelerated json.loads on a text, in a python3 child, for the benchmarks
// that compare themselves with it in the same run.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tailscale/runner.h"

namespace tavilon {

inline std::optional<std::filesystem::path> find_python() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::filesystem::path dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (!dir.is_absolute()) continue;
    const std::filesystem::path candidate = dir / "python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// json.loads's best time for `text` in seconds, best of five rounds of at least 0.2 s, read
// from Python's time.<timer> ("perf_counter" for elapsed time, "process_time" for CPU);
// negative when it cannot be measured.
inline double python_loads_seconds(const std::string& text, std::string_view timer) {
  const std::optional<std::filesystem::path> python = find_python();
  if (!python) return -1;
  char name[] = "/tmp/json_loads_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(name, std::ios::binary) << text;
  std::string code =
      "import json, sys, time\n"
      "s = open(sys.argv[1], encoding='utf-8').read()\n"
      "best = None\n"
      "for _ in range(5):\n"
      "    n, t0 = 0, NOW\n"
      "    while True:\n"
      "        json.loads(s)\n"
      "        n += 1\n"
      "        t = NOW - t0\n"
      "        if t > 0.2:\n"
      "            break\n"
      "    best = t / n if best is None else min(best, t / n)\n"
      "print(best)\n";
  const std::string now = "time." + std::string(timer) + "()";
  for (size_t at; (at = code.find("NOW")) != std::string::npos;) code.replace(at, 3, now);
  Result<CliOutput> out = run_tailscale_cli(*python, {"-c", code, name}, std::chrono::seconds(60));
  std::filesystem::remove(name);
  if (!out || out->exit_code != 0) return -1;
  return std::strtod(out->stdout_text.c_str(), nullptr);
}

}  // namespace tavilon
