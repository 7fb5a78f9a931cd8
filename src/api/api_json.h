// Reading the API's answers. Records follow the one rule of json/record.h (a key a record
// reads given twice fails; other keys are skipped with their values, whatever they hold); a
// record may also come as an array of its field values in declaration order; a wrong kind
// anywhere, or anything but white space around the body, fails the whole answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"

namespace tavilon::api_json {

// {"devices":[...]}: every device, or none when one of them (or the body) does not read.
std::optional<std::vector<ApiDevice>> read_device_list(std::string_view body);
// {"advertisedRoutes":[...],"enabledRoutes":[...]}.
std::optional<Routes> read_routes(std::string_view body);
// The "message" text of an error answer; none when the body is no such record.
std::optional<std::string> read_error_message(std::string_view body);

}  // namespace tavilon::api_json
