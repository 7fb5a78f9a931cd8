// HTTP(S) requests. Each one is made by a short-lived helper process of our own (tavilon-fetch)
// that links libcurl: TLS and HTTP, and the two dozen libraries under them, never load into the
// long-lived program, and all their memory goes when the helper ends. The request, secrets in
// its headers included, reaches the helper on its standard input, never on its command line or
// in its environment. Any thread; nothing is shared between two requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavilon {

struct HttpRequest {
  std::string method = "GET";        // "GET", "POST" or "DELETE"
  std::string url;                   // http or https
  std::vector<std::string> headers;  // "Name: value" lines, printable ASCII only
  std::string body;                  // sent with a POST
  std::string user_agent;            // none sent when empty
  // The whole request, from connecting until the last byte of the body.
  std::chrono::milliseconds timeout{15000};
  // A body beyond this fails the request (kTooLarge) rather than being held.
  uint64_t max_body = 1 << 20;
  // Redirects followed by the helper: up to ten, to https addresses only. Without, a redirect
  // answer comes back with where it points.
  bool follow_redirects = false;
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
  kNone,      // it completed: the status and the whole body (or the saved file) are there
  kRefused,   // nothing was sent: the address, a header, the helper or the set-up was refused
  kNoAnswer,  // no answer's head arrived: connection, TLS, time-out
  kBody,      // the head arrived, the body did not complete
  kTooLarge,  // the body passed `max_body`
  kFile,      // the folder or the file could not be made or written
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::kNone;
  std::string error;  // why, in the HTTP library's or the file system's words
  long status = 0;    // the last answer's status; 0 before any head arrived
  // "scheme://host:port" of the address asked, lower case, the port always written.
  std::string origin;
  // Where a redirect answer that was not followed points (absolute), and its origin.
  std::string redirect;
  std::string redirect_origin;
  std::string body;  // a completed answer's body, unless dropped or saved

  bool operator==(const HttpResponse&) const = default;
};

// Makes the request with the helper program at `helper` (empty: default_fetch_helper()). Waits
// for it to end; the helper is killed and the request fails (kNoAnswer) when it outlives the
// request's time-out by a margin or says more than the answer may hold.
HttpResponse http_fetch(const HttpRequest& request, const std::filesystem::path& helper = {});

inline constexpr char kFetchHelperName[] = "tavilon-fetch";

// This program's own helper: beside it in the build folder, in its helper folder once installed.
// Never searched for on PATH.
std::filesystem::path default_fetch_helper();

}  // namespace tavilon
