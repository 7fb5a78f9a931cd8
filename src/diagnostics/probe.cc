/*
 * Tests whether a TCP connection to "host:port" or "[v6]:port" can be opened before a deadline.
 * probe_tcp_within splits the target and first tries a numeric-only getaddrinfo. For names it runs
 * a resolver thread that resolve_until waits on under the same deadline. Each address is then
 * tried in order by connect_until, which polls a non-blocking socket for writability and closes it
 * either way, and the first success ends the probe. One deadline, fixed on entry, bounds resolving
 * and every connect together; probe_tcp caps a seconds count at a day and calls it.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "locks/thread_safety.h"

namespace tavilon {
namespace {

using Clock = std::chrono::steady_clock;

// A copy of one getaddrinfo entry, so addresses stay usable after the list is freed.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// The host and port of "host:port" or "[v6]:port"; false when the text is not one.
bool split_target(std::string_view target, std::string& host, std::string& port) {
  std::string_view rest;
  // Bracketed form: the host is what lies between the brackets, e.g. "[::1]:80" gives host "::1"
  // and rest "80".
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    if (close == std::string_view::npos) return false;
    host = target.substr(1, close - 1);
    rest = target.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return false;
    rest.remove_prefix(1);
  } else {
    // Unbracketed form splits at the last colon; a host that still holds a colon is a bare IPv6
    // address whose port cannot be told apart, so it is refused.
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = target.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;
    rest = target.substr(colon + 1);
  }
  unsigned value = 0;
  // The port must be all decimal digits up to 65535: "80x" stops early and fails the end check,
  // "70000" parses but is out of range. to_string drops leading zeros, so "080" becomes "80".
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (host.empty() || rest.empty() || error != std::errc() || end != rest.data() + rest.size() ||
      value > 65535) {
    return false;
  }
  port = std::to_string(value);
  return true;
}

std::vector<Endpoint> to_endpoints(const addrinfo* list) {
  std::vector<Endpoint> endpoints;
  for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
    // Entries too large for sockaddr_storage are skipped rather than cut short.
    if (it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, it->ai_addr, it->ai_addrlen);
    e.length = it->ai_addrlen;
    e.family = it->ai_family;
    endpoints.push_back(e);
  }
  return endpoints;
}

std::vector<Endpoint> lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  // Any resolver failure gives an empty list, which the caller reads as "not a literal address,
  // resolve it".
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return {};
  std::vector<Endpoint> endpoints = to_endpoints(list);
  ::freeaddrinfo(list);
  return endpoints;
}

// The system resolver cannot be interrupted, so it runs on a thread of its own that is left
// to finish in the background when the deadline passes first.
std::optional<std::vector<Endpoint>> resolve_until(const std::string& host, const std::string& port,
                                                   Clock::time_point deadline) {
  struct Shared {
    Mutex mutex;
    std::condition_variable done;
    std::optional<std::vector<Endpoint>> result TV_GUARDED_BY(mutex);
  };
  // Shared by pointer so the detached thread can still write its result after this function has
  // returned on a timeout.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, host, port] {
      std::vector<Endpoint> endpoints = lookup(host, port, AI_ADDRCONFIG);
      MutexLock lock(shared->mutex);
      shared->result = std::move(endpoints);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  UniqueLock lock(shared->mutex);
  // The loop absorbs spurious wakeups; a timeout leaves the result empty.
  while (!shared->result) {
    if (shared->done.wait_until(lock.get(), deadline) == std::cv_status::timeout) break;
  }
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
}

bool connect_until(const Endpoint& e, Clock::time_point deadline) {
  const int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  // A non-blocking connect may finish at once or report EINPROGRESS; any other error means this
  // address failed.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      // Time left is rounded up to whole milliseconds, so 0.3 ms left still polls for 1 ms; each
      // poll is capped at 60 seconds and the loop recomputes.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int error = 0;
        socklen_t size = sizeof error;
        // Writability only says the attempt ended; SO_ERROR tells success from refusal.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        break;
      }
      if (ready < 0) break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool probe_tcp_within(std::string_view target, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string host, port;
  if (!split_target(target, host, port)) return false;
  // A literal address resolves here without the network or a thread; names fall through to the
  // threaded lookup.
  std::vector<Endpoint> endpoints = lookup(host, port, AI_NUMERICHOST);
  if (endpoints.empty()) {
    auto resolved = resolve_until(host, port, deadline);
    if (!resolved) return false;
    endpoints = std::move(*resolved);
  }
  for (const Endpoint& e : endpoints) {
    // Checked before each further address so a long list cannot overrun the deadline.
    if (Clock::now() >= deadline) return false;
    if (connect_until(e, deadline)) return true;
  }
  return false;
}

bool probe_tcp(std::string_view target, uint64_t timeout_seconds) {
  // Beyond a day the limit means "no limit" in practice; keep the clock arithmetic sane.
  const uint64_t seconds = std::min<uint64_t>(timeout_seconds, 86'400);
  return probe_tcp_within(target, std::chrono::seconds(seconds));
}

}  // namespace tavilon
