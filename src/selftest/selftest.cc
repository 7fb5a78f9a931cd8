/*
 * Runs the self-test and delivers its report. run_self_test gathers what it can of the Tailscale
 * tool, its status, the diagnostics checks and the active network into a SelfTestResult, and
 * nothing in it aborts the run. run_self_test_mode runs that work through the mode's thread hook
 * and renders it with self_test_json. It then writes the text to the mode's output or to a file,
 * and maps each outcome to an exit code.
 */
#include "selftest/selftest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "json/writer.h"
#include "platform/account.h"
#include "tailscale/cli_ops.h"
#include "tailscale/gateways.h"
#include "tailscale/prefs.h"
#include "tailscale/runner.h"
#include "tailscale/status.h"

namespace tavilon {

namespace {

// Creates or truncates the file and writes all of `text`; the system's reason on failure.
Result<void> write_whole_file(const std::string& path, std::string_view text) {
  // O_TRUNC replaces any earlier report, 0666 is narrowed by the process umask, and O_CLOEXEC
  // keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{std::system_category().message(errno)};
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write cut short by a signal is tried again, and a partial write advances `done` so the
    // loop sends only the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int saved = errno;
      ::close(fd);
      return Error{std::system_category().message(saved)};
    }
    done += static_cast<size_t>(n);
  }
  // An EINTR from close does not count as a failure.
  if (::close(fd) != 0 && errno != EINTR) return Error{std::system_category().message(errno)};
  return {};
}

}  // namespace

SelfTestResult run_self_test(const CheckEndpoints& endpoints, bool tray_shown) {
  SelfTestResult result;
  std::vector<std::string> tailscale_ips;
  // Without the tool, the path, version, state, gateways and peers keep their defaults and no
  // Tailscale addresses are known, but the checks and the network read still run.
  const std::optional<std::filesystem::path> tool = find_tailscale_exe();
  if (tool) {
    result.tailscale_path = replace_invalid_utf8(tool->string());
    // A version that cannot be read only leaves tailscale_version empty, while a failed status
    // read is kept as status_error.
    if (auto version = cli_version(*tool); version.ok()) result.tailscale_version = *version;
    Result<Status> status = cli_status(*tool);
    if (!status.ok()) {
      result.status_error = status.error();
    } else {
      result.backend_state = status->backend_state.text();
      for (const GatewayEntry& gateway : list_gateways(*status)) {
        result.gateways.push_back(gateway.name);
      }
      result.peers = collect_sorted_peers(*status).size();
      // These addresses go to read_network_info; when the status has none, the list stays empty.
      tailscale_ips = status->tailscale_ips.value_or(std::vector<std::string>{});
    }
  }

  DiagnosticsInput input;
  if (tool) input.tailscale_path = tool->string();
  input.tray_shown = tray_shown;
  // As the Diagnostics view asks: whether Tailscale takes this account's changes.
  input.account = account_facts(this_account(), kPkexecPath);
  result.report = run_checks(input, endpoints);
  result.network = read_network_info(tailscale_ips);
  return result;
}

Result<void> SelfTestMode::run_on_new_thread(const std::function<void()>& work) {
  try {
    // The std::thread constructor throws std::system_error when no thread can be started, and join
    // waits so that the work has finished before this returns.
    std::thread(work).join();
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return {};
}

int run_self_test_mode(const std::optional<std::string>& report_path, const SelfTestMode& mode) {
  std::optional<SelfTestResult> result;
  // The lambda fills `result` on the other thread; when the hook reports that no thread ran, the
  // reason goes to the error stream and the exit code is 2.
  if (auto ran = mode.run_on_thread([&] { result = mode.run(); }); !ran.ok()) {
    fmt::print(mode.err, "self-test: {}\n", ran.error());
    return 2;
  }
  const std::string text = self_test_json(*result);
  if (!report_path) {
    // Without a console nothing takes the text; that is no failure of the self-test.
    std::fwrite(text.data(), 1, text.size(), mode.out);
    std::fputc('\n', mode.out);
    std::fflush(mode.out);
    return 0;
  }
  // The file gets the text without a line feed after it, and any failure's reason goes to the
  // error stream with exit code 3.
  if (auto written = write_whole_file(*report_path, text); !written.ok()) {
    fmt::print(mode.err, "self-test: couldn't write {}: {}\n", *report_path, written.error());
    return 3;
  }
  return 0;
}

}  // namespace tavilon
