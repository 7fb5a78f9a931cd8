// The rtnetlink change socket against real links, inside a network namespace the test runner
// made for this program.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/network.h"
#include "support/netns.h"
#include "support/test.h"

namespace tavilon {
namespace {

using testing::ip;
using testing::TunLink;

using NetworkChangesNamespace = testing::NamespaceTest;

// A socket subscribed as NetworkChanges' is, left unread.
class UnreadSocket {
 public:
  UnreadSocket()
      : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UnreadSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnreadSocket(const UnreadSocket&) = delete;
  UnreadSocket& operator=(const UnreadSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Whether a read now reports lost messages; a message it reads instead is dropped.
  bool overflowed() const {
    char buffer[8192];
    return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno == ENOBUFS;
  }

 private:
  int fd_;
};

// Messages lost to a full socket may have told of any change, so the next ask says changed.
TEST_F(NetworkChangesNamespace, AnOverflowedSocketCountsAsAChange) {
  const TunLink tunnel("tun7", false);
  ASSERT_TRUE(tunnel.ok());
  NetworkChanges changes;
  EXPECT_TRUE(changes.changed()) << "the first ask";
  ASSERT_FALSE(changes.changed());
  const UnreadSocket witness;
  ASSERT_TRUE(witness.ok());

  // Address messages until a socket subscribed as the reader's is has overflowed, whatever
  // the size of its buffer.
  const test::TempDir folder;
  bool overflowed = false;
  for (int added = 0; added < 50'000 && !overflowed;) {
    std::string commands;
    for (const int end = added + 500; added < end; ++added) {
      commands += "addr add 10.30." + std::to_string(added / 250) + "." +
                  std::to_string(added % 250 + 1) + "/32 dev tun7\n";
    }
    ASSERT_TRUE(ip("-batch " + folder.write("flood", commands).string()));
    overflowed = witness.overflowed();
  }
  ASSERT_TRUE(overflowed);

  EXPECT_TRUE(changes.changed());
}

}  // namespace
}  // namespace tavilon
