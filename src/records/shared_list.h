// A list that copies of a record share: copying the Snapshot to publish it leaves its long
// lists (a large tailnet's devices) where they are. Reads see a const std::vector; a change
// replaces the whole list, so a copy handed to another thread never sees it move. That also
// lets a list keep its serialized text: publishing the same devices again reuses it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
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

  // What `make` writes for the items: the text where it is kept, and its size.
  struct Text {
    std::shared_ptr<const std::string> kept;  // null for a text too long to keep
    size_t size = 0;
  };

  // The first text of a list up to `keep_up_to` bytes is kept with it and handed out again when
  // the same `make` asks later: the items never change, so the text stays right while the list
  // lives, and it goes with the list, so a later list that happens to take the same memory
  // starts without one. Publishing the same devices again thus costs a copy, not a
  // serialization. Of a longer text only the size is kept, for the caller to write the items in
  // place into a buffer of that size. Any thread may call. The list's lock is held only to look
  // at or keep the text, never while `make` runs; two threads that miss at once both make it.
  Text text(TextMaker make, size_t keep_up_to) const {
    const auto made = [&] {
      auto text = std::make_shared<std::string>();
      make(items(), *text);
      return text;
    };
    if (!items_) {  // nothing worth keeping
      auto text = made();
      return {text, text->size()};
    }
    Shared& shared = *items_;
    {
      MutexLock lock(shared.mutex);
      if (shared.text_maker == make) return {shared.text, shared.text_size};
    }
    Text text{made(), 0};
    text.size = text.kept->size();
    if (text.size > keep_up_to) text.kept.reset();
    MutexLock lock(shared.mutex);
    if (!shared.text_maker) {
      shared.text = text.kept;
      shared.text_size = text.size;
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
    // Set once, with `text_maker`.
    std::shared_ptr<const std::string> text TV_GUARDED_BY(mutex);
    size_t text_size TV_GUARDED_BY(mutex) = 0;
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

// The list of what `make` gives for each of `sources`, in order; `shown` itself, and the text it
// keeps, where every item equals its own there. Each item is compared as it is made, so a list
// that has not changed is never held twice: a large tailnet's lists are most of what a pass
// holds.
template <typename T, typename Source, typename Make>
SharedList<T> same_or_made(const SharedList<T>& shown, const std::vector<Source>& sources,
                           Make make) {
  const std::vector<T>& old = shown.items();
  size_t same = 0;
  std::optional<T> first_new;
  if (old.size() == sources.size()) {
    for (; same < sources.size(); ++same) {
      T item = make(sources[same]);
      if (!(item == old[same])) {
        first_new = std::move(item);
        break;
      }
    }
    if (!first_new) return shown;
  }
  std::vector<T> made;
  made.reserve(sources.size());
  made.insert(made.end(), old.begin(), old.begin() + same);
  size_t next = same;
  if (first_new) {
    made.push_back(std::move(*first_new));
    ++next;
  }
  for (; next < sources.size(); ++next) made.push_back(make(sources[next]));
  return SharedList<T>(std::move(made));
}

}  // namespace tavilon
