// Reading records with JsonReader: value readers for the field kinds, and the object / array
// forms of a record. Strict about kinds, lenient about keys. Every reader of outside JSON
// reads its records here, so they share one rule for keys: a key the record reads may occur
// once; a key it does not read is skipped with its value, which only has to be well-formed
// (so a repeat inside a skipped value, or of an unread key, is no fault).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace tavilon {

// The field names of one record, found by length first so unknown keys cost little.
template <size_t N>
class FieldTable {
 public:
  static_assert(N <= 64);
  static constexpr size_t kMaxKey = 32;

  constexpr explicit FieldTable(const std::array<std::string_view, N>& names) : names_(names) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i].size() < kMaxKey) by_size_[names[i].size()] |= uint64_t{1} << i;
    }
  }

  // The field's index, or -1.
  int find(std::string_view key) const {
    if (key.size() >= kMaxKey) return -1;
    for (uint64_t m = by_size_[key.size()]; m != 0; m &= m - 1) {
      const int i = __builtin_ctzll(m);
      if (same_bytes(names_[i], key)) return i;
    }
    return -1;
  }

  std::string_view name(int i) const { return names_[i]; }

 private:
  // Names are short: a plain loop beats a call to memcmp.
  static bool same_bytes(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 public:
  static constexpr size_t size() { return N; }

 private:
  std::array<std::string_view, N> names_;
  std::array<uint64_t, kMaxKey> by_size_{};
};

// Reads a record: an object whose known keys go to read_field(index) (unknown ones skipped,
// a known one twice fails), or an array of the fields in order (missing trailing ones keep
// their defaults, one too many fails). Anything else fails naming `record`.
// `unknown_key(key)` sees each key the record does not read before its value is skipped;
// false fails the record as a duplicate.
template <size_t N, typename ReadField, typename UnknownKey>
bool read_record(JsonReader& r, const FieldTable<N>& fields, std::string_view record,
                 ReadField&& read_field, UnknownKey&& unknown_key) {
  switch (r.peek()) {
    case JsonReader::Kind::kObject: {
      r.begin_object();
      uint64_t seen = 0;
      std::string_view key;
      while (r.next_key(&key)) {
        const int i = fields.find(key);
        if (i < 0) {
          if (!unknown_key(key)) return r.fail("duplicate field `" + std::string(key) + "`");
          if (!r.skip_value()) return false;
          continue;
        }
        if (seen & (uint64_t{1} << i)) {
          return r.fail("duplicate field `" + std::string(fields.name(i)) + "`");
        }
        seen |= uint64_t{1} << i;
        if (!read_field(i)) return false;
      }
      return r.ok();
    }
    case JsonReader::Kind::kArray: {
      r.begin_array();
      size_t i = 0;
      while (r.next_element()) {
        if (i == N) {
          return r.fail("invalid length " + std::to_string(N + 1) + ", expected " +
                        std::string(record) + " with " + std::to_string(N) + " elements");
        }
        if (!read_field(static_cast<int>(i++))) return false;
      }
      return r.ok();
    }
    default:
      return r.fail_type(record);
  }
}

template <size_t N, typename ReadField>
bool read_record(JsonReader& r, const FieldTable<N>& fields, std::string_view record,
                 ReadField&& read_field) {
  return read_record(r, fields, record, read_field, [](std::string_view) { return true; });
}

// `null` gives none; a record gives it.
template <typename T, typename ReadRecord>
bool read_optional_record(JsonReader& r, std::optional<T>* out, ReadRecord&& read) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  return read(r, &out->emplace());
}

// A JSON object of values (records, numbers...) each read by `read`; a key given twice keeps
// its later value. `null` gives none. `admit(key)` sees each key before its member is kept, so
// a reader bounds the map's count and its keys' lengths; it fails the reader and returns false
// to stop the read.
template <typename T, typename Admit, typename ReadRecord>
bool read_record_map(JsonReader& r, std::optional<std::map<std::string, T>>* out, Admit&& admit,
                     ReadRecord&& read) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  if (!r.begin_object()) return false;
  auto& map = out->emplace();
  std::string_view key;
  while (r.next_key(&key)) {
    if (!admit(key)) return false;
    // The tool writes its maps sorted, so the end is usually the right place.
    const size_t before = map.size();
    auto it = map.try_emplace(map.end(), std::string(key));
    if (map.size() == before) it->second = T{};
    if (!read(r, &it->second)) return false;
  }
  return r.ok();
}

// `null` gives none; otherwise the value must be a string.
bool read_optional_string(JsonReader& r, std::optional<std::string>* out);
// An array of strings only.
bool read_string_list(JsonReader& r, std::vector<std::string>* out);
// `null` gives none; otherwise an array of strings only.
bool read_optional_string_list(JsonReader& r, std::optional<std::vector<std::string>>* out);
// `true`, `false`, or `null` for none.
bool read_optional_bool(JsonReader& r, std::optional<bool>* out);

}  // namespace tavilon
