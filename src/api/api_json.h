// Strict reading of the API's JSON records: a repeated key, a wrong kind or anything but
// white space after the value fails; unknown keys are skipped. A record may also come as an
// array of its field values in declaration order.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavilon::api_json {

using Json = nlohmann::json;

std::optional<Json> parse(std::string_view text);

// One record's fields, found by name in an object or by position in an array.
class Record {
 public:
  // No record when the value is neither, or an array holds more than `field_count` values.
  static std::optional<Record> open(const Json& value, size_t field_count);
  // nullptr when the field is missing.
  const Json* field(size_t index, const char* name) const;

 private:
  explicit Record(const Json* value) : value_(value) {}
  const Json* value_;
};

// Each reader returns false when the value is of the wrong kind. A missing field leaves the
// default (empty text, false, empty list, or absent); null is accepted only by the optional
// readers, as absent.
bool read_text(const Json* value, std::string& out);
bool read_flag(const Json* value, bool& out);
bool read_text_list(const Json* value, std::vector<std::string>& out);
bool read_optional_text(const Json* value, std::optional<std::string>& out);
bool read_optional_flag(const Json* value, std::optional<bool>& out);
bool read_optional_text_list(const Json* value, std::optional<std::vector<std::string>>& out);

}  // namespace tavilon::api_json
