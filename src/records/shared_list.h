// A list that copies of a record share: copying the Snapshot to publish it leaves its long
// lists (a large tailnet's devices) where they are. Reads see a const std::vector; a change
// replaces the whole list, so a copy handed to another thread never sees it move. That also
// lets a list keep its serialized text: publishing the same devices again reuses it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "locks/thread_safety.h"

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

  const std::vector<T>& items() const { return items_ ? items_->items : empty_list(); }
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

  // Writes one text of the whole list (its JSON array, say).
  using TextMaker = void (*)(const std::vector<T>& items, std::string& out);

  // What `make` writes for the items. The first text of a list is kept with it and handed
  // out again when the same `make` asks later: the items never change, so the text stays
  // right while the list lives, and it goes with the list, so a later list that happens to take
  // the same memory starts without one. Publishing the same devices again thus costs a copy,
  // not a serialization. Any thread may call. The list's lock is held only to look at or keep
  // the text, never while `make` runs; two threads that miss at once both make it.
  std::shared_ptr<const std::string> text(TextMaker make) const {
    const auto made = [&] {
      auto text = std::make_shared<std::string>();
      make(items(), *text);
      return std::shared_ptr<const std::string>(std::move(text));
    };
    if (!items_) return made();  // nothing worth keeping
    Shared& shared = *items_;
    {
      MutexLock lock(shared.mutex);
      if (shared.text_maker == make) return shared.text;
    }
    std::shared_ptr<const std::string> text = made();
    MutexLock lock(shared.mutex);
    if (!shared.text) {
      shared.text = text;
      shared.text_maker = make;
    }
    return text;
  }

 private:
  // The items and the text kept with them; copies of the list share one.
  struct Shared {
    explicit Shared(std::vector<T> items) : items(std::move(items)) {}

    const std::vector<T> items;
    Mutex mutex;  // taken alone, never while making the text
    std::shared_ptr<const std::string> text TV_GUARDED_BY(mutex);  // set once
    TextMaker text_maker TV_GUARDED_BY(mutex) = nullptr;
  };

  static std::shared_ptr<Shared> share(std::vector<T> items) {
    if (items.empty()) return nullptr;
    return std::make_shared<Shared>(std::move(items));
  }
  static const std::vector<T>& empty_list() {
    static const std::vector<T> kEmpty;
    return kEmpty;
  }

  std::shared_ptr<Shared> items_;
};

}  // namespace tavilon
