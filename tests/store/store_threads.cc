// Many threads share the one connection, as the monitor, commands and the tray do.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_fixture.h"

namespace tavilon {
namespace {

// Eight threads each run fifty mixed rounds of event inserts, settings writes and reads, queries
// and sessions on one Store.
TEST_F(StoreTest, ThreadsShareTheConnection) {
  auto opened = Store::open(db_path(), StoreOptions{});
  ASSERT_TRUE(opened.ok());
  Store& store = **opened;
  ASSERT_TRUE(store.run_schema().ok());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        store.insert_event("info", "t" + std::to_string(t));
        Settings s;
        s.gateway_name = std::to_string(t);
        (void)store.write_settings(s);
        (void)store.load_settings();
        (void)store.query_events(5);
        // Rounds 0, 10, 20, 30 and 40 open and close a session; odd threads use "host" and even
        // ones "client", so four threads interleave on each name.
        if (i % 10 == 0) {
          store.begin_session(t % 2 ? "host" : "client", "x");
          store.end_session(t % 2 ? "host" : "client");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every insert must land: 8 × 50 = 400 events, and the check expects -1 to return them all.
  EXPECT_EQ(store.query_events(-1).size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(store.load_settings().gateway_name.has_value());
}

}  // namespace
}  // namespace tavilon
