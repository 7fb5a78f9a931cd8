// Start-up: what building the Engine reads, and the keyring asked beside it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

class SetupTest : public EngineFixture {
 protected:
  // A second Engine on a database of its own, built with the fixture's services.
  std::shared_ptr<Engine> build_second() {
    auto opened = Store::open(dir.file("second.db").string());
    EXPECT_TRUE(opened.ok());
    EXPECT_TRUE((*opened)->run_schema().ok());
    return build_engine({std::move(*opened), shell, clock, services, keep_awake});
  }

  // Until the shell has had `count` tray updates; false when that does not happen within a
  // generous bound.
  bool wait_trays(size_t count) {
    for (int i = 0; i < 10000 && shell->trays().size() < count; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return shell->trays().size() >= count;
  }
};

TEST_F(SetupTest, TheKeyringIsAskedBesideTheStartAndATokenIsPublishedWhenItAnswers) {
  services->set_token("tskey-api-x");
  // The keyring answers only when the test lets it, and says where it was asked from.
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  std::atomic<bool> building = false;
  std::atomic<bool> asked_while_building = false;
  std::atomic<int> asked = 0;
  services->on_next_token_load([&] {
    asked_while_building = building.load();
    ++asked;
    std::unique_lock<std::mutex> lock(mu);
    // Bounded, so a start that waits for the keyring fails here instead of hanging.
    cv.wait_for(lock, 30s, [&] { return answer; });
  });

  // Building ends before the question starts: its thread may ask at once.
  building = true;
  auto second = build_second();
  building = false;
  ask_for_api_key(second);

  EXPECT_FALSE(asked_while_building);
  EXPECT_FALSE(copy_snapshot(*second).has_api_key);
  EXPECT_TRUE(shell->trays().empty());
  {
    std::lock_guard<std::mutex> lock(mu);
    answer = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_trays(1));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(shell->trays()[0].has_api_key);
  EXPECT_TRUE(copy_snapshot(*second).has_api_key);
  // The fixture's own Engine was not touched.
  EXPECT_FALSE(snap().has_api_key);
}

}  // namespace
}  // namespace tavilon::test
