#include "platform/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tavilon {

namespace {

constexpr char kLockName[] = "/instance.lock";
constexpr char kSocketName[] = "/instance.sock";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Error{"socket path too long: " + path};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Arguments and working folder as NUL-terminated texts, the folder first.
std::string encode(const std::vector<std::string>& args) {
  char cwd[4096];
  std::string out = getcwd(cwd, sizeof(cwd)) ? cwd : "";
  out.push_back('\0');
  for (const std::string& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

class Listener : public SingleInstance {
 public:
  Listener(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~Listener() override {
    if (watch_) g_source_remove(watch_);
    close(listen_fd_);
    close(lock_fd_);  // releases the lock
  }

  void listen(std::function<void(std::vector<std::string>, std::string)> on_second) override {
    on_second_ = std::move(on_second);
    GIOChannel* channel = g_io_channel_unix_new(listen_fd_);
    watch_ = g_io_add_watch(channel, G_IO_IN, &Listener::on_ready, this);
    g_io_channel_unref(channel);
  }

 private:
  static gboolean on_ready(GIOChannel*, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<Listener*>(self_ptr);
    int fd = accept4(self->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return G_SOURCE_CONTINUE;
    std::string data;
    char buf[4096];
    // A launch sends a few hundred bytes and closes; bound the wait and the size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (data.size() < 256 * 1024) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // The launch may have given up and gone: a closed peer is no reason to end.
    (void)!send(fd, "ok", 2, MSG_NOSIGNAL);
    close(fd);
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\0') {
        parts.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
    std::string cwd;
    if (!parts.empty()) {
      cwd = parts.front();
      parts.erase(parts.begin());
    }
    if (self->on_second_) self->on_second_(std::move(parts), std::move(cwd));
    return G_SOURCE_CONTINUE;
  }

  int lock_fd_;
  int listen_fd_;
  guint watch_ = 0;
  std::function<void(std::vector<std::string>, std::string)> on_second_;
};

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One attempt: true once the running instance has read the message and acknowledged it.
bool hand_over_once(const sockaddr_un& addr, const std::string& message,
                    Clock::time_point deadline) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool acked = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    size_t sent = 0;
    while (sent < message.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, millis_until(deadline)) <= 0) break;
      const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (sent == message.size()) {
      shutdown(fd, SHUT_WR);
      char ack[2];
      pollfd p{fd, POLLIN, 0};
      acked = poll(&p, 1, millis_until(deadline)) > 0 && read(fd, ack, 2) > 0;
    }
  }
  close(fd);
  return acked;
}

// Hands the arguments to the running instance. It may still be starting (no socket yet, or not
// yet reading it), so retry until `patience` runs out; a stopped or hung one never answers.
Result<void> hand_over(const std::string& socket_path, const std::vector<std::string>& args,
                       std::chrono::milliseconds patience) {
  auto addr = socket_address(socket_path);
  if (!addr.ok()) return Error{addr.error()};
  const std::string message = encode(args);
  const auto deadline = Clock::now() + patience;
  while (true) {
    if (hand_over_once(*addr, message, deadline)) return {};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
  }
  return Error{"Tavilon is already running but did not answer; try again, or end it first."};
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::string& folder,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds patience) {
  const std::string lock_path = folder + kLockName;
  const std::string socket_path = folder + kSocketName;
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Error{errno_text(lock_path)};
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const std::string refused = errno != EWOULDBLOCK ? errno_text(lock_path) : "";
    close(lock_fd);
    if (!refused.empty()) return Error{refused};
    auto handed = hand_over(socket_path, args, patience);
    if (!handed.ok()) return Error{handed.error()};
    InstanceClaim claim;
    claim.handed_over = true;
    return claim;
  }
  // We hold the lock, so a socket file left behind is stale.
  unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr.ok()) {
    close(lock_fd);
    return Error{addr.error()};
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(fd, 8) != 0) {
    const std::string text = errno_text(socket_path);
    if (fd >= 0) close(fd);
    close(lock_fd);
    return Error{text};
  }
  InstanceClaim claim;
  claim.primary = std::make_unique<Listener>(lock_fd, fd);
  return claim;
}

}  // namespace tavilon
