// What the engine says and shows when the database takes no change: the change is refused with
// why, and the page keeps showing what is stored.
#include <sqlite3.h>

#include <functional>
#include <string>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

// How a database comes to take no change.
struct Refusal {
  const char* name;
  // Opens the Engine's store on `path`, which a first store made, so that it refuses writes;
  // returns the uri to open.
  std::function<std::string(const std::string& path)> make;
  // The words the refusal is given in.
  std::function<std::string(const std::string& path)> words;
};

class StoreFailureTest : public EngineFixture, public ::testing::WithParamInterface<Refusal> {
 protected:
  StoreFailureTest() {
    connected_client();
    tick();
    settle();
    const std::string path = dir.file("tavilon.db").string();
    auto opened = Store::open(
        GetParam().make(path),
        StoreOptions{std::chrono::milliseconds(20), [this] { return clock->wall_unix_ms(); }});
    if (!opened) throw std::runtime_error(opened.error());
    engine->db = std::move(*opened);
    words = GetParam().words(path);
  }
  ~StoreFailureTest() override { sqlite3_close(holder); }

  // Another program inside a write transaction.
  std::string hold_lock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    return path;
  }

  sqlite3* holder = nullptr;
  std::string words;
};

TEST_P(StoreFailureTest, APatchNotStoredIsRefusedAndNotShown) {
  const Settings before = stored();
  const Result<Settings> patched = patch_settings(*engine, {{"notifications", false}});
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(patched.error(), "Couldn't save the setting: " + words + ".");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(snap().settings, before);
  ASSERT_FALSE(shell->trays().empty());
  EXPECT_TRUE(shell->trays().back().settings.notifications);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StoreFailureTest,
    ::testing::Values(Refusal{
        "ReadOnly", [](const std::string& path) { return "file:" + path + "?mode=ro"; },
        [](const std::string&) { return "attempt to write a readonly database"; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavilon::test
