#include "http/transfer.h"

#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/saved_file.h"

namespace tavilon {
namespace {

// As a common HTTP client follows them.
constexpr long kMaxRedirects = 10;

bool is_success(long status) { return status >= 200 && status <= 299; }

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" in lower case with the default port filled in, or empty text when the
// address does not parse as an absolute URL.
std::string origin_of(const std::string& address) {
  CURLU* url = curl_url();
  if (url == nullptr) return "";
  std::string origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = fmt::format("{}://{}:{}", scheme, host, port);
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  return origin;
}

std::string too_large(const HttpRequest& request) {
  return fmt::format("the {} is larger than {} bytes",
                     request.save_folder.empty() ? "answer" : "download", request.max_body);
}

// Sets options and keeps the first one libcurl (or the gate) did not take.
class Options {
 public:
  Options(CURL* curl, const OptionGate& gate) : curl_(curl), gate_(gate) {}

  template <typename T>
  void set(CURLoption option, T value) {
    if (!refused_.empty()) return;
    const CURLcode code =
        gate_ && !gate_(option) ? CURLE_UNKNOWN_OPTION : curl_easy_setopt(curl_, option, value);
    if (code == CURLE_OK) return;
    const curl_easyoption* known = curl_easy_option_by_id(option);
    refused_ = fmt::format("the HTTP library did not take CURLOPT_{} ({})",
                           known != nullptr ? std::string(known->name) : std::to_string(option),
                           curl_easy_strerror(code));
  }

  // Empty when every option was taken.
  const std::string& refused() const { return refused_; }

 private:
  CURL* curl_;
  const OptionGate& gate_;
  std::string refused_;
};

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool add(const std::string& line) {
    curl_slist* const longer = curl_slist_append(list_, line.c_str());
    if (longer == nullptr) return false;
    list_ = longer;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What becomes of the body of the answer whose head came last.
enum class BodyUse {
  kKeep,  // into the answer's body, or the file
  kSkip,  // read and thrown away
  kStop,  // not wanted: the transfer ends here and the answer is complete enough
};

// One transfer's state, shared with libcurl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  SavedFile* file = nullptr;  // saving: where a success body goes

  bool head_done = false;
  bool location_seen = false;
  BodyUse use = BodyUse::kKeep;
  long status = 0;
  std::string body;
  uint64_t written = 0;
  bool too_large = false;  // the body passed the cap
  bool body_cut = false;   // a refusal's body reached its bound and was not read on
  std::string content_type;
  std::string file_error;  // why the body could not be written
};

BodyUse body_use(const Exchange& x) {
  const HttpRequest& r = *x.request;
  // A redirect's body is read to its end: libcurl notes where the redirect points (or goes
  // there) only after a transfer that ended well.
  if (is_followed_redirect(x.status) && x.location_seen) return BodyUse::kSkip;
  if (is_success(x.status)) {
    return x.file != nullptr || r.read_success_body ? BodyUse::kKeep : BodyUse::kStop;
  }
  return x.file != nullptr ? BodyUse::kStop : BodyUse::kKeep;
}

// A Content-Type value's media type in lower case, without its parameters; empty when it is
// longer than any real one or holds anything but printable ASCII.
std::string media_type(std::string_view value) {
  constexpr size_t kMostMediaType = 128;
  value = value.substr(0, value.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.size() > kMostMediaType) return "";
  std::string type;
  for (const char c : value) {
    if (c <= ' ' || c > '~') return "";
    type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return type;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {  // not an interim 1xx head
      x.head_done = true;
      x.status = status;
      x.use = body_use(x);
    }
  } else if (line.starts_with("HTTP/")) {
    x.location_seen = false;
    x.content_type.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    x.location_seen = true;
  } else if (line.size() > 13 && strncasecmp(line.data(), "content-type:", 13) == 0) {
    x.content_type = media_type(line.substr(13));
  }
  return size * count;
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (x.use == BodyUse::kStop) return 0;
  if (x.use == BodyUse::kSkip) return length;
  if (!is_success(x.status)) {
    // A refusal is shown by its start: past its bound the transfer ends, unread.
    const uint64_t room = x.request->max_refusal_body - x.written;
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(length, room));
    x.body.append(data, kept);
    x.written += kept;
    if (kept == length) return length;
    x.body_cut = true;
    return 0;
  }
  if (length > x.request->max_body - x.written) {
    x.too_large = true;
    return 0;
  }
  if (x.file != nullptr) {
    if (!write_all(x.file->fd(), data, length)) {
      x.file_error = file_error_text(x.file->path(), errno);
      return 0;
    }
  } else {
    x.body.append(data, length);
  }
  x.written += length;
  return length;
}

// What changes from one hop of a request to the next.
struct Hop {
  std::string url;
  std::string method;
  bool with_body = false;  // the request's body, and its type
  bool with_authorization = false;
};

bool make_headers(const HttpRequest& r, const Hop& hop, HeaderList& headers) {
  if (hop.with_authorization && !headers.add("Authorization: " + r.authorization)) return false;
  if (hop.with_body) {
    if (!r.content_type.empty() && !headers.add("Content-Type: " + r.content_type)) return false;
    if (!headers.add("Expect:")) return false;  // no 100-continue round trip
  }
  return true;
}

// The one set-up every request gets.
void set_up(Options& o, const HttpRequest& r, const Hop& hop, std::chrono::milliseconds left,
            Exchange& x, const HeaderList& headers, char* error_buffer) {
  o.set(CURLOPT_ERRORBUFFER, error_buffer);
  o.set(CURLOPT_URL, hop.url.c_str());
  o.set(CURLOPT_NOSIGNAL, 1L);
  o.set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  o.set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.set(CURLOPT_PATH_AS_IS, 1L);
  if (!r.user_agent.empty()) o.set(CURLOPT_USERAGENT, r.user_agent.c_str());
  if (r.redirects == Redirects::kByLibcurl) {
    o.set(CURLOPT_FOLLOWLOCATION, 1L);
    o.set(CURLOPT_MAXREDIRS, kMaxRedirects);
    o.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    o.set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!r.ca_file.empty()) o.set(CURLOPT_CAINFO, r.ca_file.c_str());
  curl_blob ca_blob{const_cast<char*>(r.extra_ca_pem.data()), r.extra_ca_pem.size(),
                    CURL_BLOB_COPY};
  if (!r.extra_ca_pem.empty()) o.set(CURLOPT_CAINFO_BLOB, &ca_blob);
  // Refused early by its announced length; the body callback holds the cap either way.
  if (x.file != nullptr) {
    o.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
  }
  if (hop.method == "GET") {
    o.set(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "POST") {
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    o.set(CURLOPT_COPYPOSTFIELDS, r.body.c_str());
  } else {
    o.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  o.set(CURLOPT_HTTPHEADER, headers.get());
  o.set(CURLOPT_HEADERFUNCTION, on_header);
  o.set(CURLOPT_HEADERDATA, &x);
  o.set(CURLOPT_WRITEFUNCTION, on_body);
  o.set(CURLOPT_WRITEDATA, &x);
}

HttpResponse failed(HttpFailure failure, std::string error) {
  HttpResponse response;
  response.failure = failure;
  response.error = std::move(error);
  return response;
}

HttpResponse refused(std::string error) { return failed(HttpFailure::kRefused, std::move(error)); }

// What one transfer came to.
HttpResponse outcome(CURL* curl, CURLcode code, const HttpRequest& request, Exchange& x,
                     const char* error_buffer) {
  const std::string said = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return refused(said);
  if (code == CURLE_TOO_MANY_REDIRECTS) return failed(HttpFailure::kRedirect, said);
  HttpResponse response;
  if (x.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.failure = HttpFailure::kTooLarge;
    response.error = too_large(request);
    return response;
  }
  if (!x.file_error.empty()) return failed(HttpFailure::kFile, x.file_error);
  const bool stopped = code == CURLE_WRITE_ERROR && (x.use == BodyUse::kStop || x.body_cut);
  if (code != CURLE_OK && !stopped && !x.head_done) return failed(HttpFailure::kNoAnswer, said);
  response.status = x.status;
  if (code != CURLE_OK && !stopped) {
    response.failure = HttpFailure::kBody;
    response.error = said;
    return response;
  }
  response.body = std::move(x.body);
  response.body_cut = x.body_cut;
  response.content_type = std::move(x.content_type);
  return response;
}

}  // namespace

HttpResponse perform_request(const HttpRequest& request, const OptionGate& gate) {
  using Clock = std::chrono::steady_clock;
  const std::string home = origin_of(request.url);
  if (home.empty()) return refused("the address does not parse: " + request.url);
  if (request.method != "GET" && request.method != "POST" && request.method != "DELETE") {
    return refused("no such method: " + request.method);
  }
  if (!request.authorization.empty() && request.redirects == Redirects::kByLibcurl) {
    return refused("an authorization goes only with redirects followed hop by hop");
  }

  // Saving: the folder and the file first, so a folder that cannot be used sends nothing.
  std::optional<UniqueFd> folder;
  std::optional<SavedFile> file;
  if (!request.save_folder.empty()) {
    Result<UniqueFd> opened = open_private_folder(request.save_folder);
    if (!opened) return failed(HttpFailure::kFile, opened.error());
    folder = std::move(opened).value();
    Result<SavedFile> made =
        SavedFile::create(folder->get(), request.save_folder, request.save_name);
    if (!made) return failed(HttpFailure::kFile, made.error());
    file.emplace(std::move(made).value());
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return refused(curl_easy_strerror(CURLE_FAILED_INIT));
  const Clock::time_point deadline = Clock::now() + request.timeout;
  Hop hop{request.url, request.method, request.method == "POST", !request.authorization.empty()};
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      HttpResponse late =
          failed(HttpFailure::kNoAnswer, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      late.url = hop.url;
      return late;
    }
    // A reset keeps the connections, so the next hop may reuse one.
    curl_easy_reset(curl.get());
    HeaderList headers;
    if (!make_headers(request, hop, headers)) return refused("the headers could not be made");
    Exchange x;
    x.curl = curl.get();
    x.request = &request;
    x.file = file ? &*file : nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Options options(curl.get(), gate);
    set_up(options, request, hop, left, x, headers, error_buffer);
    if (!options.refused().empty()) return refused(options.refused());

    const CURLcode code = curl_easy_perform(curl.get());
    HttpResponse response = outcome(curl.get(), code, request, x, error_buffer);
    response.url = hop.url;
    char* location = nullptr;
    if (response.failure == HttpFailure::kNone && request.redirects == Redirects::kHopByHop &&
        is_followed_redirect(response.status) &&
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      const std::string next = location;
      const std::string next_origin = origin_of(next);
      if (redirects == kMaxRedirects || !next_origin.starts_with("https://")) {
        response.failure = HttpFailure::kRedirect;
        response.error = "the redirect is not followed: " + next;
        response.redirect = next;
        return response;
      }
      if (response.status != 307 && response.status != 308) {
        hop.method = "GET";
        hop.with_body = false;
      }
      hop.with_authorization = !request.authorization.empty() && next_origin == home;
      hop.url = next;
      continue;
    }
    if (response.failure == HttpFailure::kNone && file && is_success(response.status)) {
      if (Result<void> kept = file->commit(); !kept)
        return failed(HttpFailure::kFile, kept.error());
    }
    return response;
  }
}

}  // namespace tavilon
