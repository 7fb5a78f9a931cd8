#include "tailscale/output_bytes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "numbered_lines.h"

namespace tavilon {
namespace {

// The bytes appended, in pieces of `piece` bytes, from numbered lines.
OutputBytes appended(const std::string& text, size_t piece) {
  OutputBytes bytes;
  for (size_t at = 0; at < text.size(); at += piece) bytes.append(text.substr(at, piece));
  return bytes;
}

// Bytes stay whole and in order whether they stay on the heap, move to a mapping as they pass
// its bound (in one piece or many) or grow there, and through copies and moves.
TEST(OutputBytesTest, KeepsEveryByteOnTheHeapAndInItsMapping) {
  const struct {
    const char* why;
    size_t size;
    size_t piece;
    bool mapped;
  } cases[] = {
      {"nothing", 0, 1, false},
      {"a few bytes", 10, 3, false},
      {"up to the heap's bound", kHeapOutputBytes, 65536, false},
      {"one byte past it", kHeapOutputBytes + 1, 65536, true},
      {"past it in one piece", kHeapOutputBytes + 5, kHeapOutputBytes + 5, true},
      {"grown in its mapping many times", 5 * kHeapOutputBytes + 7, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = test::numbered_lines(c.size);
    OutputBytes bytes = appended(text, c.piece);
    EXPECT_EQ(bytes.mapped(), c.mapped);
    EXPECT_TRUE(bytes == text);

    const OutputBytes copy = bytes;
    EXPECT_TRUE(copy == text);
    OutputBytes moved = std::move(bytes);
    EXPECT_TRUE(moved == text);
    EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move): moved from, and empty
    moved.append("end");
    EXPECT_TRUE(moved == text + "end");
    EXPECT_TRUE(std::move(moved).take_string() == text + "end");
  }
}

// Of `bytes` in its mapping, the pages in memory, one flag a page.
std::vector<bool> resident_pages(const OutputBytes& bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags((bytes.size() + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<char*>(bytes.data()), bytes.size(), flags.data()), 0);
  std::vector<bool> resident;
  for (const unsigned char flag : flags) resident.push_back((flag & 1) != 0);
  return resident;
}

// A reader done with the bytes before a place gives their memory back: the whole pages within
// the range, where the bytes have a mapping of their own; the bytes around them stay.
TEST(OutputBytesTest, GivesBackTheWholePagesOfARangeInItsMapping) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const std::string text = test::numbered_lines(kHeapOutputBytes + 10 * page + 5);
  OutputBytes mapped = appended(text, 65536);
  ASSERT_TRUE(mapped.mapped());
  const size_t from = page + 7;    // inside the second page
  const size_t to = 5 * page + 3;  // inside the sixth
  mapped.give_back(from, to);
  const std::vector<bool> resident = resident_pages(mapped);
  for (size_t i = 0; i < resident.size(); ++i) {
    EXPECT_EQ(resident[i], i < 2 || i >= 5) << "page " << i;
  }
  EXPECT_EQ(mapped.view().substr(0, 2 * page), std::string_view(text).substr(0, 2 * page));
  EXPECT_EQ(mapped.view().substr(5 * page), std::string_view(text).substr(5 * page));
  EXPECT_EQ(mapped.size(), text.size());

  // On the heap nothing goes: the heap keeps its own pages.
  const std::string small = test::numbered_lines(10 * page);
  OutputBytes on_heap = appended(small, 65536);
  ASSERT_FALSE(on_heap.mapped());
  on_heap.give_back(0, small.size());
  EXPECT_TRUE(on_heap == small);
}

}  // namespace
}  // namespace tavilon
