// "--self-test": one look at the Tailscale tool, the network and a full diagnostics run,
// written as indented JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/checks.h"
#include "diagnostics/diagnostics.h"
#include "records/result.h"
#include "records/snapshot.h"

namespace tavilon {

struct SelfTestResult {
  bool ok = true;
  std::string app_version = kAppVersion;
  std::string platform = "linux";
  std::optional<std::string> tailscale_path;
  std::optional<std::string> tailscale_version;
  std::optional<std::string> backend_state;
  std::optional<std::string> status_error;
  std::vector<std::string> gateways;
  uint64_t peers = 0;
  NetworkInfo network;
  DiagnosticsReport report;
};

// Finds the tool afresh, reads it, runs the diagnostics with the default settings and reads
// the active network. Never fails. `tray_shown`: a tray host shows status icons, or no one
// could tell (the tray row of the diagnostics is left out).
SelfTestResult run_self_test(const CheckEndpoints& endpoints = {}, bool tray_shown = true);

// ---- Indented JSON: two blanks per level, one member or element per line ------------------

// An object being written at `level` (its members stand at level + 1).
struct PrettyObject {
  std::string& out;
  int level = 0;
  bool has_members = false;
};

// Opens an object whose "{" goes at the current end of `out`.
PrettyObject begin_pretty_object(std::string& out, int level);
// The separator, a line break, the indentation and the quoted key with ": ".
void write_pretty_key(PrettyObject& object, std::string_view key);
void write_pretty_bool_field(PrettyObject& object, std::string_view key, bool value);
void write_pretty_string_field(PrettyObject& object, std::string_view key, std::string_view value);
void write_pretty_optional_string_field(PrettyObject& object, std::string_view key,
                                        const std::optional<std::string>& value);
void write_pretty_int_field(PrettyObject& object, std::string_view key, int64_t value);
void write_pretty_gateways_field(PrettyObject& object, const std::vector<std::string>& gateways);
void write_pretty_peers_field(PrettyObject& object, uint64_t peers);
void write_pretty_network_field(PrettyObject& object, const NetworkInfo& network);
void write_pretty_report_field(PrettyObject& object, const DiagnosticsReport& report);
// A line break and the object's own indentation when it has members, then "}".
void end_pretty_object(PrettyObject& object);

// The whole report, without a line feed after it.
std::string self_test_json(const SelfTestResult& result);

// ---- The mode of the program's start --------------------------------------------------------

struct SelfTestMode {
  std::function<SelfTestResult()> run = [] { return run_self_test(); };
  // Runs the work on a thread of its own and waits for it; the reason when none starts.
  std::function<Result<void>(const std::function<void()>&)> run_on_thread = run_on_new_thread;
  std::FILE* out = stdout;
  std::FILE* err = stderr;

  static Result<void> run_on_new_thread(const std::function<void()>& work);
};

// Writes the report to `out` with a line feed, or to the file at `report_path` without one,
// replacing it. Exit codes: 0 written (also when standard output takes nothing), 2 no thread
// for the run, 3 the file could not be written.
int run_self_test_mode(const std::optional<std::string>& report_path, const SelfTestMode& mode);

}  // namespace tavilon
