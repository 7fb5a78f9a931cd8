#include "commands/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include "http/curl_library.h"
#include "tailscale/child.h"

namespace tavilon {

namespace {

std::string fs_error(const std::filesystem::path& path, int error_number) {
  return fmt::format("{}: {}", path.string(), system_error_text(error_number));
}

std::string too_large(uint64_t max_bytes) {
  return fmt::format("the download is larger than {} bytes", max_bytes);
}

// The folder, created private when missing and made private when it is ours. A link in its
// place, or a folder of another user, is refused: the installer must not land where someone
// else can swap it.
Result<UniqueFd> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;  // a missing parent shows up as the mkdir error below
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Error{fs_error(folder, errno)};
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Error{fs_error(folder, errno)};
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Error{fs_error(folder, errno)};
  if (st.st_uid != ::geteuid()) {
    return Error{fmt::format("{}: the folder belongs to another user", folder.string())};
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return Error{fs_error(folder, errno)};
  }
  return dir;
}

// A new file of ours in `dir`, removed again unless kept.
class TempFile {
 public:
  static Result<TempFile> create(int dir, const std::filesystem::path& folder,
                                 const std::string& base) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = fmt::format(".{}.{:08x}", base, random());
      const int fd =
          ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return TempFile(dir, UniqueFd(fd), std::move(name));
      if (errno != EEXIST) return Error{fs_error(folder / name, errno)};
    }
    return Error{fs_error(folder / base, EEXIST)};
  }

  TempFile(TempFile&& other) noexcept
      : dir_(other.dir_), fd_(std::move(other.fd_)), name_(std::exchange(other.name_, "")) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Flushes, closes and renames the file to `name` in the same folder.
  Result<void> commit(const std::filesystem::path& folder, const std::string& name) {
    if (::fsync(fd_.get()) != 0) return Error{fs_error(folder / name_, errno)};
    if (::close(fd_.release()) != 0) return Error{fs_error(folder / name_, errno)};
    if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) {
      return Error{fs_error(folder / name, errno)};
    }
    name_.clear();
    return {};
  }

 private:
  TempFile(int dir, UniqueFd fd, std::string name)
      : dir_(dir), fd_(std::move(fd)), name_(std::move(name)) {}

  int dir_;
  UniqueFd fd_;
  std::string name_;
};

struct BodySink {
  int fd;
  std::filesystem::path path;
  uint64_t max_bytes;
  uint64_t written = 0;
  std::string error;  // why the body was refused, when it was
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t length = size * count;
  if (length > sink->max_bytes - sink->written) {
    sink->error = too_large(sink->max_bytes);
    return 0;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(sink->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->error = fs_error(sink->path, n < 0 ? errno : EIO);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  sink->written += length;
  return length;
}

// Streams the body of a GET of `request.url` into `sink`.
Result<void> fetch_into(const InstallerDownload& request, BodySink& sink) {
  const auto curl = CurlEasy::open();
  if (!curl.ok()) return Error{curl.error()};
  const CurlLibrary& lib = curl->lib();
  CURL* c = curl->get();
  char message[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An installer must not come over plain http by way of a redirect.
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!request.ca_file.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());

  const CURLcode rc = lib.easy_perform(c);
  long code = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_OK && code >= 200 && code <= 299) return {};
  if (!sink.error.empty()) return Error{sink.error};
  if (rc == CURLE_FILESIZE_EXCEEDED) return Error{too_large(request.max_bytes)};
  if (rc == CURLE_OK || rc == CURLE_HTTP_RETURNED_ERROR) {
    return Error{fmt::format("Download failed ({})", http_status_text(code))};
  }
  return Error{message[0] != '\0' ? std::string(message) : std::string(lib.easy_strerror(rc))};
}

}  // namespace

std::filesystem::path default_download_folder() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return temp / "Tavilon";
}

Result<std::filesystem::path> download_installer(const InstallerDownload& request) {
  Result<UniqueFd> dir = open_private_folder(request.folder);
  if (!dir) return Error{dir.error()};
  Result<TempFile> file = TempFile::create(dir->get(), request.folder, request.file_name);
  if (!file) return Error{file.error()};
  BodySink sink{file->fd(), request.folder / request.file_name, request.max_bytes, 0, ""};
  if (Result<void> fetched = fetch_into(request, sink); !fetched) return Error{fetched.error()};
  if (Result<void> kept = file->commit(request.folder, request.file_name); !kept) {
    return Error{kept.error()};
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
