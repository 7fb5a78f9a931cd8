#include "commands/download.h"

#include <fmt/format.h>

#include <system_error>

#include "http/http.h"

namespace tavilon {

std::filesystem::path default_download_folder() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return temp / "Tavilon";
}

Result<std::filesystem::path> download_installer(const InstallerDownload& request) {
  HttpRequest get;
  get.url = request.url;
  get.timeout = request.timeout;
  get.max_body = request.max_bytes;
  // An installer must not come over plain http by way of a redirect.
  get.redirects = Redirects::kByLibcurl;
  get.ca_file = request.ca_file;
  get.save_folder = request.folder;
  get.save_name = request.file_name;
  const HttpResponse response = http_fetch(get, request.fetch_helper);
  if (response.failure != HttpFailure::kNone) return Error{response.error};
  if (response.status < 200 || response.status > 299) {
    return Error{fmt::format("Download failed ({})", http_status_text(response.status))};
  }
  return request.folder / request.file_name;
}

std::string http_status_text(long code) {
  struct Reason {
    long code;
    const char* phrase;
  };
  static constexpr Reason kReasons[] = {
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
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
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
      {511, "Network Authentication Required"},
  };
  for (const Reason& r : kReasons) {
    if (r.code == code) return fmt::format("{} {}", code, r.phrase);
  }
  return fmt::format("{}", code);
}

}  // namespace tavilon
