// An Engine built on a temporary database, the fake tool, a fake clock and recording doubles.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "records/version.h"
#include "support/fake_tool.h"

namespace tavilon::test {

struct LogLine {
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << line.level << ": " << line.message;
}

// What the Engine logs when it is built.
inline const std::string kStartedMessage = std::string("Tavilon ") + kAppVersion + " started.";

class EngineFixture : public ::testing::Test {
 protected:
  // With `page_open`, the page has loaded and has its first Snapshot, so publishes send it
  // their text. It has one only once a pass has looked for the tool: here the Snapshot says so
  // without a pass, so the tests start from nothing published.
  explicit EngineFixture(Json state = default_tailnet(), bool page_open = true)
      : tool(std::move(state)) {
    engine = build_engine({open_schema_store(dir.file("tavilon.db").string(), clock), shell, clock,
                           services, keep_awake});
    if (page_open) {
      {
        MutexLock lock(engine->snapshot_mutex);
        engine->current_snapshot.tailscale.unknown = false;
      }
      EXPECT_TRUE(snapshot_for_page(*engine).ok());
    }
  }

  void tick() { monitor_tick(*engine); }
  Snapshot snap() { return copy_snapshot(*engine); }
  Settings stored() { return engine->db->load_settings(); }
  void store(const Settings& s) { ASSERT_TRUE(engine->db->write_settings(s).ok()); }
  void change_settings(const std::function<void(Settings&)>& change) {
    Settings s = stored();
    change(s);
    store(s);
  }

  // The activity log, oldest first.
  std::vector<LogLine> log() {
    std::vector<LogEvent> events = engine->db->query_events(-1);
    std::vector<LogLine> lines;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      lines.push_back({it->level, it->message});
    }
    return lines;
  }
  // The entries logged after the start entry.
  std::vector<LogLine> new_log() {
    std::vector<LogLine> lines = log();
    if (!lines.empty() && lines.front().message == kStartedMessage) {
      lines.erase(lines.begin());
    }
    return lines;
  }
  void clear_log() { ASSERT_TRUE(engine->db->clear_events().ok()); }

  // Saves the test's copy of the tool's state after `change`.
  void tailnet(const std::function<void(Json&)>& change) {
    tool.reload();  // the fake's own changes (set, up) first
    change(tool.state());
    tool.save();
  }
  void use_exit_node(const char* id) {
    tailnet([&](Json& s) { s["exit_node"] = id; });
  }
  void set_online(const char* id, bool online) {
    tool.reload();
    tool.peer(id)["Online"] = online;
    tool.save();
  }
  // The notifications shown, once every one asked for so far has reached the shell.
  std::vector<Notification> notes() {
    EXPECT_TRUE(engine->notices.wait_sent(30s));
    return shell->notes();
  }

  // Forgets what was logged, notified and called so far.
  void settle() {
    EXPECT_TRUE(engine->notices.wait_sent(30s));
    clear_log();
    shell->clear();
    tool.clear_calls();
  }
  // The monitor's next pass, 4 s on as outside quiet windows.
  void next() {
    clock->advance(std::chrono::seconds(4));
    tick();
  }
  // Passes 4 s apart for `span`.
  void run_for(std::chrono::seconds span) {
    for (auto t = std::chrono::seconds(0); t < span; t += std::chrono::seconds(4)) next();
  }
  // The tool's `set` calls, oldest first.
  std::vector<Call> sets() { return tool.calls("set"); }

  // Client mode connected to the online gateway, as after a connect some time ago.
  void connected_client(const FakeNode& gw = kOnlineGateway) {
    change_settings([&](Settings& s) {
      s.mode = Mode::kClient;
      s.gateway_id = gw.id;
      s.gateway_name = gw.host_name;
      s.want_connected = true;
    });
    use_exit_node(gw.id);
  }

  // Whether the monitor was woken since the last look (consumes the wake-up).
  bool woken() { return engine->monitor_wake.wait_until(*clock, clock->monotonic()); }

  // Until the running keep-awake thread has the system's answer, which it gets on its own;
  // false when none runs, or when it does not come within a generous bound.
  bool keep_awake_answered() {
    std::shared_ptr<KeepAwakeChannel> channel;
    {
      MutexLock lock(engine->keep_awake_mutex);
      if (!engine->keep_awake_sender) return false;
      channel = engine->keep_awake_sender->channel();
    }
    const auto bound = std::chrono::steady_clock::now() + 10s;
    UniqueLock lock(channel->mutex);
    while (!channel->answer) {
      if (channel->cv.wait_until(lock.get(), bound) == std::cv_status::timeout) break;
    }
    return channel->answer.has_value();
  }

  // Moves past the first 180 s after the Engine was built.
  void leave_start_window() { clock->advance(std::chrono::seconds(200)); }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<RecordingKeepAwake> keep_awake = std::make_shared<RecordingKeepAwake>();
  FakeTool tool;
  std::shared_ptr<Engine> engine;
};

// The settings page's patch as it sends it: its JSON text read, then applied.
inline Result<Settings> patch_settings(Engine& engine, const nlohmann::json& patch) {
  const Result<SettingsPatch> read = read_settings_patch(patch.dump());
  if (!read) return Error{read.error()};
  return apply_settings_patch(engine, *read);
}

}  // namespace tavilon::test
