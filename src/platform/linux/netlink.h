// What the rtnetlink and xfrm readers share: a socket that closes itself and the walk over
// the messages of one answer.
#pragma once

#include <linux/netlink.h>
#include <unistd.h>

namespace tavilon {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// NLMSG_OK, whose comparison of the unsigned length with `remaining` clang warns about.
// `remaining` stays signed: NLMSG_NEXT may take it below zero, which ends the walk.
inline bool message_fits(const nlmsghdr* h, int remaining) {
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(remaining);
}

}  // namespace tavilon
