/*
 * Tests SharedList, whose copies share one item vector until one copy is changed; after that, only
 * the changed copy sees the change. It also checks that equality compares items, and that a copy
 * being read on one thread keeps its items while another thread reassigns the original. Finally it
 * checks same_or_made, which builds a list from sources and returns the shown list itself when
 * every made item equals the shown item at the same position.
 */
#include "records/shared_list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavilon {
namespace {

using Names = SharedList<std::string>;

TEST(SharedListTest, CopiesShareTheItemsAndChangesStayWithTheChangedCopy) {
  Names a = std::vector<std::string>{"nas", "office"};
  const Names b = a;
  // Comparing the addresses returned by items() proves that both copies hold one and the same
  // vector object.
  EXPECT_EQ(&a.items(), &b.items());  // the copy did not copy the list

  // Only a sees the push_back, because b still holds the two original items, so a must have moved
  // to a vector of its own before the change.
  a.push_back("laptop");
  EXPECT_EQ(a.items(), (std::vector<std::string>{"nas", "office", "laptop"}));
  EXPECT_EQ(b.items(), (std::vector<std::string>{"nas", "office"}));

  a = {"one"};
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 2u);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.front(), "nas");
}

TEST(SharedListTest, EqualityIsByItems) {
  const Names a = {"x", "y"};
  const Names b = {"x", "y"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Names{"x"});
  EXPECT_EQ(Names{}, Names(std::vector<std::string>{}));
}

// The reader walks copy while the writer reassigns current 100 times. seen must come out as 1000,
// so copy's items stay intact throughout.
TEST(SharedListTest, AReaderKeepsItsListWhileAnotherThreadReplacesTheOriginal) {
  Names current = std::vector<std::string>(1000, "device");
  const Names copy = current;
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) current = std::vector<std::string>(10, "other");
  });
  size_t seen = 0;
  for (const std::string& name : copy) seen += name == "device" ? 1 : 0;
  writer.join();
  EXPECT_EQ(seen, 1000u);
}

TEST(SharedListTest, SameOrMadeKeepsTheShownListWhereEveryItemIsTheSame) {
  struct Case {
    const char* what;
    std::vector<std::string> shown;
    std::vector<int> sources;
    std::vector<std::string> want;
    bool kept;  // the shown list itself
  };
  const std::vector<Case> cases = {
      {"the same", {"1", "2", "3"}, {1, 2, 3}, {"1", "2", "3"}, true},
      {"the first differs", {"1", "2", "3"}, {9, 2, 3}, {"9", "2", "3"}, false},
      {"one in the middle differs", {"1", "2", "3"}, {1, 9, 3}, {"1", "9", "3"}, false},
      {"the last differs", {"1", "2", "3"}, {1, 2, 9}, {"1", "2", "9"}, false},
      {"one more", {"1", "2"}, {1, 2, 3}, {"1", "2", "3"}, false},
      {"one fewer", {"1", "2", "3"}, {1, 2}, {"1", "2"}, false},
      {"none shown", {}, {1}, {"1"}, false},
      {"none now", {"1"}, {}, {}, false},
      {"none either", {}, {}, {}, true},
  };
  for (const Case& c : cases) {
    const Names shown = c.shown;
    size_t made = 0;
    // The maker runs once per source even when the shown list is returned, so made always equals
    // the number of sources.
    const Names got = same_or_made(shown, c.sources, [&](int n) {
      ++made;
      return std::to_string(n);
    });
    EXPECT_EQ(got.items(), c.want) << c.what;
    // kept is true only when the lengths match and every item is equal, which includes the case
    // where both lists are empty.
    EXPECT_EQ(&got.items() == &shown.items(), c.kept) << c.what;
    EXPECT_EQ(made, c.sources.size()) << c.what << ": each item made once";
  }
}

}  // namespace
}  // namespace tavilon
