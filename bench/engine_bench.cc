// One monitor tick of the engine on a 1,000-peer tailnet from the fake tool. Python's
// C-accelerated json.loads on the same status text, measured in turns with the ticks in the
// same run, is the yardstick, so the goal (a whole tick's CPU at most one json.loads) holds
// whatever the machine's speed and load. CPU time, not wall time: the fake tool's own work is
// not the engine's. The counters, the figures seen and what was tried: bench/README.md.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "measure.h"
#include "python_loads.h"
#include "store/store.h"
#include "support/fake_tool.h"
#include "tailnet.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

constexpr int kPeers = 1000;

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
  Rig() : tool(bench::big_tailnet(kPeers)) {
    engine = build_engine({open_schema_store(dir.file("tavilon.db").string(), clock), shell, clock,
                           services, keep_awake});
    // With the window open, as this benchmark has always measured: every publish writes the
    // snapshot's text for the page.
    (void)snapshot_for_page(*engine);
    bench::choose_online_gateway(*engine);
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
  return std::move(out->stdout_text).take_string();
}

// Our CPU per tick (a) and json.loads's per load (b), in seconds, in interleaved rounds of
// about 100 ms each; empty when python3 cannot run.
bench::Paired compare_with_python(Rig& rig, const std::string& text) {
  std::unique_ptr<bench::PythonLoads> python = bench::PythonLoads::start(text);
  if (!python) return {};
  constexpr double kRound = 0.1;
  const int loads = python->loads_for(kRound);
  const double start = bench::process_cpu_seconds();
  rig.tick();
  const double one = bench::process_cpu_seconds() - start;
  // Whole rounds of four ticks: the ping comes every fourth.
  const int ticks = 4 * std::max(1, static_cast<int>(kRound / std::max(4 * one, 1e-6)));
  return bench::interleave(
      11,
      [&] {
        const double t0 = bench::process_cpu_seconds();
        for (int i = 0; i < ticks; ++i) rig.tick();
        return (bench::process_cpu_seconds() - t0) / ticks;
      },
      [&] { return python->cpu_seconds(loads) / loads; });
}

void BM_EngineTick(benchmark::State& state) {
  Rig rig;
  for (int i = 0; i < 3; ++i) rig.tick();  // first passes log, set the exit node, ping
  if (rig.shell->gateways == 0) {
    state.SkipWithError("the engine published no gateways");
    return;
  }
  rig.tool.clear_calls();
  const bench::Cpu before = bench::cpu_now(false);
  for (auto _ : state) rig.tick();
  const bench::Cpu used = bench::cpu_now(false) - before;
  const double ticks = static_cast<double>(state.iterations());
  state.counters["user_ms"] = used.user / ticks * 1e3;
  state.counters["sys_ms"] = used.system / ticks * 1e3;
  state.counters["calls"] = static_cast<double>(rig.tool.calls().size()) / ticks;
  const std::string text = status_text(rig.tool.tool());
  const bench::Paired compared = compare_with_python(rig, text);
  state.counters["KB"] = static_cast<double>(text.size()) / 1000;
  state.counters["gateways"] = static_cast<double>(rig.shell->gateways);
  if (compared.b.empty()) return;
  const bench::Summary ours = bench::summarize(compared.a);
  const bench::Summary python = bench::summarize(compared.b);
  const bench::Summary ratio = bench::summarize(compared.ratios());
  state.counters["tick_ms_min"] = ours.min * 1e3;
  state.counters["tick_ms_med"] = ours.median * 1e3;
  state.counters["loads_ms_min"] = python.min * 1e3;
  state.counters["loads_ms_med"] = python.median * 1e3;
  state.counters["ratio_min"] = ratio.min;
  state.counters["ratio_med"] = ratio.median;
}
BENCHMARK(BM_EngineTick)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavilon

BENCHMARK_MAIN();
