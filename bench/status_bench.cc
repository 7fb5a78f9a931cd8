// Reading `tailscale status --json` and building the gateway list, beside Python's
// C-accelerated json.loads on the same text in the same run. The goal: ours at most half of
// json.loads's time at every size, and the time per peer flat across sizes.
//
// Counters: per_peer is our best time per peer (reading + gateway list); py_per_peer is
// json.loads's best time per peer (a python3 child, same text from a temporary file); ratio
// is ours over json.loads's. Both are best of five rounds of at least 0.2 s.
//
// Seen on the development machine (8 cores shared with other builds, load 10 to 40;
// GCC 12 -O2, CPython 3.11), peers with the real tool's extra keys, 1.5 KB each:
//
//   peers    text      per_peer      py_per_peer   ratio
//   10       16 KB     1.4-1.8 us    4.4-8.7 us    0.18-0.39
//   100      150 KB    1.3-2.6 us    4.0-8.2 us    0.18-0.37
//   1,000    1.5 MB    1.4-2.5 us    4.8-8.9 us    0.27-0.29
//   10,000   15 MB     2.6-4.4 us    17-40 us      0.11-0.24
//
// The step at 10,000 peers is memory: text and records no longer fit in the caches (and
// json.loads slows down far more there). Where the time goes, at 1,000 peers: string
// scanning and key matching about half, allocating the records' texts about a fifth, the
// gateway list under 4 %.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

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
  std::snprintf(key, sizeof key, "nodekey:%08x%08x%016x%016x%016x", i, i * 2654435761u,
                i ^ 0x5bd1e995, i + 17, i * 13);
  const std::string host = (i % 7 == 0 ? "gw-" : "host-") + std::to_string(i);
  const bool offers = i % 7 == 0;
  const bool online = i % 3 != 0;
  const std::string v4 =
      "100.64." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
  char v6[40];
  std::snprintf(v6, sizeof v6, "fd7a:115c:a1e0::%x:%x", (i >> 8) & 0xff, i & 0xff);
  const auto q = [](std::string_view text) { return "\"" + std::string(text) + "\""; };

  out += "    " + q(key) + ": {\n";
  out += "      \"ID\": " + q("n" + std::to_string(1000000 + i) + "CNTRL") + ",\n";
  out += "      \"PublicKey\": " + q(key) + ",\n";
  out += "      \"HostName\": " + q(host) + ",\n";
  out += "      \"DNSName\": " + q(host + ".tail1a2b3c.ts.net.") + ",\n";
  out += "      \"OS\": " + q(i % 4 == 0 ? "windows" : "linux") + ",\n";
  out += "      \"UserID\": " + std::to_string(1234567890123456 + i % 5) + ",\n";
  out += "      \"TailscaleIPs\": [\n        " + q(v4) + ",\n        " + q(v6) + "\n      ],\n";
  out += "      \"AllowedIPs\": [\n        " + q(v4 + "/32") + ",\n        " +
         q(std::string(v6) + "/128");
  out += offers ? ",\n        \"0.0.0.0/0\",\n        \"::/0\"\n      ],\n" : "\n      ],\n";
  if (offers)
    out += "      \"PrimaryRoutes\": [\n        \"0.0.0.0/0\",\n        \"::/0\"\n      ],\n";
  out += "      \"Addrs\": [\n        \"203.0.113." + std::to_string(i & 0xff) +
         ":41641\",\n        \"192.168.1." + std::to_string(i & 0xff) + ":41641\"\n      ],\n";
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
  if (i % 2) {
    out +=
        "      \"sshHostKeys\": [\n        \"ssh-ed25519 "
        "AAAAC3NzaC1lZDI1NTE5AAAAIH4k9Qb2Jx8vPq7Wm3Zr5Ty1Ux6Ns0Lc2Df8Gh4Jk0\"\n      ],\n";
  }
  out += "      \"InNetworkMap\": true,\n      \"InMagicSock\": true,\n      \"InEngine\": true,\n";
  out += "      \"KeyExpiry\": \"2027-06-11T09:10:11Z\"";
  if (offers) {
    out +=
        ",\n      \"Location\": {\n        \"Country\": \"Germany\",\n        \"CountryCode\": "
        "\"DE\",\n        \"City\": \"Frankfurt\",\n        \"CityCode\": \"FRA\",\n        "
        "\"Latitude\": 50.1109,\n        \"Longitude\": 8.682,\n        \"Priority\": 100\n      }";
  }
  out += last ? "\n    }\n" : "\n    },\n";
}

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
  Result<Status> status = parse_status(text);
  if (!status) return -1;
  std::vector<GatewayEntry> list = list_gateways(*status);
  benchmark::DoNotOptimize(list);
  return static_cast<long>(list.size());
}

// Our best time for `text` in seconds, measured the way the Python child measures
// json.loads (best of five rounds of at least 0.2 s), so a busy machine skews both alike.
double best_seconds(const std::string& text) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    long runs = 0;
    double elapsed = 0;
    do {
      read_and_list(text);
      ++runs;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.2);
    const double each = elapsed / static_cast<double>(runs);
    if (round == 0 || each < best) best = each;
  }
  return best;
}

void BM_ReadStatusAndListGateways(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const std::string text = make_status_json(peers);
  long gateways = 0;
  for (auto _ : state) gateways = read_and_list(text);
  if (gateways < 0) {
    state.SkipWithError(parse_status(text).error().c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["KB"] = static_cast<double>(text.size()) / 1000;
  state.counters["gateways"] = static_cast<double>(gateways);
  const double ours = best_seconds(text);
  const double python = python_loads_seconds(text, "perf_counter");
  state.counters["per_peer"] = ours / peers;
  if (python > 0) {
    state.counters["py_per_peer"] = python / peers;
    state.counters["ratio"] = ours / python;
  }
}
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
    Result<Status> status = parse_status(text);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStatus)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ListGateways(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const Result<Status> status = parse_status(make_status_json(peers));
  for (auto _ : state) {
    std::vector<GatewayEntry> list = list_gateways(*status);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListGateways)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavilon

BENCHMARK_MAIN();
