// The monitor ticking as fast as it can while operations run from several threads at once.
#include <atomic>
#include <future>
#include <random>
#include <string_view>
#include <thread>
#include <variant>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

class ConcurrencyTest : public EngineFixture {
 protected:
  void start_monitor() {
    monitor_ = std::thread([this] { monitor_loop(*engine, [this] { return running_.load(); }); });
  }
  void stop_monitor() {
    running_ = false;
    engine->monitor_wake.notify();
    monitor_.join();
  }

  std::atomic<bool> running_{true};
  std::thread monitor_;
};

TEST_F(ConcurrencyTest, OperationsAndTicksInterleaveSafely) {
  start_monitor();
  constexpr int kThreads = 4;
  constexpr int kOpsPerThread = 6;
  std::atomic<int> replies{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      for (int i = 0; i < kOpsPerThread; ++i) {
        switch (random() % 6) {
          case 0:
            (void)connect_gateway(*engine, std::string(kOnlineGateway.id));
            break;
          case 1:
            (void)connect_gateway(*engine, std::string(kDirectGateway.id));
            break;
          case 2:
            (void)leave_gateway(*engine);
            break;
          case 3:
            (void)begin_hosting(*engine);
            break;
          case 4:
            (void)end_hosting(*engine);
            break;
          default:
            (void)patch_settings(
                *engine, {{"notifications", random() % 2 == 0}, {"allowLan", random() % 2 == 0}});
            break;
        }
        ++replies;
        (void)copy_snapshot(*engine);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(replies, kThreads * kOpsPerThread);

  // The last operations decide what is stored, and ticks that follow keep it.
  ASSERT_TRUE(end_hosting(*engine).ok());
  ASSERT_TRUE(connect_gateway(*engine, std::string(kDirectGateway.id)).ok());
  ASSERT_TRUE(patch_settings(*engine, {{"notifications", false}, {"keepAwake", false}}).ok());
  ASSERT_TRUE(leave_gateway(*engine).ok());
  for (int i = 0; i < 3; ++i) engine->monitor_wake.notify();
  stop_monitor();
  tick();
  tick();

  const Settings s = stored();
  EXPECT_FALSE(s.want_connected);
  EXPECT_FALSE(s.want_hosting);
  EXPECT_EQ(s.gateway_id, kDirectGateway.id);
  EXPECT_FALSE(s.notifications);
  EXPECT_FALSE(s.keep_awake);
  EXPECT_EQ(snap().settings, s);
  EXPECT_EQ(snap().client.state, ClientState::kDisconnected);
  EXPECT_EQ(snap().busy, std::nullopt);
  EXPECT_EQ(engine->op_lock.queued(), 0u);
  EXPECT_FALSE(keep_awake_held(*engine));
  EXPECT_TRUE(keep_awake->wait_held(0));
}

TEST_F(ConcurrencyTest, PatchesAndTicksNeverLoseAChange) {
  start_monitor();
  std::vector<std::thread> patchers;
  const char* keys[] = {"notifications", "allowLan", "autoConnect", "checkPublicIp"};
  for (const char* key : keys) {
    patchers.emplace_back([&, key] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(patch_settings(*engine, {{key, i % 2 == 1}}).ok());
      }
    });
  }
  for (std::thread& p : patchers) p.join();
  stop_monitor();
  // Each key's last patch turned it off.
  const Settings s = stored();
  EXPECT_FALSE(s.notifications);
  EXPECT_FALSE(s.allow_lan);
  EXPECT_FALSE(s.auto_connect);
  EXPECT_FALSE(s.check_public_ip);
  EXPECT_EQ(snap().settings, s);
}

// A switch flipped while a pass holds op_lock inside a slow call returns without waiting for
// the pass, and neither the switch nor the pass's own change is lost.
TEST_F(ConcurrencyTest, PatchDoesNotWaitForAPassInsideASlowCall) {
  change_settings([](Settings& s) { s.mode = Mode::kClient; });
  tick();
  use_exit_node(kOnlineGateway.id);  // chosen outside: the pass adopts it
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  services->on_next_network_read([&] {
    entered.set_value();
    released.wait();
  });
  std::thread pass([&] { tick(); });
  entered.get_future().wait();
  auto patch = std::async(std::launch::async, [&] {
    return patch_settings(*engine, {{"notifications", false}});
  });
  // Only a bound for the failure: a patch waiting for op_lock never returns here.
  const bool returned = patch.wait_for(30s) == std::future_status::ready;
  release.set_value();
  pass.join();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(patch.get().ok());
  const Settings s = stored();
  EXPECT_FALSE(s.notifications);
  EXPECT_EQ(s.gateway_id, kOnlineGateway.id);
  EXPECT_TRUE(s.want_connected);
  EXPECT_EQ(snap().settings, s);
}

// While connected, "Local network access" off, whose set call is slow, then on while that call
// runs: the last flip is stored, the tool gets both calls in the order of the flips, and it
// ends in the state that is stored.
TEST_F(ConcurrencyTest, TwoFlipsOfASwitchDuringASlowSetKeepTheLast) {
  connected_client();
  tailnet([](Json& s) { s["prefs"]["exit-node-allow-lan-access"] = true; });
  tick();
  ASSERT_EQ(snap().client.state, ClientState::kConnected);
  ASSERT_TRUE(sets().empty());
  tool.knob("set", {{"delay_ms", 600}, {"times", 1}});

  auto off = std::async(std::launch::async, [&] {
    return patch_settings(*engine, {{"allowLan", false}});
  });
  while (sets().empty()) std::this_thread::yield();  // the first set runs
  const Result<Settings> on = patch_settings(*engine, {{"allowLan", true}});
  ASSERT_TRUE(off.get().ok());
  ASSERT_TRUE(on.ok()) << on.error();

  EXPECT_EQ(sets(), (std::vector<Call>{{"set", "--exit-node-allow-lan-access=false"},
                                       {"set", "--exit-node-allow-lan-access=true"}}));
  EXPECT_TRUE(on->allow_lan);
  EXPECT_TRUE(stored().allow_lan);
  EXPECT_TRUE(snap().settings.allow_lan);
  tool.reload();
  EXPECT_EQ(tool.state()["prefs"]["exit-node-allow-lan-access"], true);
}

// A switch that runs no tool call does not wait for a patch that may (holding its turn here).
TEST_F(ConcurrencyTest, APatchWithoutAToolCallDoesNotWaitForOneWithIt) {
  engine->patch_turn.lock();
  auto patch = std::async(std::launch::async, [&] {
    return patch_settings(*engine, {{"notifications", false}, {"keepAwake", false}});
  });
  // Only a bound for the failure: a patch waiting for the turn never returns here.
  const bool returned = patch.wait_for(30s) == std::future_status::ready;
  engine->patch_turn.unlock();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(patch.get().ok());
  EXPECT_FALSE(stored().notifications);
}

// "Local network access" may be carried to Tailscale, so its patch waits for the turn (held
// here), whatever key the settings table gives it: the patch names it by that row's key.
TEST_F(ConcurrencyTest, ALocalNetworkAccessPatchWaitsForTheTurn) {
  std::string_view key;
  for (const SettingRow& row : kSettingRows) {
    const auto* member = std::get_if<bool Settings::*>(&row.member);
    if (member && *member == &Settings::allow_lan) key = row.key;
  }
  ASSERT_FALSE(key.empty());
  engine->patch_turn.lock();
  auto patch = std::async(std::launch::async, [&] {
    return patch_settings(*engine, {{std::string(key), false}});
  });
  // Only a bound for the failure: a patch that takes no turn returns at once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (engine->patch_turn.queued() < 2 && std::chrono::steady_clock::now() < deadline &&
         patch.wait_for(1ms) != std::future_status::ready) {
  }
  const bool waited = engine->patch_turn.queued() == 2;
  engine->patch_turn.unlock();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(patch.get().ok());
  EXPECT_FALSE(stored().allow_lan);
}

// A notification service that does not answer: a pass that notifies ends as usual, a connect
// right after takes op_lock at once, and so does the next pass; their notifications are shown
// in order once the service answers.
TEST_F(ConcurrencyTest, NeitherPassesNorOperationsWaitForTheNotificationService) {
  tailnet([](Json& s) { s["self"]["KeyExpiry"] = "2026-03-04T12:00:00Z"; });
  shell->hold_notifications();
  auto pass = std::async(std::launch::async, [&] { tick(); });
  // Only bounds for the failure: a pass or a connect that waits for the service (or for a pass
  // that does) returns only when the hold is released.
  const bool pass_ended = pass.wait_for(30s) == std::future_status::ready;
  const bool service_asked = shell->wait_for_held_notification();
  auto connect = std::async(
      std::launch::async, [&] { return connect_gateway(*engine, std::string(kOnlineGateway.id)); });
  const bool connect_ended = connect.wait_for(30s) == std::future_status::ready;
  auto second_pass = std::async(std::launch::async, [&] { next(); });
  const bool second_pass_ended = second_pass.wait_for(30s) == std::future_status::ready;
  shell->release_notifications();
  pass.get();
  second_pass.get();
  EXPECT_TRUE(pass_ended);
  EXPECT_TRUE(service_asked);
  EXPECT_TRUE(connect_ended);
  EXPECT_TRUE(second_pass_ended);
  const Result<void> connected = connect.get();
  EXPECT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(notes(),
            (std::vector<Notification>{
                {"Tailscale sign-in expires soon",
                 "This device's sign-in expires in 3 day(s). Sign in again to stay connected."},
                {"Connected", "Your internet traffic now goes through gateway-frankfurt."}}));
}

struct WaitingCase {
  const char* name;
  size_t sent_while_held;  // after the one the service holds
  size_t dropped;          // the oldest of those
};

class NoticeSenderTest : public ::testing::TestWithParam<WaitingCase> {};

// While the service holds one notification, the ones sent after it wait in order, the newest
// kNoticesWaiting of them: a service that never answers keeps no more than these.
TEST_P(NoticeSenderTest, WhileTheServiceDoesNotAnswerTheNewestWaitInOrder) {
  auto shell = std::make_shared<RecordingShell>();
  shell->hold_notifications();
  NoticeSender sender;
  sender.send(shell, "held", "0");
  const bool service_asked = shell->wait_for_held_notification();
  std::vector<Notification> expected{{"held", "0"}};
  for (size_t i = 1; i <= GetParam().sent_while_held; ++i) {
    sender.send(shell, "waiting", std::to_string(i));
    if (i > GetParam().dropped) expected.push_back({"waiting", std::to_string(i)});
  }
  shell->release_notifications();
  EXPECT_TRUE(service_asked);
  EXPECT_TRUE(sender.wait_sent(30s));
  EXPECT_EQ(shell->notes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Notifications, NoticeSenderTest,
                         ::testing::Values(WaitingCase{"as_many_as_wait", kNoticesWaiting, 0},
                                           WaitingCase{"five_more", kNoticesWaiting + 5, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavilon::test
