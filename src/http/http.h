// HTTP(S) requests. Each one is made by a short-lived helper process of our own (tavilon-fetch)
// that links libcurl: TLS and HTTP, and the two dozen libraries under them, never load into the
// long-lived program, and all their memory goes when the helper ends. The request, secrets in
// its headers included, reaches the helper on its standard input, never on its command line or
// in its environment. Any thread; nothing is shared between two requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavilon {

// What is kept of a refusal's body (an answer of any status but 2xx): its message is at the
// start, and a few hundred bytes of it are shown. An API's error record takes a few hundred
// bytes, and an HTML page's title stands in its head, after its inline styles at most; a
// proxy's page of megabytes would only cost its size to carry and to read.
inline constexpr uint64_t kMostRefusalBody = 32 * 1024;

// Redirects are followed up to ten in a row, to https addresses only, either way.
enum class Redirects {
  kByLibcurl,  // libcurl follows them; a request with `authorization` is refused
  // Followed here, one request a hop on the same connections, so `authorization` goes only to
  // the origin of the first address (libcurl's own rule on that has changed between versions);
  // a 301, 302 or 303 is repeated as a GET without body, a 307 or 308 as it was.
  kHopByHop,
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or "DELETE"
  std::string url;             // http or https
  // Header values: printable ASCII only, or the request is refused.
  std::string authorization;  // the Authorization header's value; none sent when empty
  std::string content_type;   // the body's
  std::string user_agent;     // none sent when empty
  std::string body;           // sent with a POST
  // The whole request, redirects included, from connecting until the last byte of the body.
  std::chrono::milliseconds timeout{15000};
  // A success's body beyond this fails the request (kTooLarge) rather than being held.
  uint64_t max_body = 1 << 20;
  // A refusal's body beyond this is cut here (`body_cut`); the rest is not read.
  uint64_t max_refusal_body = kMostRefusalBody;
  Redirects redirects = Redirects::kHopByHop;
  // False: the body of a success (2xx) answer is dropped unread.
  bool read_success_body = true;
  std::string ca_file;       // trust only the certificates in this PEM file; empty: the system's
  std::string extra_ca_pem;  // certificates (PEM) trusted as well
  // With a folder, a success answer's body is saved as `save_name` in it instead of coming
  // back: the folder is made private (0700, ours, not a link), the body written to a new
  // temporary name and renamed once complete. Other answers' bodies are dropped.
  std::filesystem::path save_folder;
  std::string save_name;

  bool operator==(const HttpRequest&) const = default;
};

// Why a request did not complete.
enum class HttpFailure {
  kNone,      // it completed: the status and the body (or the saved file) are there
  kRefused,   // nothing was sent: the address, a header, the helper or the set-up was refused
  kNoAnswer,  // no answer's head arrived: connection, TLS, time-out
  kRedirect,  // a redirect hop by hop that may not be followed: not https, or one too many
  kBody,      // the head arrived, the body did not complete
  kTooLarge,  // a success's body passed `max_body`
  kFile,      // the folder or the file could not be made or written
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::kNone;
  std::string error;      // why, in the HTTP library's or the file system's words
  long status = 0;        // the last answer's status; 0 before any head arrived
  std::string url;        // the address asked last (hop by hop, where the redirects led)
  std::string redirect;   // kRedirect: where the redirect not followed points
  std::string body;       // a completed answer's body, unless dropped or saved
  bool body_cut = false;  // only the start of a refusal's body is here (max_refusal_body)
  // The last answer's media type from its Content-Type, in lower case, without parameters;
  // empty when it has none that is plain ASCII of a sane length.
  std::string content_type;

  bool operator==(const HttpResponse&) const = default;
};

// Makes the request with the helper program at `helper` (empty: default_fetch_helper()). Waits
// for it to end; the helper is killed and the request fails (kNoAnswer) when it outlives the
// request's time-out by a margin or says more than the answer may hold. A request that fails
// here, without the helper's answer, keeps its own address in `url`.
HttpResponse http_fetch(const HttpRequest& request, const std::filesystem::path& helper = {});

inline constexpr char kFetchHelperName[] = "tavilon-fetch";

// This program's own helper: fetch_helper_for() the folder of the running program.
std::filesystem::path default_fetch_helper();

// The helper of a program in `program_folder`: beside it in the build folder, in its helper
// folder once installed; where neither is runnable, the one that is there (beside first), so
// that the failure to start it names the right file. Never searched for on PATH.
std::filesystem::path fetch_helper_for(const std::filesystem::path& program_folder);

// The reason phrase of an HTTP status this program may meet; none for another.
std::optional<std::string_view> http_reason(long status);

}  // namespace tavilon
