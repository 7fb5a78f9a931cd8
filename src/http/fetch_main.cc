// tavilon-fetch: makes one HTTP request for the program and ends. The request arrives whole on
// standard input and the answer leaves on standard output (see http/wire.h); it prints nothing
// else, so a secret in the request is never echoed.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "http/transfer.h"
#include "http/wire.h"

namespace {

// A request is a line and a small body; anything longer is not ours.
constexpr size_t kMaxRequest = 1 << 20;

bool read_request(std::string& out) {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > kMaxRequest) return false;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool write_answer(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  std::string input;
  if (!read_request(input)) return 2;
  tavilon::Result<tavilon::HttpRequest> request = tavilon::decode_request(input);
  if (!request) return 2;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 3;
  const tavilon::HttpResponse response = tavilon::perform_request(*request);
  const bool written = write_answer(tavilon::encode_response(response));
  curl_global_cleanup();
  return written ? 0 : 4;
}
