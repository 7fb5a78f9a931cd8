// Several threads publish at once, some with new lists and some with the lists already there,
// so the text kept with a list is made and reused from many threads at the same time.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixture.h"

namespace tavilon::test {
namespace {

using PublishConcurrencyTest = EngineFixture;

std::vector<Device> devices(int thread, int step) {
  std::vector<Device> list(40);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].id =
        "n" + std::to_string(thread) + "-" + std::to_string(step) + "-" + std::to_string(i);
    list[i].rx_bytes = i;
  }
  return list;
}

std::vector<GatewayEntry> gateways(const std::string& id) {
  GatewayEntry g;
  g.id = id;
  return {g};
}

TEST_F(PublishConcurrencyTest, EveryEmittedTextIsTheFreshSerializationOfItsSnapshot) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 40;
  // Shared by all threads: the same list objects are published from several at once.
  const SharedList<Device> common = devices(-1, 0);
  const SharedList<GatewayEntry> common_gateways = gateways("g");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int step = 0; step < kSteps; ++step) {
        const std::string busy = std::to_string(t) + "/" + std::to_string(step);
        publish(*engine, [&](Snapshot& s) {
          s.busy = busy;  // names the publish, to pair its text with its tray copy
          switch ((t + step) % 5) {
            case 0:
              s.devices = devices(t, step);
              break;
            case 1:
              s.devices = common;
              s.gateways = common_gateways;
              break;
            case 2:
              s.devices.clear();
              break;
            case 3:
              s.gateways = gateways(busy);
              break;
            default:  // the lists stay, as when only the busy text changes
              break;
          }
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::map<std::string, Snapshot> published;
  for (const Snapshot& s : shell->trays()) published.emplace(*s.busy, s);
  // Each change has a number of its own, and the highest carries the state that stayed.
  std::map<uint64_t, Snapshot> by_number;
  const std::vector<Snapshot> trays = shell->trays();
  const std::vector<uint64_t> numbers = shell->tray_sequences();
  ASSERT_EQ(numbers.size(), trays.size());
  for (size_t i = 0; i < trays.size(); ++i) by_number.emplace(numbers[i], trays[i]);
  ASSERT_EQ(by_number.size(), trays.size());
  EXPECT_EQ(by_number.rbegin()->second, snap());
  const std::vector<std::string> texts = shell->payloads("snapshot");
  ASSERT_EQ(texts.size(), size_t{kThreads * kSteps});
  ASSERT_EQ(published.size(), texts.size());
  for (const std::string& text : texts) {
    const std::string busy = nlohmann::json::parse(text)["busy"].get<std::string>();
    ASSERT_TRUE(published.contains(busy));
    EXPECT_EQ(text, snapshot_json(published[busy])) << busy;
  }
}

}  // namespace
}  // namespace tavilon::test
