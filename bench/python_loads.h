// Python's C-accelerated json.loads on a text, in one python3 child that stays up for the
// whole comparison: the benchmarks ask it for a round whenever their own turn ends, so both
// sides of a comparison meet the same load.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace tavilon::bench {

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

class PythonLoads {
 public:
  // Null when python3 cannot be found or started.
  static std::unique_ptr<PythonLoads> start(const std::string& text) {
    const std::optional<std::filesystem::path> python = find_python();
    if (!python) return nullptr;
    std::unique_ptr<PythonLoads> p(new PythonLoads);
    char name[] = "/tmp/json_loads_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return nullptr;
    close(fd);
    p->text_file_ = name;
    std::ofstream(name, std::ios::binary) << text;

    // Each line asks for N loads; the answer is their CPU time (time.process_time).
    static const char kCode[] =
        "import json, sys, time\n"
        "s = open(sys.argv[1], encoding='utf-8').read()\n"
        "for line in sys.stdin:\n"
        "    n = int(line)\n"
        "    t0 = time.process_time()\n"
        "    for _ in range(n):\n"
        "        json.loads(s)\n"
        "    print(time.process_time() - t0, flush=True)\n";
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string program = python->string();
    const char* argv[] = {program.c_str(), "-c", kCode, name, nullptr};
    const int rc = posix_spawn(&p->pid_, program.c_str(), &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    p->in_ = fdopen(to_child[1], "w");
    p->out_ = fdopen(from_child[0], "r");
    if (rc != 0 || !p->in_ || !p->out_) return nullptr;
    return p;
  }

  ~PythonLoads() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (!text_file_.empty()) std::filesystem::remove(text_file_);
  }
  PythonLoads(const PythonLoads&) = delete;
  PythonLoads& operator=(const PythonLoads&) = delete;

  // The CPU seconds of `n` json.loads of the text; negative when the child fails.
  double cpu_seconds(int n) {
    if (std::fprintf(in_, "%d\n", n) < 0 || std::fflush(in_) != 0) return -1;
    char line[64];
    if (!std::fgets(line, sizeof line, out_)) return -1;
    return std::strtod(line, nullptr);
  }

  // How many loads fill about `target` seconds of CPU; at least one.
  int loads_for(double target) {
    const double one = cpu_seconds(1);
    if (one <= 0) return 1;
    return std::max(1, static_cast<int>(target / one));
  }

 private:
  PythonLoads() = default;

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::string text_file_;
};

}  // namespace tavilon::bench
