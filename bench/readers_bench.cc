// Reading the administration API's answers: the device list of a tailnet, and hostile bodies
// of every shape up to the size cap (32 MiB), each at three sizes. The goal: linear in the
// body, so the rate (bytes_per_second) stays flat across sizes, and a body at the cap is read
// in well under a second on the monitor thread.
//
// Shapes, each under a key the reader skips beside an empty device list:
//   tiny_elements   [{},{},...]: what the document reader with a per-element callback took
//                   quadratic time on (512 KiB in 0.84 s on a quiet machine; 34 s with the
//                   machine under load; a body at the cap more than ten minutes)
//   distinct_keys   {"k0":0,"k1":0,...}: one skipped object with millions of keys
//   deep_arrays     [[[...]]] 127 levels deep, repeated
//   escaped_text    one string of "\u00e9\n" escapes
//   devices         a device list at the cap itself (about 75,000 devices)
//
// It has no reference to run beside: the sizes are its yardstick. Each benchmark runs five
// times and prints the minimum and the median of its CPU time. Figures: bench/README.md.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/api_json.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "measure.h"

namespace tavilon {
namespace {

// One device as the API lists it with fields=all: every key read, and a few that are not.
void append_device(std::string& out, int i) {
  char text[1024];
  std::snprintf(text, sizeof text,
                R"({"addresses":["100.64.%d.%d","fd7a:115c:a1e0::%x:%x"],"authorized":true,)"
                R"("blocksIncomingConnections":false,"clientVersion":"1.80.2-t1a2b3c4d-g5e6f7a8b",)"
                R"("connectedToControl":%s,"created":"2025-01-%02dT10:00:00Z",)"
                R"("expires":"2026-07-%02dT10:00:00Z","hostname":"host-%d","id":"%d",)"
                R"("isExternal":false,"keyExpiryDisabled":%s,"lastSeen":"2025-12-%02dT10:00:00Z",)"
                R"("machineKey":"mkey:%016x%016x","name":"host-%d.tail1a2b3c.ts.net",)"
                R"("nodeId":"n%dCNTRL","nodeKey":"nodekey:%016x%016x","os":"%s",)"
                R"("tailnetLockError":"","tailnetLockKey":"nlpub:%016x","updateAvailable":%s,)"
                R"("user":"user%d@example.com","advertisedRoutes":[%s],"enabledRoutes":[%s],)"
                R"("tags":%s})",
                (i >> 8) & 0xff, i & 0xff, (i >> 8) & 0xff, i & 0xff, i % 3 ? "true" : "false",
                1 + i % 28, 1 + i % 28, i, 1000000 + i, i % 5 ? "false" : "true", 1 + i % 28, i,
                i * 2654435761u, i, 7000000 + i, i, i * 40503u, i % 4 ? "linux" : "windows", i * 7u,
                i % 9 ? "false" : "true", i % 50, i % 7 ? "" : R"("0.0.0.0/0","::/0")",
                i % 14 ? "" : R"("0.0.0.0/0","::/0")", i % 6 ? "null" : R"(["tag:server"])");
  out += text;
}

std::string device_list(size_t devices) {
  std::string out = R"({"devices":[)";
  for (size_t i = 0; i < devices; ++i) {
    if (i) out += ',';
    append_device(out, static_cast<int>(i));
  }
  out += "]}";
  return out;
}

// Repeats `item` (comma-separated) inside `open`...`close` under a skipped key until the body
// holds about `size` bytes.
std::string skipped_padding(size_t size, const std::string& open, const std::string& item,
                            const std::string& close) {
  std::string out = R"({"devices":[],"pad":)" + open;
  out.reserve(size + item.size() + 16);
  bool first = true;
  while (out.size() + item.size() + close.size() + 2 < size) {
    if (!first) out += ',';
    out += item;
    first = false;
  }
  out += close + "}";
  return out;
}

std::string distinct_keys(size_t size) {
  std::string out = R"({"devices":[],"pad":{)";
  out.reserve(size + 32);
  for (size_t i = 0; out.size() + 24 < size; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":0";
  }
  out += "}}";
  return out;
}

std::string escaped_text(size_t size) {
  std::string out = R"({"devices":[],"pad":")";
  out.reserve(size + 16);
  while (out.size() + 12 < size) out += "\\u00e9\\n";
  out += "\"}";
  return out;
}

std::string devices_up_to(size_t size) {
  std::string out = R"({"devices":[)";
  out.reserve(size + 1024);
  for (int i = 0;; ++i) {
    const size_t before = out.size();
    if (i) out += ',';
    append_device(out, i);
    if (out.size() + 2 > size) {
      out.resize(before);
      break;
    }
  }
  out += "]}";
  return out;
}

// Five runs, shown as their minimum and median CPU time.
void five_runs(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)
      ->ComputeStatistics(
          "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->DisplayAggregatesOnly(true);
}

void read_body(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto devices = api_json::read_device_list(body);
    if (!devices) {
      state.SkipWithError("the body did not read");
      return;
    }
    benchmark::DoNotOptimize(devices);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["MiB"] = static_cast<double>(body.size()) / (1 << 20);
}

void BM_DeviceList(benchmark::State& state) {
  const std::string body = device_list(static_cast<size_t>(state.range(0)));
  read_body(state, body);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeviceList)
    ->Apply(five_runs)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// Sizes as a fraction of the cap: a quarter, a half, the whole.
size_t cap_part(const benchmark::State& state) {
  return ApiClientOptions{}.max_body_bytes * static_cast<size_t>(state.range(0)) / 4;
}

void BM_Hostile_TinyElements(benchmark::State& state) {
  read_body(state, skipped_padding(cap_part(state), "[", "{}", "]"));
}
void BM_Hostile_DistinctKeys(benchmark::State& state) {
  read_body(state, distinct_keys(cap_part(state)));
}
void BM_Hostile_DeepArrays(benchmark::State& state) {
  read_body(state, skipped_padding(cap_part(state), "[",
                                   std::string(126, '[') + std::string(126, ']'), "]"));
}
void BM_Hostile_EscapedText(benchmark::State& state) {
  read_body(state, escaped_text(cap_part(state)));
}
void BM_Hostile_Devices(benchmark::State& state) {
  read_body(state, devices_up_to(cap_part(state)));
}
BENCHMARK(BM_Hostile_TinyElements)
    ->Apply(five_runs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hostile_DistinctKeys)
    ->Apply(five_runs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hostile_DeepArrays)
    ->Apply(five_runs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hostile_EscapedText)
    ->Apply(five_runs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hostile_Devices)
    ->Apply(five_runs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

// The page's command arguments: ours (the strict reader indexing the payload's members, then
// reading each in the command's order, through the real dispatcher, and a settings patch on
// into its record) against the tree of the
// second JSON library (parse, find each key, check its kind and nesting, copy it out), as the
// page's messages were read before. Rounds of 20,000 messages in turns; CPU time per message.
struct PageMessage {
  const char* name;
  const char* command;
  const char* text;
  std::vector<const char*> keys;
};

const PageMessage kPageMessages[] = {
    {"device_action",
     "device_action",
     R"({"nodeId":"n1234567CNTRL","action":"approve-gateway"})",
     {"nodeId", "action"}},
    {"settings_patch",
     "update_settings",
     R"({"patch":{"autoConnect":true,"autoReconnect":false,"allowLan":true,"notifications":true,)"
     R"("keepAwake":false,"unattended":true,"onGatewayLost":"local","checkPublicIp":true,)"
     R"("gatewayName":"office-gateway"}})",
     {"patch"}},
    {"no_arguments", "get_snapshot", "{}", {}},
};

// Whether `value` holds containers more than `levels` deep, as the tree's reader checked.
bool tree_deeper_than(const nlohmann::json& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const nlohmann::json& item : value) {
    if (tree_deeper_than(item, levels - 1)) return true;
  }
  return false;
}

size_t tree_decode(const PageMessage& m) {
  const nlohmann::json payload = nlohmann::json::parse(m.text, nullptr, false);
  size_t got = 0;
  for (const char* key : m.keys) {
    const auto it = payload.find(key);
    if (it == payload.end() || tree_deeper_than(*it, 127)) return 0;
    if (it->is_string()) {
      got += it->get<std::string>().size();
    } else {
      got += nlohmann::json(*it).size();
    }
  }
  return got + 1;
}

CommandReply sink(const CommandContext&, Engine*, const CommandArgs& args) {
  benchmark::DoNotOptimize(args);
  return std::string();
}

// The patch goes on into its record, as the command reads it.
CommandReply read_patch(const CommandContext&, Engine*, const CommandArgs& args) {
  Result<SettingsPatch> patch = read_settings_patch(args.get<std::string>(0));
  if (!patch) return Error{patch.error()};
  benchmark::DoNotOptimize(patch);
  return std::string();
}

void BM_PageArguments(benchmark::State& state) {
  const PageMessage& m = kPageMessages[state.range(0)];
  std::vector<CommandRow> rows(command_rows().begin(), command_rows().end());
  for (CommandRow& row : rows) {
    row.body = row.name == "update_settings" ? read_patch : sink;
  }
  CommandContext commands;
  int engine_storage = 0;
  DispatchContext context;
  context.commands = &commands;
  context.rows = rows;
  context.engine = [&] { return reinterpret_cast<Engine*>(&engine_storage); };
  context.spawn = [](std::function<void()> task) { task(); };
  constexpr int kPerRound = 20'000;
  bool failed = false;
  const auto ours = [&] {
    const double start = bench::process_cpu_seconds();
    for (int i = 0; i < kPerRound; ++i) {
      dispatch_command(context, CommandCall{m.command, JsonPayload{m.text},
                                            [&](CommandReply r) { failed |= !r.ok(); }});
    }
    return (bench::process_cpu_seconds() - start) / kPerRound;
  };
  const auto tree = [&] {
    const double start = bench::process_cpu_seconds();
    for (int i = 0; i < kPerRound; ++i) {
      const std::string text = m.text;  // the same copy ours makes into its payload
      failed |= tree_decode(m) == 0;
      benchmark::DoNotOptimize(text);
    }
    return (bench::process_cpu_seconds() - start) / kPerRound;
  };
  for (auto _ : state) {
    const bench::Paired rounds = bench::interleave(15, ours, tree);
    const bench::Summary a = bench::summarize(rounds.a);
    const bench::Summary b = bench::summarize(rounds.b);
    state.counters["ours_ns"] = a.median * 1e9;
    state.counters["tree_ns"] = b.median * 1e9;
    state.counters["ratio"] = bench::summarize(rounds.ratios()).median;
  }
  if (failed) state.SkipWithError("a message did not read");
  state.SetLabel(m.name);
}
BENCHMARK(BM_PageArguments)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavilon

BENCHMARK_MAIN();
