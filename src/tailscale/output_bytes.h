// The bytes a child printed on one of its outputs, held as they come.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tavilon {

// Bytes up to this many are held on the heap; more move to a mapping of their own. The status
// of a tailnet of a thousand peers is about 1.5 MB.
inline constexpr size_t kHeapOutputBytes = size_t{4} << 20;

// Bytes that grow where they are held, from nothing, geometrically: on the heap while few, so
// a run reuses the memory the last one left there (fresh pages cost a fault each, and far more
// on a virtual machine); past kHeapOutputBytes in a mapping of their own that mremap grows, so
// growing never copies what is held nor touches a page before a byte reaches it, and letting
// go of them gives the memory back to the system at once. Nothing is set aside before bytes
// come.
class OutputBytes {
 public:
  OutputBytes() = default;
  // Outputs made in one piece (a test's) hold a copy of it.
  OutputBytes(std::string_view text) { append(text); }    // NOLINT(google-explicit-constructor)
  OutputBytes(const std::string& text) { append(text); }  // NOLINT(google-explicit-constructor)
  OutputBytes(const char* text) { append(text); }         // NOLINT(google-explicit-constructor)
  OutputBytes(const OutputBytes& other) { append(other.view()); }
  OutputBytes(OutputBytes&& other) noexcept;
  OutputBytes& operator=(OutputBytes other) noexcept;
  ~OutputBytes();

  // Adds `bytes` at the end. Throws std::bad_alloc when the memory cannot be had (a heap or an
  // address space at its limit); what was held stays as it was.
  void append(std::string_view bytes);

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t find(char c, size_t from = 0) const { return view().find(c, from); }
  // The memory held for the bytes, used or not.
  size_t capacity() const { return room_; }
  // In a mapping of its own rather than on the heap.
  bool mapped() const { return mapped_; }

  std::string take_string() &&;

  // Gives the memory of the whole pages of bytes [from, to) back to the system where the bytes
  // are in a mapping of their own, for a reader that is done with them: they read as zeros
  // after it. Bytes on the heap stay as they are.
  void give_back(size_t from, size_t to);

 private:
  void grow(size_t need);
  void move_to_mapping(size_t room);

  char* data_ = nullptr;  // a heap block, or the mapping
  size_t size_ = 0;
  size_t room_ = 0;  // the block's or the mapping's length
  bool mapped_ = false;
};

bool operator==(const OutputBytes& bytes, std::string_view text);
std::ostream& operator<<(std::ostream& out, const OutputBytes& bytes);

}  // namespace tavilon
