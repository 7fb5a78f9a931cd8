#include "tailscale/output_bytes.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

namespace tavilon {
namespace {

size_t page_size() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t page_rounded(size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

// The whole pages of a heap block about to be freed go back to the system first. Freed, the
// block joins the heap's free memory, and a thread's own heap keeps what lies at its end
// however it is asked to give memory back; a large output's block would stay there.
void give_back_pages(char* block, size_t size) {
  const uintptr_t start = page_rounded(reinterpret_cast<uintptr_t>(block));
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) / page_size() * page_size();
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

}  // namespace

OutputBytes::OutputBytes(OutputBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

OutputBytes& OutputBytes::operator=(OutputBytes other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(room_, other.room_);
  std::swap(mapped_, other.mapped_);
  return *this;
}

OutputBytes::~OutputBytes() {
  if (mapped_) {
    ::munmap(data_, room_);
  } else {
    std::free(data_);
  }
}

void OutputBytes::append(std::string_view bytes) {
  if (bytes.size() > room_ - size_) grow(size_ + bytes.size());
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void OutputBytes::grow(size_t need) {
  if (need > SIZE_MAX / 4) throw std::bad_alloc();
  const size_t room = std::max(need, 2 * room_);
  if (mapped_) {
    const size_t rounded = page_rounded(room);
    // Moves the pages where there is no room to grow in place: no byte is copied.
    void* const grown = ::mremap(data_, room_, rounded, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    room_ = rounded;
  } else if (need <= kHeapOutputBytes) {
    // Grows in place where the heap has room after the block, which a growing block soon has.
    const size_t heap_room = std::min(room, kHeapOutputBytes);
    void* const grown = std::realloc(data_, heap_room);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    room_ = heap_room;
  } else {
    move_to_mapping(room);
  }
}

void OutputBytes::move_to_mapping(size_t room) {
  const size_t rounded = page_rounded(room);
  void* const mapping =
      ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(mapping, data_, size_);
  give_back_pages(data_, room_);
  std::free(data_);
  // The heap's free memory goes back now, before the rest of a large answer comes: the room
  // the bytes left, and what the last large answer's reading left free there (its status, let
  // go of), would otherwise stand beside the whole answer.
  ::malloc_trim(0);
  data_ = static_cast<char*>(mapping);
  room_ = rounded;
  mapped_ = true;
}

void OutputBytes::give_back(size_t from, size_t to) {
  to = std::min(to, size_);
  if (mapped_ && from < to) give_back_pages(data_ + from, to - from);
}

std::string OutputBytes::take_string() && {
  std::string text(view());
  *this = OutputBytes();
  return text;
}

bool operator==(const OutputBytes& bytes, std::string_view text) { return bytes.view() == text; }

std::ostream& operator<<(std::ostream& out, const OutputBytes& bytes) {
  return out << bytes.view();
}

}  // namespace tavilon
