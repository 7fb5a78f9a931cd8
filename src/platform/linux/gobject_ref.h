// One owned reference to a GLib object, given back when its holder goes, so that no path out of
// a function forgets an unref or gives one back twice.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace tavilon {

// How a T is referenced and given back: GObjects here; other reference-counted types of GLib
// libraries specialise it where they are used.
template <typename T>
struct RefCounting {
  static void ref(T* object) { g_object_ref(object); }
  static void unref(T* object) { g_object_unref(object); }
};

// Move-only; empty after a move or reset().
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over the reference the caller owns, as a function that returns a new object gives it.
  static GRef adopt(T* object) { return GRef(object); }
  // Takes a reference of its own, for an object that someone else owns.
  static GRef share(T* object) {
    if (object) RefCounting<T>::ref(object);
    return GRef(object);
  }

  ~GRef() { reset(); }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_) RefCounting<T>::unref(std::exchange(object_, nullptr));
  }

 private:
  explicit GRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// A string GLib handed over, copied and freed; null reads as empty.
inline std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace tavilon
