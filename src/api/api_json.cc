#include "api/api_json.h"

#include <set>

namespace tavilon::api_json {

std::optional<Json> parse(std::string_view text) {
  // The parser keeps the last of two equal keys; the callback notices the repeat instead.
  std::vector<std::set<std::string>> open_objects;
  bool repeated_key = false;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated_key = true;
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated_key) return std::nullopt;
  return value;
}

std::optional<Record> Record::open(const Json& value, size_t field_count) {
  if (value.is_object()) return Record(&value);
  if (value.is_array() && value.size() <= field_count) return Record(&value);
  return std::nullopt;
}

const Json* Record::field(size_t index, const char* name) const {
  if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
  const auto it = value_->find(name);
  return it == value_->end() ? nullptr : &*it;
}

bool read_text(const Json* value, std::string& out) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_flag(const Json* value, bool& out) {
  if (value == nullptr) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool read_text_list(const Json* value, std::vector<std::string>& out) {
  if (value == nullptr) return true;
  if (!value->is_array()) return false;
  std::vector<std::string> list;
  list.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return true;
}

bool read_optional_text(const Json* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  std::string text;
  if (!read_text(value, text)) return false;
  out = std::move(text);
  return true;
}

bool read_optional_flag(const Json* value, std::optional<bool>& out) {
  if (value == nullptr || value->is_null()) return true;
  bool flag = false;
  if (!read_flag(value, flag)) return false;
  out = flag;
  return true;
}

bool read_optional_text_list(const Json* value, std::optional<std::vector<std::string>>& out) {
  if (value == nullptr || value->is_null()) return true;
  std::vector<std::string> list;
  if (!read_text_list(value, list)) return false;
  out = std::move(list);
  return true;
}

}  // namespace tavilon::api_json
