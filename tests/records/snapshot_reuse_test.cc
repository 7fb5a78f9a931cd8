// Publishing reuses the text of the devices and gateways lists it wrote before; the text must
// stay what a fresh serialization gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/shared_list.h"
#include "records/snapshot.h"

namespace tavilon {
namespace {

// The string already holds "prefix " (7 characters) before serializing, and those 7 are cut off
// afterwards. A writer that assumes out starts empty, or that counts offsets from zero, would not
// match snapshot_json.
std::string reused(const Snapshot& s) {
  std::string out = "prefix ";  // the text lands after what the caller already has
  serialize_snapshot_reusing_lists(s, out);
  return out.substr(7);
}

// Differs from every other `n`, escapes included, in the same amount of memory.
std::vector<Device> devices(int n, size_t count = 3) {
  // Ids embed both n and i, so lists built with different n never compare equal. The name holds a
  // quote, a newline, a byte that is not valid UTF-8 and a non-ASCII letter, so escaping is
  // exercised.
  std::vector<Device> list;
  for (size_t i = 0; i < count; ++i) {
    Device d;
    d.id = "node-" + std::to_string(n) + "-" + std::to_string(i);
    d.name = "office \"pc\"\n\xff é";
    // online alternates with the parity of n + i. rx_bytes is n * 1000 + i, so n = 2 and i = 1
    // give 2001.
    d.online = (n + i) % 2 == 0;
    d.rx_bytes = static_cast<uint64_t>(n) * 1000 + i;
    // Only the first device gets last_seen, so the rest serialize it as null.
    if (i == 0) d.last_seen = "2026-03-01T10:00:00Z";
    list.push_back(d);
  }
  return list;
}

std::vector<GatewayEntry> gateways(int n) {
  return {{"g" + std::to_string(n), "box", "box.tail.ts.net", "linux", "100.64.0.1", true,
           n % 2 == 1, std::nullopt, "Oslo"}};
}

// Each step changes the same Snapshot and builds on the state the earlier steps left. Every step
// is compared with a fresh serialization twice, and the second write checks any text that the
// first write kept.
TEST(SnapshotReuse, SameTextAsAFreshSerializationAcrossASequenceOfPublishes) {
  const SharedList<Device> kept = devices(1);
  // Some 6 MB of text: written in place each time rather than kept.
  const SharedList<Device> long_list = devices(7, 24000);
  struct Step {
    const char* what;
    std::function<void(Snapshot&)> change;
  };
  const std::vector<Step> steps = {
      {"both lists empty", [](Snapshot&) {}},
      {"lists set",
       [&](Snapshot& s) {
         s.devices = kept;
         s.gateways = gateways(1);
       }},
      {"nothing changed", [](Snapshot&) {}},
      {"busy text, lists stay", [](Snapshot& s) { s.busy = "Connecting…"; }},
      {"stamp and state, lists stay",
       [](Snapshot& s) {
         s.updated_at = 1772359200123;
         s.client.state = ClientState::kConnected;
       }},
      {"an equal list, a new object", [](Snapshot& s) { s.devices = devices(1); }},
      {"a different list", [](Snapshot& s) { s.devices = devices(2); }},
      {"one more device", [](Snapshot& s) { s.devices.push_back(devices(5, 1).front()); }},
      {"a shorter list", [](Snapshot& s) { s.devices = devices(3, 1); }},
      {"gateways replaced", [](Snapshot& s) { s.gateways = gateways(2); }},
      {"devices emptied", [](Snapshot& s) { s.devices.clear(); }},
      {"gateways emptied", [](Snapshot& s) { s.gateways = std::vector<GatewayEntry>{}; }},
      {"the first list back", [&](Snapshot& s) { s.devices = kept; }},
      {"a list too long to keep its text",
       [&](Snapshot& s) {
         s.devices = long_list;
         // 5 << 20 is 5,242,880 bytes. Passing it puts this list in the too-long case that the
         // step's name describes.
         EXPECT_GT(snapshot_json(s).size(), size_t{5} << 20);
       }},
      {"the long list stays, busy text changed", [](Snapshot& s) { s.busy = "Connecting…"; }},
      {"gateways changed beside it", [](Snapshot& s) { s.gateways = gateways(3); }},
      {"lists swapped between snapshots",
       [&](Snapshot& s) {
         // other shares s's device list but has different busy text, so text kept for the list
         // must not carry any of the surrounding snapshot.
         Snapshot other;
         other.devices = s.devices;
         other.busy = "other";
         EXPECT_EQ(reused(other), snapshot_json(other));
         s.devices = devices(4);
       }},
  };
  // A single snapshot lives across all steps, so text kept from earlier publishes is in play at
  // every comparison.
  Snapshot s;
  for (const Step& step : steps) {
    step.change(s);
    EXPECT_EQ(reused(s), snapshot_json(s)) << step.what;
    EXPECT_EQ(reused(s), snapshot_json(s)) << step.what << ", written twice";
  }
}

TEST(SnapshotReuse, AListFreedAndAnotherMadeInItsPlaceGetsItsOwnText) {
  // Same sizes each round, so the allocator is free to hand out the freed memory again.
  for (int round = 0; round < 50; ++round) {
    Snapshot s;
    s.devices = devices(round);
    s.gateways = gateways(round);
    ASSERT_EQ(reused(s), snapshot_json(s)) << "round " << round;
  }
}

TEST(SharedListText, KeptPerListAndPerMakerAndNeverForAnEmptyList) {
  using Names = SharedList<std::string>;
  // made is static so the lambdas can count without capturing anything.
  static int made = 0;
  const auto joined = [](const std::vector<std::string>& items, std::string& out) {
    ++made;
    for (const std::string& item : items) out += item + ",";
  };
  const auto counted = [](const std::vector<std::string>& items, std::string& out) {
    out += "[" + std::to_string(items.size()) + "]";
  };
  // The helper dereferences kept, so it only suits lists whose text fits the limit of 100.
  const auto text = [](const Names& list, Names::TextMaker make) {
    return ">" + *list.text(make, 100).kept;
  };

  const Names a = {"nas", "pc"};
  EXPECT_EQ(text(a, joined), ">nas,pc,");
  const Names copy = a;
  EXPECT_EQ(text(copy, joined), ">nas,pc,");
  // The copy reuses the text made for a, so the maker ran just once.
  EXPECT_EQ(made, 1) << "a copy shares the kept text";

  EXPECT_EQ(text(a, counted), ">[2]") << "another maker never gets the kept text";
  EXPECT_EQ(text(a, joined), ">nas,pc,");
  EXPECT_EQ(made, 1);

  // An equal but separate list makes its own text, and made rises to 2.
  EXPECT_EQ(text(Names{"nas", "pc"}, joined), ">nas,pc,");
  EXPECT_EQ(made, 2) << "an equal list is another list";

  const Names empty;
  EXPECT_EQ(text(empty, joined), ">");
  EXPECT_EQ(text(empty, joined), ">");
  // Each ask on the empty list runs the maker and keeps nothing, so made goes from 2 to 4.
  EXPECT_EQ(made, 4);

  // Too long to keep: only its size is kept, and the list is not written again to learn it.
  const Names long_list = {"nas", "pc"};
  for (int ask = 0; ask < 2; ++ask) {
    // "nas,pc," is 7 characters and the limit is 6, so kept is null and size is 7. Across both
    // asks the maker runs only once, taking made from 4 to 5.
    const Names::Text t = long_list.text(joined, 6);
    EXPECT_EQ(t.kept, nullptr) << "ask " << ask;
    EXPECT_EQ(t.size, 7u) << "ask " << ask;
  }
  EXPECT_EQ(made, 5);
  const Names at_limit = {"nas", "pc"};
  // With a limit of 7 and a size of 7 the text is kept, so the limit is inclusive.
  EXPECT_EQ(*at_limit.text(joined, 7).kept, "nas,pc,") << "a text at the limit is kept";
}

}  // namespace
}  // namespace tavilon
