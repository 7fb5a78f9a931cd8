// One monitor tick of the engine on a 1,000-peer tailnet from the fake tool. Python's
// C-accelerated json.loads on the same status text, in the same run, is the yardstick, so the
// goal (a whole tick's CPU at most one json.loads) holds whatever the machine's speed. CPU
// time, not wall time: the fake tool's own work is not the engine's. The counters, the figures
// seen and what was tried: bench/README.md.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "python_loads.h"
#include "store/store.h"
#include "support/fake_tool.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

using test::FakeNode;
using test::Json;

constexpr int kPeers = 1000;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// This process's user and system CPU so far, in seconds.
std::pair<double, double> user_and_system() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// The default tailnet grown to `peers` peers: its online gateway first, then every seventh
// peer an exit node with a location, every third offline, a few names beyond ASCII. The fake
// fills in the keys a real peer carries.
Json big_tailnet(int peers) {
  Json state = test::default_tailnet();
  Json list = Json::array();
  list.push_back(state["peers"][0]);
  for (int i = 1; i < peers; ++i) {
    const bool offers = i % 7 == 0;
    const std::string id = "nPeer" + std::to_string(i) + "CNTRL";
    std::string host = (offers ? "gw-" : "host-") + std::to_string(i);
    if (i % 50 == 0) host = "Büro-Ölmühle-" + std::to_string(i);
    const std::string ip = "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250);
    Json peer = test::make_peer(FakeNode{id.c_str(), host.c_str(), ip.c_str()}, offers, i % 3 != 0);
    peer["OS"] = i % 4 == 0 ? "windows" : "linux";
    if (offers) {
      peer["Location"] = {{"Country", "Germany"}, {"CountryCode", "DE"}, {"City", "Frankfurt"},
                          {"CityCode", "FRA"},    {"Latitude", 50.11},   {"Longitude", 8.68},
                          {"Priority", 100}};
    }
    list.push_back(std::move(peer));
  }
  state["peers"] = std::move(list);
  return state;
}

// Discards what the engine publishes: the recording shell keeps every payload and a copy of
// every snapshot, which would count the double's growth as the engine's.
class DiscardingShell final : public Shell {
 public:
  Result<void> emit(std::string_view, std::string payload_json) override {
    bytes += payload_json.size();
    return {};
  }
  void emit_snapshot(uint64_t, std::string json) override { bytes += json.size(); }
  void page_has_snapshot(uint64_t) override {}
  void update_tray(uint64_t, const Snapshot& snapshot) override {
    gateways = snapshot.gateways.size();
  }
  Result<void> notify(std::string_view, std::string_view) override { return {}; }
  void show_main_window() override {}

  size_t bytes = 0;
  size_t gateways = 0;
};

// An Engine on a temporary database and the fake tool, as the engine tests build one, in
// client mode connected to the online gateway.
struct Rig {
  Rig() : tool(big_tailnet(kPeers)) {
    engine = build_engine({open_schema_store(dir.file("tavilon.db").string(), clock), shell, clock,
                           services, keep_awake});
    // With the window open, as this benchmark has always measured: every publish writes the
    // snapshot's text for the page.
    (void)snapshot_for_page(*engine);
    Settings s = engine->db->load_settings();
    s.mode = Mode::kClient;
    s.gateway_id = test::kOnlineGateway.id;
    s.gateway_name = test::kOnlineGateway.host_name;
    s.want_connected = true;
    if (auto saved = engine->db->write_settings(s); !saved) throw std::runtime_error(saved.error());
    tool.reload();
    tool.state()["exit_node"] = test::kOnlineGateway.id;
    tool.save();
  }

  // A tick as the monitor runs them outside quiet windows, 4 s apart.
  void tick() {
    clock->advance(std::chrono::seconds(4));
    monitor_tick(*engine);
  }

  test::TempDir dir;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<DiscardingShell> shell = std::make_shared<DiscardingShell>();
  std::shared_ptr<test::FakeServices> services = std::make_shared<test::FakeServices>();
  std::shared_ptr<test::RecordingKeepAwake> keep_awake =
      std::make_shared<test::RecordingKeepAwake>();
  test::FakeTool tool;
  std::shared_ptr<Engine> engine;
};

// The status text the engine reads, as the fake prints it.
std::string status_text(const std::filesystem::path& tool) {
  Result<CliOutput> out = run_tailscale_cli(tool, {"status", "--json"}, std::chrono::seconds(60));
  if (!out || out->exit_code != 0) return {};
  return out->stdout_text;
}

// Our best CPU time per tick, in seconds: best of five rounds of at least 0.2 s of CPU.
double best_tick_seconds(Rig& rig) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const double start = cpu_seconds();
    long ticks = 0;
    double used = 0;
    do {
      rig.tick();
      ++ticks;
      used = cpu_seconds() - start;
    } while (used < 0.2);
    const double each = used / static_cast<double>(ticks);
    if (round == 0 || each < best) best = each;
  }
  return best;
}

void BM_EngineTick(benchmark::State& state) {
  Rig rig;
  for (int i = 0; i < 3; ++i) rig.tick();  // first passes log, set the exit node, ping
  if (rig.shell->gateways == 0) {
    state.SkipWithError("the engine published no gateways");
    return;
  }
  rig.tool.clear_calls();
  const auto [user0, system0] = user_and_system();
  for (auto _ : state) rig.tick();
  const auto [user1, system1] = user_and_system();
  const double ticks = static_cast<double>(state.iterations());
  state.counters["user_ms"] = (user1 - user0) / ticks * 1e3;
  state.counters["sys_ms"] = (system1 - system0) / ticks * 1e3;
  state.counters["calls"] = static_cast<double>(rig.tool.calls().size()) / ticks;
  const std::string text = status_text(rig.tool.tool());
  const double ours = best_tick_seconds(rig);
  const double python = python_loads_seconds(text, "process_time");
  state.counters["KB"] = static_cast<double>(text.size()) / 1000;
  state.counters["gateways"] = static_cast<double>(rig.shell->gateways);
  state.counters["tick_ms"] = ours * 1e3;
  if (python > 0) {
    state.counters["loads_ms"] = python * 1e3;
    state.counters["ratio"] = ours / python;
  }
}
BENCHMARK(BM_EngineTick)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavilon

BENCHMARK_MAIN();
