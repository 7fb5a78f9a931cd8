/*
 * Converts HttpRequest and HttpResponse into the frame that passes between the program and its
 * helper, and back. Each encoder writes the fixed fields as one JSON object with JsonWriter, puts
 * the body's size in bodyBytes, then appends a newline and the body bytes unchanged. Each decoder
 * splits the text at the first newline and reads the object with read_record against a field table
 * whose order the switch cases follow. It then requires nothing after the object and accepts the
 * body only when its length equals bodyBytes. Enums travel as names, and a name's index in its
 * array is the enum value.
 */
#include "http/wire.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "json/record.h"
#include "json/writer.h"

namespace tavilon {
namespace {

using namespace std::string_view_literals;

// In the order of the enums.
constexpr std::array<std::string_view, 7> kFailureNames = {
    "none"sv, "refused"sv, "no-answer"sv, "redirect"sv, "body"sv, "too-large"sv, "file"sv};
// Indexed by the redirect setting's enum value when encoding; read_name maps a name back by its
// index, so these positions must stay in step with the enum.
constexpr std::array<std::string_view, 2> kRedirectNames = {"followed"sv, "hop-by-hop"sv};

// read_record is given this table, and the switch in decode_request handles field i as the i-th
// name here; its default case takes the last one, maxRefusalBody.
constexpr FieldTable<15> kRequestFields({"method"sv, "url"sv, "authorization"sv, "contentType"sv,
                                         "userAgent"sv, "timeoutMs"sv, "maxBody"sv, "redirects"sv,
                                         "readSuccessBody"sv, "caFile"sv, "extraCaPem"sv,
                                         "saveFolder"sv, "saveName"sv, "bodyBytes"sv,
                                         "maxRefusalBody"sv});

// Same pairing for decode_response: its default case is contentType, the eighth name.
constexpr FieldTable<8> kResponseFields({"failure"sv, "error"sv, "status"sv, "url"sv, "redirect"sv,
                                         "bodyBytes"sv, "bodyCut"sv, "contentType"sv});

// Closes the line and appends the body.
std::string framed(std::string line, std::string_view body) {
  // The newline ends the JSON line, and split_frame looks only for the first one, so the body
  // itself may hold newlines.
  line += '\n';
  line.append(body);
  return line;
}

// The record's line and the bytes after it.
struct Frame {
  std::string_view line;
  std::string_view body;
};

// A text with no newline fails; the body may be empty, as when the line is followed by its newline
// alone.
Result<Frame> split_frame(std::string_view text) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return Error{"no record line"};
  return Frame{text.substr(0, end), text.substr(end + 1)};
}

Result<void> check_body(const Frame& frame, uint64_t body_bytes) {
  // Exact size only: a body one byte short or long fails, e.g. bodyBytes 3 with 4 bytes after the
  // line gives "the body is 4 bytes, not 3".
  if (frame.body.size() != body_bytes) {
    return Error{"the body is " + std::to_string(frame.body.size()) + " bytes, not " +
                 std::to_string(body_bytes)};
  }
  return {};
}

// One of `names`, as the enum value at its index.
template <typename Enum, size_t N>
bool read_name(JsonReader& r, const std::array<std::string_view, N>& names, Enum* out) {
  std::string name;
  if (!r.read_string(&name)) return false;
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) {
      *out = static_cast<Enum>(i);
      return true;
    }
  }
  // A string that names no entry fails at the next value with the reader's line and column; a
  // value that is not a string fails inside read_string.
  return r.fail("unknown value `" + name + "`");
}

}  // namespace

// Writes every field on every call, empty ones included, then frames the body after the line.
std::string encode_request(const HttpRequest& request) {
  std::string line;
  JsonWriter w(line);
  w.begin_object();
  w.field("method", request.method);
  w.field("url", request.url);
  w.field("authorization", request.authorization);
  w.field("contentType", request.content_type);
  w.field("userAgent", request.user_agent);
  // The count goes out as a plain integer; decode_request rebuilds it with
  // std::chrono::milliseconds.
  w.field("timeoutMs", static_cast<int64_t>(request.timeout.count()));
  w.field("maxBody", request.max_body);
  w.field("redirects", kRedirectNames[static_cast<size_t>(request.redirects)]);
  w.field("readSuccessBody", request.read_success_body);
  w.field("caFile", request.ca_file);
  w.field("extraCaPem", request.extra_ca_pem);
  w.field("saveFolder", request.save_folder.string());
  w.field("saveName", request.save_name);
  w.field("bodyBytes", static_cast<uint64_t>(request.body.size()));
  w.field("maxRefusalBody", request.max_refusal_body);
  w.end_object();
  return framed(std::move(line), request.body);
}

Result<HttpRequest> decode_request(std::string_view text) {
  Result<Frame> frame = split_frame(text);
  if (!frame) return Error{frame.error()};
  JsonReader r(frame->line);
  HttpRequest request;
  // Fields that need converting are read into these locals first and set on the request only after
  // the line and the body have been checked.
  int64_t timeout_ms = 0;
  std::string save_folder;
  uint64_t body_bytes = 0;
  const bool ok = read_record(r, kRequestFields, "struct HttpRequest", [&](int i) {
    switch (i) {
      case 0:
        return r.read_string(&request.method);
      case 1:
        return r.read_string(&request.url);
      case 2:
        return r.read_string(&request.authorization);
      case 3:
        return r.read_string(&request.content_type);
      case 4:
        return r.read_string(&request.user_agent);
      case 5:
        return r.read_json_int(&timeout_ms);
      case 6:
        return r.read_json_uint(&request.max_body);
      case 7:
        return read_name(r, kRedirectNames, &request.redirects);
      case 8:
        return r.read_bool(&request.read_success_body);
      case 9:
        return r.read_string(&request.ca_file);
      case 10:
        return r.read_string(&request.extra_ca_pem);
      case 11:
        return r.read_string(&save_folder);
      case 12:
        return r.read_string(&request.save_name);
      case 13:
        return r.read_json_uint(&body_bytes);
      default:
        return r.read_json_uint(&request.max_refusal_body);
    }
  });
  // expect_end rejects anything after the object on the line; either failure returns the reader's
  // first message.
  if (!ok || !r.expect_end()) return Error{r.error()};
  // The body is checked against bodyBytes only after the line has parsed, so a broken line reports
  // its own error first.
  if (Result<void> body = check_body(*frame, body_bytes); !body) return Error{body.error()};
  request.timeout = std::chrono::milliseconds(timeout_ms);
  request.save_folder = save_folder;
  request.body = frame->body;
  return request;
}

std::string encode_response(const HttpResponse& response) {
  std::string line;
  JsonWriter w(line);
  w.begin_object();
  // The failure name is picked by enum value, so kFailureNames must list every value in enum
  // order.
  w.field("failure", kFailureNames[static_cast<size_t>(response.failure)]);
  w.field("error", response.error);
  w.field("status", static_cast<int64_t>(response.status));
  w.field("url", response.url);
  w.field("redirect", response.redirect);
  w.field("bodyBytes", static_cast<uint64_t>(response.body.size()));
  w.field("bodyCut", response.body_cut);
  w.field("contentType", response.content_type);
  w.end_object();
  return framed(std::move(line), response.body);
}

Result<HttpResponse> decode_response(std::string_view text) {
  Result<Frame> frame = split_frame(text);
  if (!frame) return Error{frame.error()};
  JsonReader r(frame->line);
  HttpResponse response;
  int64_t status = 0;
  uint64_t body_bytes = 0;
  const bool ok = read_record(r, kResponseFields, "struct HttpResponse", [&](int i) {
    switch (i) {
      case 0:
        return read_name(r, kFailureNames, &response.failure);
      case 1:
        return r.read_string(&response.error);
      case 2:
        return r.read_json_int(&status);
      case 3:
        return r.read_string(&response.url);
      case 4:
        return r.read_string(&response.redirect);
      case 5:
        return r.read_json_uint(&body_bytes);
      case 6:
        return r.read_bool(&response.body_cut);
      default:
        return r.read_string(&response.content_type);
    }
  });
  if (!ok || !r.expect_end()) return Error{r.error()};
  if (Result<void> body = check_body(*frame, body_bytes); !body) return Error{body.error()};
  response.status = static_cast<long>(status);
  response.body = frame->body;
  return response;
}

}  // namespace tavilon
