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
#include <string>
#include <vector>

#include "api/api.h"
#include "api/api_json.h"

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

}  // namespace
}  // namespace tavilon

BENCHMARK_MAIN();
