#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/loopback_server.h"

namespace tavilon {
namespace {

// A listening socket on a loopback address; closed when the object goes.
class Listener {
 public:
  Listener(int family, int backlog) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
          ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

TEST(ProbeTcp, ListeningLoopbackPortConnectsAndIsClosedAtOnce) {
  const Listener listener(AF_INET, 8);
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(probe_tcp("127.0.0.1:" + listener.port(), 3));

  // The probe's connection waits in the queue; it must already be closed by the prober,
  // so reading it gives the end of the stream and no byte.
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  pollfd p{accepted, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::read(accepted, &byte, 1), 0);
  ::close(accepted);
}

TEST(ProbeTcp, Ipv6LiteralInBrackets) {
  const Listener listener(AF_INET6, 8);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(probe_tcp("[::1]:" + listener.port(), 3));
}

TEST(ProbeTcp, LocalhostNameIsResolved) {
  const Listener listener(AF_INET, 8);
  ASSERT_TRUE(listener.ok());
  // Whatever order the resolver gives ::1 and 127.0.0.1 in, one of them accepts.
  EXPECT_TRUE(probe_tcp("localhost:" + listener.port(), 3));
}

TEST(ProbeTcp, RefusedPortIsFalseBeforeTheLimit) {
  // The limit is long; a refusal must not wait for it (the test would time out).
  EXPECT_FALSE(probe_tcp("127.0.0.1:" + std::to_string(testing::closed_port()), 3600));
}

TEST(ProbeTcp, MalformedTargetsAreFalse) {
  const Listener listener(AF_INET, 8);
  ASSERT_TRUE(listener.ok());
  const std::string port = listener.port();
  const std::string cases[] = {
      "127.0.0.1",          "127.0.0.1:",
      "127.0.0.1:http",     "127.0.0.1:+" + port,
      "127.0.0.1:70000",    "::1:" + port,
      "[::1:" + port,       "[::1]" + port,
      ":" + port,           "",
      "127.0.0.1: " + port, "127.0.0.1:" + port + "x",
  };
  for (const std::string& target : cases) EXPECT_FALSE(probe_tcp(target, 3)) << target;
}

TEST(ProbeTcp, ConnectThatNeverCompletesEndsAtTheLimit) {
  // A listener whose queue is full drops further connection attempts without an answer.
  const Listener listener(AF_INET, 0);
  ASSERT_TRUE(listener.ok());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(listener.port())));
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  ::usleep(100'000);
  EXPECT_FALSE(probe_tcp_within("127.0.0.1:" + listener.port(), std::chrono::milliseconds(300)));
  for (const int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace tavilon
