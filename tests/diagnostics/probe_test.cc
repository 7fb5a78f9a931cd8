#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/loopback_server.h"
#include "support/test.h"

namespace tavilon {
namespace {

using test::Listener;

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
