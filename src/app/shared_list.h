// A list that copies of a record share: copying the Snapshot to publish it leaves its long
// lists (a large tailnet's devices) where they are. Reads see a const std::vector; a change
// replaces the whole list, so a copy handed to another thread never sees it move.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace tavilon {

template <typename T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(std::vector<T> items) : items_(share(std::move(items))) {}  // NOLINT: a list
  SharedList(std::initializer_list<T> items) : items_(share(std::vector<T>(items))) {}

  SharedList& operator=(std::vector<T> items) {
    items_ = share(std::move(items));
    return *this;
  }

  SharedList& operator=(std::initializer_list<T> items) {
    items_ = share(std::vector<T>(items));
    return *this;
  }

  const std::vector<T>& items() const { return items_ ? *items_ : empty_list(); }
  operator const std::vector<T>&() const { return items(); }  // NOLINT: reads as the vector

  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }
  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const T& operator[](size_t i) const { return items()[i]; }
  const T& front() const { return items().front(); }
  const T& back() const { return items().back(); }

  void clear() { items_.reset(); }
  // Copies the list: for building small lists, not for the hot path.
  void push_back(T item) {
    std::vector<T> grown = items();
    grown.push_back(std::move(item));
    items_ = share(std::move(grown));
  }

  bool operator==(const SharedList& other) const {
    return items_ == other.items_ || items() == other.items();
  }

 private:
  static std::shared_ptr<const std::vector<T>> share(std::vector<T> items) {
    if (items.empty()) return nullptr;
    return std::make_shared<const std::vector<T>>(std::move(items));
  }
  static const std::vector<T>& empty_list() {
    static const std::vector<T> kEmpty;
    return kEmpty;
  }

  std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace tavilon
