#include "tailscale/output_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

}  // namespace
}  // namespace tavilon
