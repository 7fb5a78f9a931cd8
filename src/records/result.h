// A value or one plain sentence that explains why there is none. Rooms return these instead
// of throwing across their boundaries.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tavilon {

struct Error {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function returning Result<T> can return a plain T. The variant's alternative is
  // picked by position: slot 0 holds the value, slot 1 the error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when the result holds an error, so check ok() first.
  // The same holds for every accessor below.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // The rvalue overload moves the value out of a temporary result, as in read(...).value(),
  // instead of copying it.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Throws std::bad_variant_access on a success, since slot 1 is then empty.
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // Failure is kept in failed_, not in the text, so an Error with empty text still counts as
  // failed. A default-built result is a success whose error() is empty.
  Result(Error error) : error_(std::move(error.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace tavilon
