/*
 * Downloads the installer through http_fetch into the folder and file name the request gives, and
 * turns HTTP status codes into the short text used in error messages.
 */
#include "commands/download.h"

#include <fmt/format.h>

#include <system_error>

#include "http/http.h"

namespace tavilon {

std::filesystem::path default_download_folder() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  // With no usable temporary folder the result falls back to "/tmp/Tavilon".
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
  // Transport and file failures return the client's own text before the status is looked at.
  if (response.failure != HttpFailure::kNone) return Error{response.error};
  // Any status outside 200–299, such as 404, is an error, e.g. "Download failed (404 Not Found)".
  if (response.status < 200 || response.status > 299) {
    return Error{fmt::format("Download failed ({})", http_status_text(response.status))};
  }
  // The saved path is rebuilt from the request rather than read from the response.
  return request.folder / request.file_name;
}

std::string http_status_text(long code) {
  if (const std::optional<std::string_view> reason = http_reason(code)) {
    return fmt::format("{} {}", code, *reason);
  }
  // A code that http_reason does not know is given as the number alone.
  return fmt::format("{}", code);
}

}  // namespace tavilon
