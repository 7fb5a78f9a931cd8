#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tavilon {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";

// The first text of a hand-over from this version on. An older version's first text is the
// launch's working folder, which starts with "/" (or is empty), so the two never meet.
constexpr std::string_view kMarker = "io.tavilon.Tavilon hand-over 2";
// Marker, working folder, expiry, start-up id, activation token; then the arguments.
constexpr size_t kHeaderTexts = 5;

// How long past its expiry a launch still listens for the answer to a request it sent: the
// running instance checks the expiry before it answers, and the answer needs a moment to come.
constexpr milliseconds kLateAnswer = std::chrono::seconds(1);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The boot-time clock: one for every process on the machine, and it runs on while suspended,
// so a launch's expiry means the same to the running instance.
nanoseconds boottime_now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

int millis_until(nanoseconds deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - boottime_now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The folder, held open: the lock file and the socket are reached through it, so a socket
// address never has to spell out a long path.
class Folder {
 public:
  explicit Folder(const std::string& path)
      : path_(path), fd_(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }

  // The socket's own path when an address holds it; otherwise the same file through this
  // process's descriptor of the folder, which is short whatever the folder's length.
  Result<sockaddr_un> socket_address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = path_ + "/" + kSocketName;
    if (path.size() >= sizeof(addr.sun_path)) {
      path = "/proc/self/fd/" + std::to_string(fd_) + "/" + kSocketName;
    }
    if (path.size() >= sizeof(addr.sun_path)) return Error{"socket path too long: " + path};
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
  }

 private:
  std::string path_;
  int fd_;
};

std::string encode(const std::vector<std::string>& args, const Activation& activation,
                   nanoseconds expiry) {
  char cwd[4096];
  const std::string texts[kHeaderTexts] = {
      std::string(kMarker), getcwd(cwd, sizeof(cwd)) ? cwd : "", std::to_string(expiry.count()),
      activation.startup_id, activation.activation_token};
  std::string out;
  for (const std::string& t : texts) {
    out += t;
    out.push_back('\0');
  }
  for (const std::string& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

struct Request {
  SecondLaunch launch;
  std::optional<nanoseconds> expiry;  // none from an older version, which cannot say
};

// None when the request cannot be read, and for an empty one: a connection that sends
// nothing is no launch.
std::optional<Request> decode(const std::string& data) {
  if (data.empty()) return std::nullopt;
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      texts.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  Request request;
  if (texts.empty() || texts.front() != kMarker) {
    // An older version's launch: its working folder, then its arguments.
    if (!texts.empty()) {
      request.launch.cwd = std::move(texts.front());
      texts.erase(texts.begin());
    }
    request.launch.args = std::move(texts);
    return request;
  }
  if (texts.size() < kHeaderTexts) return std::nullopt;
  int64_t expiry = 0;
  const std::string& e = texts[2];
  if (auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), expiry);
      ec != std::errc() || end != e.data() + e.size()) {
    return std::nullopt;
  }
  request.expiry = nanoseconds(expiry);
  request.launch.cwd = std::move(texts[1]);
  request.launch.activation = {std::move(texts[3]), std::move(texts[4])};
  request.launch.args.assign(std::make_move_iterator(texts.begin() + kHeaderTexts),
                             std::make_move_iterator(texts.end()));
  return request;
}

// A launch sends its message at once and then ends its side; one that has not within this
// long is stuck, or is no launch.
constexpr milliseconds kReadWait = std::chrono::seconds(2);
// A launch's message is far smaller; a longer one ends here.
constexpr size_t kMaxMessage = 256 * 1024;
// Connections read side by side; past this many the oldest goes. A launch whose message was
// not read gets no answer and tries again.
constexpr size_t kMaxPending = 32;

class Listener;

// One connection being read on the main loop, beside the others, until its sender ends its
// side or its wait runs out.
class Connection {
 public:
  Connection(Listener* owner, int fd);
  ~Connection() {
    if (read_watch_) g_source_remove(read_watch_);
    if (timer_) g_source_remove(timer_);
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  enum class Read { kMore, kWhole, kBroken };
  // Reads what has come. The message is whole once its sender has ended its side, or at its
  // largest size.
  Read read_some() {
    char buf[4096];
    while (data_.size() < kMaxMessage) {
      const ssize_t n = read(fd_, buf, std::min(sizeof(buf), kMaxMessage - data_.size()));
      if (n == 0) return Read::kWhole;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? Read::kMore : Read::kBroken;
      data_.append(buf, static_cast<size_t>(n));
    }
    return Read::kWhole;
  }
  std::string take_data() { return std::move(data_); }

 private:
  static gboolean on_readable(gint, GIOCondition, gpointer self);
  static gboolean on_late(gpointer self);

  Listener* const owner_;
  const int fd_;
  std::string data_;
  guint read_watch_ = 0;
  guint timer_ = 0;
};

class Listener : public SingleInstance {
 public:
  Listener(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~Listener() override {
    pending_.clear();
    if (watch_) g_source_remove(watch_);
    close(listen_fd_);
    close(lock_fd_);  // releases the lock
  }

  void listen(std::function<void(SecondLaunch)> on_second) override {
    on_second_ = std::move(on_second);
    watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, &Listener::on_connection, this);
  }

  void readable(Connection* connection) {
    const Connection::Read read = connection->read_some();
    if (read == Connection::Read::kMore) return;
    std::optional<Request> request;
    if (read == Connection::Read::kWhole) request = decode(connection->take_data());
    // A launch that gave up has told its user so and ended; this process may have been
    // stopped meanwhile. It gets no answer and no window.
    if (request && request->expiry && boottime_now() >= *request->expiry) request.reset();
    if (request) {
      // The launch may have gone all the same: a closed peer is no reason to end.
      (void)!send(connection->fd(), "ok", 2, MSG_NOSIGNAL);
    }
    drop(connection);
    if (request && on_second_) on_second_(std::move(request->launch));
  }

  // Closes the connection unanswered.
  void drop(Connection* connection) {
    std::erase_if(pending_, [&](const auto& c) { return c.get() == connection; });
  }

 private:
  static gboolean on_connection(gint, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<Listener*>(self_ptr);
    int fd;
    while ((fd = accept4(self->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      if (self->pending_.size() >= kMaxPending) self->pending_.erase(self->pending_.begin());
      self->pending_.push_back(std::make_unique<Connection>(self, fd));
    }
    return G_SOURCE_CONTINUE;
  }

  int lock_fd_;
  int listen_fd_;
  guint watch_ = 0;
  std::function<void(SecondLaunch)> on_second_;
  std::vector<std::unique_ptr<Connection>> pending_;  // oldest first
};

Connection::Connection(Listener* owner, int fd)
    : owner_(owner),
      fd_(fd),
      read_watch_(g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                &Connection::on_readable, this)),
      timer_(g_timeout_add(static_cast<guint>(kReadWait.count()), &Connection::on_late, this)) {}

gboolean Connection::on_readable(gint, GIOCondition, gpointer self_ptr) {
  auto* self = static_cast<Connection*>(self_ptr);
  self->owner_->readable(self);  // may end this connection, and with it this source
  return G_SOURCE_CONTINUE;
}

gboolean Connection::on_late(gpointer self_ptr) {
  auto* self = static_cast<Connection*>(self_ptr);
  self->timer_ = 0;  // this source ends as it returns
  self->owner_->drop(self);
  return G_SOURCE_REMOVE;
}

// One attempt: true once the running instance has read the message and acknowledged it. The
// message is sent until `expiry`; its answer is awaited a little longer.
bool hand_over_once(const sockaddr_un& addr, const std::string& message, nanoseconds expiry) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool acked = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    size_t sent = 0;
    while (sent < message.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, millis_until(expiry)) <= 0) break;
      const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (sent == message.size()) {
      shutdown(fd, SHUT_WR);
      char ack[2];
      pollfd p{fd, POLLIN, 0};
      acked = poll(&p, 1, millis_until(expiry + kLateAnswer)) > 0 && read(fd, ack, 2) > 0;
    }
  }
  close(fd);
  return acked;
}

// Between attempts of a launch: an instance that is starting makes its socket within moments,
// and this finds it soon after without spinning.
constexpr milliseconds kRetryPause{100};

// Hands the arguments to the running instance. It may still be starting (no socket yet, or not
// yet reading it), so retry until `patience` runs out; a stopped or hung one never answers.
Result<void> hand_over(const Folder& folder, const std::vector<std::string>& args,
                       const Activation& activation, milliseconds patience) {
  auto addr = folder.socket_address();
  if (!addr.ok()) return Error{addr.error()};
  const nanoseconds expiry = boottime_now() + patience;
  const std::string message = encode(args, activation, expiry);
  while (true) {
    if (hand_over_once(*addr, message, expiry)) return {};
    if (boottime_now() >= expiry) break;
    std::this_thread::sleep_for(std::min<nanoseconds>(kRetryPause, expiry - boottime_now()));
  }
  return Error{"Tavilon is already running but did not answer; try again, or end it first."};
}

}  // namespace

Activation activation_from_environment() {
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  return {startup_id ? startup_id : "", token ? token : ""};
}

Result<InstanceClaim> claim_single_instance(const std::string& folder_path,
                                            const std::vector<std::string>& args,
                                            const Activation& activation, milliseconds patience) {
  const Folder folder(folder_path);
  if (folder.fd() < 0) return Error{errno_text(folder_path)};
  const std::string lock_path = folder_path + "/" + kLockName;
  const std::string socket_path = folder_path + "/" + kSocketName;
  int lock_fd = openat(folder.fd(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Error{errno_text(lock_path)};
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const std::string refused = errno != EWOULDBLOCK ? errno_text(lock_path) : "";
    close(lock_fd);
    if (!refused.empty()) return Error{refused};
    auto handed = hand_over(folder, args, activation, patience);
    if (!handed.ok()) return Error{handed.error()};
    InstanceClaim claim;
    claim.handed_over = true;
    return claim;
  }
  // We hold the lock, so a socket file left behind is stale.
  unlinkat(folder.fd(), kSocketName, 0);
  auto addr = folder.socket_address();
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
