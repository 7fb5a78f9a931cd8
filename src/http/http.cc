#include "http/http.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/wire.h"
#include "json/writer.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

// What the helper may take beyond the request's own time-out, to start and to end: the
// helper's own time-out is the one that counts, this only ends a helper that hangs.
constexpr std::chrono::seconds kHelperMargin{10};
// The answer's line: a status, three addresses, a sentence.
constexpr uint64_t kMaxAnswerLine = 64 * 1024;

// Names the request by its address, as an answer would: a caller's sentence shows it.
HttpResponse failed(const HttpRequest& request, HttpFailure failure, std::string error) {
  HttpResponse response;
  response.failure = failure;
  response.error = std::move(error);
  response.url = request.url;
  return response;
}

// Why the helper at `program` did not start: what is wrong with the file where it is there,
// else the system's reason.
std::string start_failure(const std::filesystem::path& program, const std::string& reason) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(program, error);
  std::string what = reason;
  if (status.type() != std::filesystem::file_type::not_found && !error) {
    if (!std::filesystem::is_regular_file(status)) {
      what = "it is not a file";
    } else if (!is_runnable_file(program)) {
      what = "it is not executable";
    }
  }
  return "could not start the HTTP helper " + program.string() + ": " + what;
}

// Anything else could split the header or smuggle another one in.
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

// The texts travel as JSON strings, which would quietly repair them.
bool texts_are_utf8(const HttpRequest& r) {
  for (const std::string_view text :
       {std::string_view(r.method), std::string_view(r.url), std::string_view(r.ca_file),
        std::string_view(r.extra_ca_pem), std::string_view(r.save_folder.native()),
        std::string_view(r.save_name)}) {
    if (!is_valid_utf8(text)) return false;
  }
  return true;
}

}  // namespace

HttpResponse http_fetch(const HttpRequest& request, const std::filesystem::path& helper) {
  if (!printable_ascii(request.authorization) || !printable_ascii(request.content_type) ||
      !printable_ascii(request.user_agent)) {
    return failed(request, HttpFailure::kRefused,
                  "a header holds a character outside printable ASCII");
  }
  if (!texts_are_utf8(request)) {
    return failed(request, HttpFailure::kRefused, "the request holds text that is not UTF-8");
  }
  const std::filesystem::path program = helper.empty() ? default_fetch_helper() : helper;
  // A refusal's body is never saved: the helper drops it.
  const uint64_t body_room =
      request.save_folder.empty() ? std::max(request.max_body, request.max_refusal_body) : 0;
  const uint64_t max_output = std::min(body_room, UINT64_MAX - kMaxAnswerLine) + kMaxAnswerLine;
  ChildRun run = run_child(program, {}, encode_request(request), request.timeout + kHelperMargin,
                           static_cast<size_t>(max_output));
  switch (run.end) {
    case ChildRun::End::kExited:
      break;
    case ChildRun::End::kNotStarted:
      return failed(request, HttpFailure::kRefused, start_failure(program, run.error));
    case ChildRun::End::kTimedOut:
      return failed(request, HttpFailure::kNoAnswer, "the HTTP helper did not end within its time");
    case ChildRun::End::kTooMuchOutput:
      return failed(request, HttpFailure::kNoAnswer,
                    "the HTTP helper's answer is larger than allowed");
    case ChildRun::End::kOutOfMemory:
      return failed(request, HttpFailure::kNoAnswer,
                    "there was not enough memory for the HTTP helper's answer");
    case ChildRun::End::kFailed:
      return failed(request, HttpFailure::kNoAnswer, run.error);
  }
  // A whole answer counts even from a helper that then failed to exit cleanly.
  Result<HttpResponse> response = decode_response(run.stdout_bytes);
  if (!response) {
    // The reader's message may quote what the helper wrote.
    return failed(request, HttpFailure::kNoAnswer,
                  "the HTTP helper gave no answer (exit code " + std::to_string(run.exit_code) +
                      ": " + readable_excerpt(response.error()) + ")");
  }
  response->error = readable_excerpt(response->error);
  return std::move(response).value();
}

std::filesystem::path default_fetch_helper() {
  std::error_code ignored;  // no link: the folder is empty and the helper is not found
  return fetch_helper_for(std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path());
}

std::filesystem::path fetch_helper_for(const std::filesystem::path& program_folder) {
  const std::filesystem::path beside = program_folder / kFetchHelperName;
  const std::filesystem::path installed =
      (program_folder / TAVILON_FETCH_HELPER_DIR / kFetchHelperName).lexically_normal();
  for (const std::filesystem::path& place : {beside, installed}) {
    if (is_runnable_file(place)) return place;
  }
  // Neither can run: the one that is there, so the failure to start it says what is wrong.
  std::error_code error;
  return std::filesystem::exists(beside, error) ? beside : installed;
}

std::optional<std::string_view> http_reason(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [known, reason] : kReasons) {
    if (known == status) return reason;
  }
  return std::nullopt;
}

}  // namespace tavilon
