// Reading `tailscale status --json` and building the gateway list, beside Python's
// C-accelerated json.loads on the same text in the same run. The goal: ours at most half of
// json.loads's CPU at every size, and the time per peer flat across sizes. The counters and
// the figures seen: bench/README.md.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "measure.h"
#include "python_loads.h"
#include "tailscale/gateways.h"
#include "tailscale/status.h"

namespace tavilon {
namespace {

// One peer as the real tool prints it (MarshalIndent with two spaces), with the keys the
// program does not read. Every seventh peer offers an exit node; every third is offline.
void append_peer(std::string& out, int i, bool last) {
  // The tool writes map keys sorted; these come in that order.
  char key[80];
  // The first eight hex digits are i itself, so every peer below 2^32 gets a distinct key of the
  // same length; the same text is both the map key and PublicKey.
  std::snprintf(key, sizeof key, "nodekey:%08x%08x%016x%016x%016x", i, i * 2654435761u,
                i ^ 0x5bd1e995, i + 17, i * 13);
  // Peer 0 offers an exit node and is also offline (0 % 3 == 0). With 10 peers the offerers are 0
  // and 7, and only 7 is online.
  const std::string host = (i % 7 == 0 ? "gw-" : "host-") + std::to_string(i);
  const bool offers = i % 7 == 0;
  const bool online = i % 3 != 0;
  // Built from i's two low bytes: i = 300 gives 100.64.1.44. Addresses repeat only after 65536
  // peers, beyond the largest size run here.
  const std::string v4 =
      "100.64." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
  char v6[40];
  // The same two bytes in hex: i = 300 gives fd7a:115c:a1e0::1:2c, well inside the 40-byte buffer.
  std::snprintf(v6, sizeof v6, "fd7a:115c:a1e0::%x:%x", (i >> 8) & 0xff, i & 0xff);
  // Quotes without escaping; no generated value contains a quote or a backslash.
  const auto q = [](std::string_view text) { return "\"" + std::string(text) + "\""; };

  out += "    " + q(key) + ": {\n";
  out += "      \"ID\": " + q("n" + std::to_string(1000000 + i) + "CNTRL") + ",\n";
  out += "      \"PublicKey\": " + q(key) + ",\n";
  out += "      \"HostName\": " + q(host) + ",\n";
  out += "      \"DNSName\": " + q(host + ".tail1a2b3c.ts.net.") + ",\n";
  out += "      \"OS\": " + q(i % 4 == 0 ? "windows" : "linux") + ",\n";
  out += "      \"UserID\": " + std::to_string(1234567890123456 + i % 5) + ",\n";
  out += "      \"TailscaleIPs\": [\n        " + q(v4) + ",\n        " + q(v6) + "\n      ],\n";
  // The array is left open here, because its ending depends on whether the peer offers an exit
  // node.
  out += "      \"AllowedIPs\": [\n        " + q(v4 + "/32") + ",\n        " +
         q(std::string(v6) + "/128");
  // Offerers get the two default routes before the array closes; the others close it at once.
  out += offers ? ",\n        \"0.0.0.0/0\",\n        \"::/0\"\n      ],\n" : "\n      ],\n";
  if (offers)
    out += "      \"PrimaryRoutes\": [\n        \"0.0.0.0/0\",\n        \"::/0\"\n      ],\n";
  out += "      \"Addrs\": [\n        \"203.0.113." + std::to_string(i & 0xff) +
         ":41641\",\n        \"192.168.1." + std::to_string(i & 0xff) + ":41641\"\n      ],\n";
  // A non-empty address only for online peers with odd i.
  out += "      \"CurAddr\": " + q(online && i % 2 ? "192.168.1.20:41641" : "") + ",\n";
  out += "      \"Relay\": \"fra\",\n      \"PeerRelay\": \"\",\n";
  out += "      \"RxBytes\": " + std::to_string(i * 1000) + ",\n";
  out += "      \"TxBytes\": " + std::to_string(i * 700) + ",\n";
  out += "      \"Created\": \"2024-03-05T10:11:12.123456789Z\",\n";
  out += "      \"LastWrite\": \"2026-12-13T07:58:01.5Z\",\n";
  out +=
      "      \"LastSeen\": " + q(online ? "2026-12-13T07:58:01Z" : "0001-01-01T00:00:00Z") + ",\n";
  out += "      \"LastHandshake\": \"2026-12-13T07:57:44.25Z\",\n";
  out += std::string("      \"Online\": ") + (online ? "true" : "false") + ",\n";
  out += "      \"ExitNode\": false,\n";
  out += std::string("      \"ExitNodeOption\": ") + (offers ? "true" : "false") + ",\n";
  out += std::string("      \"Active\": ") + (online ? "true" : "false") + ",\n";
  out += "      \"PeerAPIURL\": [\n        " + q("http://" + v4 + ":34567") + ",\n        " +
         q("http://[" + std::string(v6) + "]:34567") + "\n      ],\n";
  out += "      \"TaildropTarget\": 3,\n      \"NoFileSharingReason\": \"\",\n";
  out += "      \"CapMap\": {\n        \"https://tailscale.com/cap/ssh\": null\n      },\n";
  // Odd peers carry an extra array that the reader has to skip.
  if (i % 2) {
    out +=
        "      \"sshHostKeys\": [\n        \"ssh-ed25519 "
        "AAAAC3NzaC1lZDI1NTE5AAAAIH4k9Qb2Jx8vPq7Wm3Zr5Ty1Ux6Ns0Lc2Df8Gh4Jk0\"\n      ],\n";
  }
  out += "      \"InNetworkMap\": true,\n      \"InMagicSock\": true,\n      \"InEngine\": true,\n";
  // KeyExpiry has no trailing comma. Location, when present, brings its own leading comma, so the
  // object never ends in a dangling comma.
  out += "      \"KeyExpiry\": \"2027-06-11T09:10:11Z\"";
  if (offers) {
    out +=
        ",\n      \"Location\": {\n        \"Country\": \"Germany\",\n        \"CountryCode\": "
        "\"DE\",\n        \"City\": \"Frankfurt\",\n        \"CityCode\": \"FRA\",\n        "
        "\"Latitude\": 50.1109,\n        \"Longitude\": 8.682,\n        \"Priority\": 100\n      }";
  }
  // Only the last peer's brace goes without a comma, keeping the Peer object valid JSON.
  out += last ? "\n    }\n" : "\n    },\n";
}

// A fixed header and footer around the peers; peers = 0 still gives valid JSON with an empty Peer
// object.
std::string make_status_json(int peers) {
  std::string out =
      "{\n"
      "  \"Version\": \"1.78.1-t0123456789-gabcdef012\",\n"
      "  \"TUN\": true,\n"
      "  \"BackendState\": \"Running\",\n"
      "  \"HaveNodeKey\": true,\n"
      "  \"AuthURL\": \"\",\n"
      "  \"TailscaleIPs\": [\n    \"100.64.0.1\",\n    \"fd7a:115c:a1e0::1\"\n  ],\n"
      "  \"Self\": {\n    \"ID\": \"nSELF0000CNTRL\",\n    \"HostName\": \"desk\",\n"
      "    \"DNSName\": \"desk.tail1a2b3c.ts.net.\",\n    \"OS\": \"linux\",\n"
      "    \"UserID\": 1234567890123456,\n    \"Online\": true\n  },\n"
      "  \"Health\": [],\n"
      "  \"MagicDNSSuffix\": \"tail1a2b3c.ts.net\",\n"
      "  \"CurrentTailnet\": {\n    \"Name\": \"example.com\",\n"
      "    \"MagicDNSSuffix\": \"tail1a2b3c.ts.net\",\n    \"MagicDNSEnabled\": true\n  },\n"
      "  \"CertDomains\": [\n    \"desk.tail1a2b3c.ts.net\"\n  ],\n"
      "  \"Peer\": {\n";
  for (int i = 0; i < peers; ++i) append_peer(out, i, i + 1 == peers);
  out +=
      "  },\n"
      "  \"User\": {\n    \"1234567890123456\": {\n      \"ID\": 1234567890123456,\n"
      "      \"LoginName\": \"ada@example.com\",\n      \"DisplayName\": \"Ada\",\n"
      "      \"ProfilePicURL\": \"\",\n      \"Roles\": []\n    }\n  },\n"
      "  \"ClientVersion\": {\n    \"RunningLatest\": true\n  }\n"
      "}\n";
  return out;
}

// Reads the status and builds the gateway list once; the number of gateways, or -1.
long read_and_list(const std::string& text) {
  // Both steps are timed together, as a real pass runs them; -1 stands for a failed parse.
  Result<Status> status = parse_status(text);
  if (!status) return -1;
  std::vector<GatewayEntry> list = list_gateways(*status);
  // Keeps the compiler from dropping the list as unused.
  benchmark::DoNotOptimize(list);
  return static_cast<long>(list.size());
}

// Ours (a) and json.loads's (b) CPU seconds per text, in interleaved rounds of about 50 ms
// each; empty when python3 cannot run.
bench::Paired compare_with_python(const std::string& text) {
  std::unique_ptr<bench::PythonLoads> python = bench::PythonLoads::start(text);
  // No Python process, so an empty Paired; the caller then reports only its own counters.
  if (!python) return {};
  constexpr double kRound = 0.05;
  const int loads = python->loads_for(kRound);
  // A single call, timed to size our side's round to about kRound. The max with 1e-7 keeps a call
  // too short for the clock from dividing by zero: one = 2 ms gives runs = 25.
  const double start = bench::process_cpu_seconds();
  read_and_list(text);
  const double one = bench::process_cpu_seconds() - start;
  const int runs = std::max(1, static_cast<int>(kRound / std::max(one, 1e-7)));
  // Each lambda returns CPU seconds for one text: ours averaged over runs calls, Python's over
  // loads calls.
  return bench::interleave(
      11,
      [&] {
        const double t0 = bench::process_cpu_seconds();
        for (int i = 0; i < runs; ++i) read_and_list(text);
        return (bench::process_cpu_seconds() - t0) / runs;
      },
      [&] { return python->cpu_seconds(loads) / loads; });
}

void BM_ReadStatusAndListGateways(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const std::string text = make_status_json(peers);
  long gateways = 0;
  // Only this loop is timed by the framework; the comparison below runs after it and stays out of
  // its figures.
  for (auto _ : state) gateways = read_and_list(text);
  if (gateways < 0) {
    // read_and_list gives only -1, so the text is parsed again to get the error's words.
    state.SkipWithError(parse_status(text).error().c_str());
    return;
  }
  // Iterations times text size, so the report shows throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Thousands of bytes, not 1024s.
  state.counters["KB"] = static_cast<double>(text.size()) / 1000;
  state.counters["gateways"] = static_cast<double>(gateways);
  const bench::Paired compared = compare_with_python(text);
  if (compared.b.empty()) return;
  const bench::Summary ours = bench::summarize(compared.a);
  const bench::Summary python = bench::summarize(compared.b);
  const bench::Summary ratio = bench::summarize(compared.ratios());
  // CPU seconds per text divided by peers, in microseconds: 1 ms for 1000 peers gives 1 us per
  // peer. Every size registered is at least 10, so this never divides by zero.
  state.counters["us_peer_min"] = ours.min / peers * 1e6;
  state.counters["us_peer_med"] = ours.median / peers * 1e6;
  state.counters["py_us_peer_min"] = python.min / peers * 1e6;
  state.counters["py_us_peer_med"] = python.median / peers * 1e6;
  // Taken per round from the paired samples rather than from the two medians, so both sides of
  // each ratio come from the same moment of the run.
  state.counters["ratio_min"] = ratio.min;
  state.counters["ratio_med"] = ratio.median;
}
// Four sizes spanning three orders of magnitude, so time per peer can be compared across them.
BENCHMARK(BM_ReadStatusAndListGateways)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// The reading alone, to see where the time goes.
void BM_ReadStatus(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const std::string text = make_status_json(peers);
  for (auto _ : state) {
    // Parsing alone, without the gateway list, for comparison with the combined benchmark at 1000
    // peers.
    Result<Status> status = parse_status(text);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStatus)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ListGateways(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  // Parsed once, outside the loop, so only list_gateways is timed.
  const Result<Status> status = parse_status(make_status_json(peers));
  for (auto _ : state) {
    std::vector<GatewayEntry> list = list_gateways(*status);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListGateways)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavilon

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
