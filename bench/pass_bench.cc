// CPU per monitor pass on a tailnet of 20 peers, connected to a gateway, beside a floor: a
// program that does nothing but run the tool as those passes ran it. Both sides run the same
// compiled stand-in tool (standin_tool.cc), and both are measured as the CPU of this process
// and of its children, so the ratio is the price of everything a pass does beyond its tool
// runs. Goal: ours at most 1.1 times the floor; with --peers=1000, where reading the status
// counts on our side only, no more than the runner cost before it set room aside for the cap.
// How to run it and read it: bench/README.md.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/token_store.h"
#include "diagnostics/diagnostics.h"
#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "measure.h"
#include "store/store.h"
#include "support/fake_tool.h"
#include "tailnet.h"
#include "tailscale/runner.h"
#include "tray/tray.h"
#include "vpn/vpn.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Options {
  int peers = 20;
  int rounds = 15;
  int passes = 16;  // a round: whole groups of four, as the ping comes every fourth pass
  bool keyring = false;
};

// ---- The stand-in tool ------------------------------------------------------------------------

// Puts a copy of the stand-in into `folder` with the outputs the fake tool prints for a
// tailnet of `peers` peers whose client uses the online gateway; returns the copy's path.
fs::path prepare_standin(const fs::path& folder, int peers) {
  test::FakeTool fake(bench::big_tailnet(peers));
  fake.state()["exit_node"] = test::kOnlineGateway.id;
  fake.state()["prefs"]["exit-node-allow-lan-access"] = true;  // as the settings want it
  fake.save();
  const std::pair<const char*, Args> outputs[] = {
      {"status", {"status", "--json"}},
      {"get", {"get", "--json"}},
      {"debug", {"debug", "prefs"}},
      {"version", {"version"}},
      {"syspolicy", {"syspolicy", "list", "--json"}},
      {"ping",
       {"ping", "--c", "1", "--until-direct=false", "--timeout", "3s", test::kOnlineGateway.ip}},
  };
  for (const auto& [name, args] : outputs) {
    Result<CliOutput> out = run_tailscale_cli(fake.tool(), args, std::chrono::seconds(60));
    if (!out || out->exit_code != 0) {
      throw std::runtime_error(std::string("the fake tool failed: ") + name);
    }
    std::ofstream(folder / (std::string(name) + ".out"), std::ios::binary) << out->stdout_text;
  }
  const fs::path tool = folder / "tailscale";
  fs::copy_file(TAVILON_STANDIN, tool, fs::copy_options::overwrite_existing);
  return tool;
}

// The argument lists the stand-in logged since the log was last emptied; empties it.
std::vector<Args> take_calls(const fs::path& log) {
  std::vector<Args> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    Args args;
    size_t start = 0;
    while (start <= line.size()) {
      const size_t space = line.find(' ', start);
      args.push_back(line.substr(start, space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
    calls.push_back(std::move(args));
  }
  std::ofstream(log, std::ios::trunc);
  return calls;
}

// ---- The floor ----------------------------------------------------------------------------------

// Runs `tool` with `args` as a pass must at the least: standard input from /dev/null, both
// outputs read to their end, the exit status collected. Nothing more.
bool floor_run(const fs::path& tool, const Args& args, std::string& out, std::string& err) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = vfork();
  if (pid == 0) {
    dup2(null_input, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(null_input);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out.clear();
  err.clear();
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_pipes = 2;
  char buffer[1 << 16];
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Ours
// -----------------------------------------------------------------------------------------

// The program's own neighbours where a pass reaches them (the network read, the other-VPN scan
// and, with --keyring, the system keyring), and a fixed public address in place of the lookup
// so that nothing leaves the machine.
class BenchServices final : public Services {
 public:
  explicit BenchServices(bool keyring) : keyring_(keyring) {}

  std::vector<Conflict> detect_conflicts(const std::vector<std::string>& ips) override {
    return tavilon::detect_conflicts(ips);
  }
  NetworkInfo read_network_info(const std::vector<std::string>& ips) override {
    return network_.read(ips);
  }
  std::optional<PublicIp> lookup_public_ip() override {
    PublicIp ip;
    ip.ip = "203.0.113.7";
    return ip;
  }
  std::optional<std::string> load_api_token() override {
    if (!keyring_) return std::nullopt;
    return tavilon::load_api_token();
  }
  std::unique_ptr<AdminApi> new_api_client(const std::string&) override { return nullptr; }

 private:
  const bool keyring_;
  NetworkInfoReader network_;  // as the program reads the network
};

class NullTrayView final : public TrayView {
 public:
  void set_item_text(const char*, const std::string&) override {}
  void set_toggle_enabled(bool) override {}
  void set_look(TrayLook) override {}
  void set_tooltip(const std::string&) override {}
};

// A hidden program's shell: no page to send the snapshot to, the tray's own model deciding
// what to redraw.
class HiddenShell final : public Shell {
 public:
  Result<void> emit(std::string_view, std::string) override { return {}; }
  void emit_snapshot(uint64_t, std::string) override {}
  void page_has_snapshot(uint64_t) override {}
  void update_tray(uint64_t sequence, const Snapshot& snapshot) override {
    tray_.update_tray(sequence, snapshot);
    state = snapshot.client.state;
  }
  Result<void> notify(std::string_view, std::string_view) override { return {}; }
  void show_main_window() override {}

  ClientState state = ClientState::kDisconnected;

 private:
  TrayItems tray_{std::make_shared<NullTrayView>()};
};

// The Engine as setup builds it, on a database in `folder`, in client mode with the online
// gateway chosen; passes 4 s apart on its clock, as the monitor runs them outside quiet
// windows.
struct Program {
  Program(const fs::path& folder, bool keyring)
      : services(std::make_shared<BenchServices>(keyring)) {
    engine = build_engine({test::open_schema_store((folder / "tavilon.db").string(), clock), shell,
                           clock, services, std::make_shared<test::RecordingKeepAwake>()});
    bench::choose_online_gateway(*engine);
  }

  void pass() {
    clock->advance(std::chrono::seconds(4));
    monitor_tick(*engine);
  }

  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<HiddenShell> shell = std::make_shared<HiddenShell>();
  std::shared_ptr<BenchServices> services;
  std::shared_ptr<Engine> engine;
};

// ---- The comparison ---------------------------------------------------------------------------

Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto number = [&](std::string_view prefix, int& into) {
      if (!a.starts_with(prefix)) return false;
      into = std::max(1, std::atoi(argv[i] + prefix.size()));
      return true;
    };
    if (number("--peers=", o.peers) || number("--rounds=", o.rounds) ||
        number("--passes=", o.passes)) {
      continue;
    }
    if (a == "--keyring") {
      o.keyring = true;
      continue;
    }
    std::fprintf(stderr,
                 "usage: pass_bench [--peers=N] [--rounds=N] [--passes=N] [--keyring]\n"
                 "  --keyring  ask the system keyring for the API token each pass, as the\n"
                 "             program does (needs a session bus with a Secret Service)\n");
    std::exit(2);
  }
  return o;
}

int run(const Options& o) {
  test::TempDir dir;
  const fs::path tool = prepare_standin(dir.path(), o.peers);
  const fs::path log = dir.file("calls.log");
  setenv("TAVILON_TAILSCALE", tool.c_str(), 1);
  Program program(dir.path(), o.keyring);
  // The first passes log, connect and ping; then the passes settle into their steady round.
  for (int i = 0; i < 8; ++i) program.pass();
  if (program.shell->state != ClientState::kConnected) {
    std::fprintf(stderr, "the program did not connect to the gateway\n");
    return 1;
  }
  take_calls(log);

  // Each pass is followed at once by the floor's runs of the same calls, so the two meet the
  // same load; a round adds up `passes` such pairs.
  std::vector<double> ours, floor, ratio, user, system, runs;
  std::string out, err;
  for (int round = 0; round < o.rounds; ++round) {
    bench::Cpu a, b;
    size_t run_count = 0;
    for (int i = 0; i < o.passes; ++i) {
      const bench::Cpu a0 = bench::cpu_now(true);
      program.pass();
      a = a + (bench::cpu_now(true) - a0);
      const std::vector<Args> calls = take_calls(log);
      run_count += calls.size();

      const bench::Cpu b0 = bench::cpu_now(true);
      for (const Args& args : calls) {
        if (!floor_run(tool, args, out, err)) {
          std::fprintf(stderr, "the floor could not run: %s\n", args[0].c_str());
          return 1;
        }
      }
      b = b + (bench::cpu_now(true) - b0);
      take_calls(log);
    }
    ours.push_back(a.total() / o.passes);
    user.push_back(a.user / o.passes);
    system.push_back(a.system / o.passes);
    floor.push_back(b.total() / o.passes);
    if (b.total() > 0) ratio.push_back(a.total() / b.total());
    runs.push_back(static_cast<double>(run_count) / o.passes);
  }

  std::printf(
      "pass_bench: %d peers, %d rounds of %d passes, each pass then the floor's runs; keyring %s\n",
      o.peers, o.rounds, o.passes, o.keyring ? "asked" : "left out");
  bench::print_summary("tool runs a pass", runs, 1, "");
  bench::print_summary("ours, CPU a pass", ours, 1e3, "ms");
  bench::print_summary("  user", user, 1e3, "ms");
  bench::print_summary("  system", system, 1e3, "ms");
  bench::print_summary("floor, CPU a pass", floor, 1e3, "ms");
  std::vector<double> beyond;
  for (size_t i = 0; i < ours.size(); ++i) beyond.push_back(ours[i] - floor[i]);
  bench::print_summary("ours beyond the floor", beyond, 1e6, "us");
  bench::print_summary("ours / floor (goal <= 1.1)", ratio, 1, "");
  return 0;
}

}  // namespace
}  // namespace tavilon

int main(int argc, char** argv) {
  tavilon::set_heap_rules();  // as the program runs its heap
  return tavilon::run(tavilon::read_options(argc, argv));
}
