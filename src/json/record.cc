/*
 * Reads optional strings, string lists and optional bools through JsonReader. Each optional reader
 * checks for `null` first, which resets the output and consumes the null; otherwise it engages the
 * output before reading, so a failed read leaves the optional engaged.
 */
#include "json/record.h"

namespace tavilon {

bool read_optional_string(JsonReader& r, std::optional<std::string>* out) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  return r.read_string(&out->emplace());
}

bool read_string_list(JsonReader& r, std::vector<std::string>* out) {
  if (!r.begin_array()) return false;
  // Cleared only after the array has opened, so a value that is not an array leaves `out` as it
  // was.
  out->clear();
  // The lists read are short (addresses, routes, tags); one allocation usually holds them.
  out->reserve(4);
  while (r.next_element()) {
    if (!r.read_string(&out->emplace_back())) return false;
  }
  return r.ok();
}

bool read_optional_string_list(JsonReader& r, std::optional<std::vector<std::string>>* out) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  return read_string_list(r, &out->emplace());
}

bool read_optional_bool(JsonReader& r, std::optional<bool>* out) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  bool value;
  if (!r.read_bool(&value)) return false;
  *out = value;
  return true;
}

}  // namespace tavilon
