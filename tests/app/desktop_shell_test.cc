// The desktop shell between the engine's publishers and the page and the tray: a copy that
// reaches it after a newer one is dropped, and the page's own request counts as a copy the
// page has.
#include "app/desktop_shell.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "support/fake_tool.h"

namespace tavilon::test {
namespace {

// What reaches the page and the tray. Work for the main loop runs where it is posted, or,
// while held, waits until the test runs it, as the main loop would later.
class FakeDesktop final : public Desktop {
 public:
  Result<void> create_main_window(WindowOptions) override { return {}; }
  void show_main_window() override {}
  void present_main_window(Activation) override {}
  void hide_main_window() override {}
  void emit_to_page(std::string_view event, std::string payload_json) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (event == "snapshot") page_.push_back(std::move(payload_json));
  }
  Result<void> create_status_icon(StatusIconOptions) override { return {}; }
  void set_status_item_text(std::string id, std::string text) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_[id] = std::move(text);
  }
  void set_status_item_enabled(std::string id, bool enabled) override {
    std::lock_guard<std::mutex> lock(mu_);
    enabled_[id] = enabled;
  }
  void set_status_icon(std::vector<IconImage>) override {}
  void set_status_title(std::string) override {}
  Result<void> notify(std::string_view, std::string_view) override { return {}; }
  Result<NotificationId> notify_with_action(std::string_view, std::string_view,
                                            NotificationAction) override {
    return NotificationId{1};
  }
  void withdraw_notification(NotificationId) override {}
  Result<void> open_uri(const std::string&) override { return {}; }
  void save_dialog(std::string, std::string,
                   std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void post(std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (hold_) {
        held_.push_back(std::move(work));
        return;
      }
    }
    work();
  }
  int run() override { return 0; }
  void quit(int) override {}

  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  // Runs the held work in order and stops holding.
  void run_held() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = false;
      work.swap(held_);
    }
    for (auto& w : work) w();
  }
  std::vector<std::string> page() {
    std::lock_guard<std::mutex> lock(mu_);
    return page_;
  }
  std::string item(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return items_[id];
  }
  bool enabled(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return enabled_[id];
  }

 private:
  std::mutex mu_;
  bool hold_ = false;
  std::deque<std::function<void()>> held_;
  std::vector<std::string> page_;
  std::map<std::string, std::string> items_;
  std::map<std::string, bool> enabled_;
};

// Passes every call on, but once armed holds back the next copy sent to the page until
// released, so that publisher's sends (the page's, then the tray's) reach the shell after the
// sends of a publisher that changed the Snapshot later.
class HoldFirstSend final : public Shell {
 public:
  explicit HoldFirstSend(Shell& inner) : inner_(inner) {}

  Result<void> emit(std::string_view event, std::string payload_json) override {
    return inner_.emit(event, std::move(payload_json));
  }
  void emit_snapshot(uint64_t sequence, std::string json) override {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold = std::exchange(armed_, false);
    }
    if (hold) {
      holding_.set_value();
      released_.wait();
    }
    inner_.emit_snapshot(sequence, std::move(json));
  }
  void page_has_snapshot(uint64_t sequence) override { inner_.page_has_snapshot(sequence); }
  void update_tray(uint64_t sequence, const Snapshot& snapshot) override {
    inner_.update_tray(sequence, snapshot);
  }
  Result<void> notify(std::string_view title, std::string_view body) override {
    return inner_.notify(title, body);
  }
  void show_main_window() override { inner_.show_main_window(); }

  void arm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
  }
  void wait_until_holding() { holding_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  Shell& inner_;
  std::mutex mu_;
  bool armed_ = false;
  std::promise<void> holding_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class DesktopShellTest : public ::testing::Test {
 protected:
  DesktopShellTest() {
    desktop_shell.attach_tray(
        std::make_shared<TrayItems>(std::make_shared<DesktopTrayView>(desktop)));
  }

  std::shared_ptr<Engine> make_engine(std::shared_ptr<Shell> shell) {
    return build_engine({open_schema_store(dir.file("tavilon.db").string(), clock),
                         std::move(shell), clock, std::make_shared<FakeServices>(),
                         std::make_shared<RecordingKeepAwake>()});
  }

  // What the first pass publishes when Tailscale runs: its answer replaces the whole
  // TailscaleInfo.
  static void first_look(Engine& engine) {
    publish(engine, [](Snapshot& s) {
      s.tailscale = TailscaleInfo{};
      s.tailscale.installed = s.tailscale.running = true;
    });
  }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeDesktop desktop;
  DesktopShell desktop_shell{desktop, Autostart(dir.path().string(), "/nowhere/tavilon")};
};

// Two publishers change the Snapshot one after the other, but the first one's sends are held
// back until the second's are done: the page and the tray stay on the second.
TEST_F(DesktopShellTest, APublisherThatSendsLateLeavesTheNewerSnapshotShown) {
  HoldFirstSend holding(desktop_shell);
  auto engine = make_engine(std::shared_ptr<Shell>(&holding, [](Shell*) {}));
  (void)snapshot_for_page(*engine);  // the page has loaded
  first_look(*engine);

  holding.arm();
  std::thread first([&] { set_busy(*engine, "Connecting…"); });
  holding.wait_until_holding();
  set_busy(*engine, std::nullopt);
  holding.release();
  first.join();

  const std::string newest = snapshot_json(copy_snapshot(*engine));
  EXPECT_EQ(copy_snapshot(*engine).busy, std::nullopt);
  ASSERT_GE(desktop.page().size(), 1u);
  EXPECT_EQ(desktop.page().back(), newest);
  EXPECT_TRUE(desktop.enabled(kTrayToggle));  // not busy
}

// Copies still on their way to the main loop when the page asks for the Snapshot (after a
// reload, say) do not follow the reply; later ones do.
TEST_F(DesktopShellTest, CopiesOlderThanThePagesReplyAreNotSentAfterIt) {
  auto engine = make_engine(std::shared_ptr<Shell>(&desktop_shell, [](Shell*) {}));
  first_look(*engine);
  ASSERT_TRUE(snapshot_for_page(*engine).ok());
  desktop.hold();
  set_busy(*engine, "Connecting…");
  set_busy(*engine, std::nullopt);
  const std::string reply = snapshot_for_page(*engine).value();
  desktop.run_held();
  EXPECT_TRUE(desktop.page().empty());

  set_busy(*engine, "Disconnecting…");
  EXPECT_EQ(desktop.page(), std::vector<std::string>{snapshot_json(copy_snapshot(*engine))});
  EXPECT_NE(desktop.page().back(), reply);
}

}  // namespace
}  // namespace tavilon::test
